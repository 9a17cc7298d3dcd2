// Serial on the machine's CMSDK UART0: the same 128-byte transmit ring (127 bytes waiting) and
// interrupt-driven drain as the board's eUSCI_A0 driver, at the wire's exact rate.
//
// Invariants:
// - The ring's head moves only in tasks (with interrupts masked for the move), its tail only where
//   a byte starts on the wire: the byte being shifted out no longer counts as waiting.
//   `g_sending` is true from a byte's start until the ring is found empty at the end of a byte.
// - A write never blocks or yields: with the ring full the writer spins, interrupts on, until a
//   byte has left and made room.
// - QEMU's UART has no wire time: it passes a byte on the moment the data register is written.
//   The driver keeps the wire's time itself and writes each byte to the UART when its stop bit
//   ends (an alarm on the dual timer), so what QEMU has passed on is exactly what has left the
//   wire. Within a busy stretch (the wire never idle since the stretch's first start bit) byte k
//   ends at start + round(10 (k + 1) clock / baud) cycles, computed from the stretch's start and
//   never from the time the handler ran, so interrupt latency never slows the wire: it drains at
//   the exact rate, as the board's shift register does.
// - serial_wire::stop() ends the wire for good: no byte leaves after it, as none leaves the
// simulator's
//   port after the run's last instant.
#include "HardwareSerial.h"

#include "clock.h"
#include "machine.h"
#include "serial_wire.h"

HardwareSerial Serial(0);
HardwareSerial Serial1(1);

namespace {

using namespace target;

constexpr size_t kRingBytes = 128;
uint8_t g_ring[kRingBytes];
volatile size_t g_head = 0; // next free slot
volatile size_t g_tail = 0; // next byte to send
volatile bool g_sending = false;
volatile bool g_stopped = false;
uint8_t g_on_wire = 0;          // the byte being shifted out
uint64_t g_stretch_start = 0;   // first start bit of the busy stretch, in cycles
uint64_t g_stretch_bytes = 0;   // bytes started in the stretch, the one on the wire included
uint64_t g_wire_bits_clock = 0; // 10 bits times the clock: a byte is this / baud cycles
uint32_t g_baud = 0;
bool g_open = false;
uint64_t g_bytes_sent = 0;
uint64_t g_last_end = 0;

size_t waiting() {
  return (g_head + kRingBytes - g_tail) % kRingBytes;
}

uint64_t stretch_byte_end(uint64_t bytes) {
  return g_stretch_start + (g_wire_bits_clock * bytes + g_baud / 2) / g_baud;
}

void byte_ended();

// With interrupts masked (or in a handler): moves the next waiting byte onto the wire, due to end
// `stretch_byte_end` of its place in the stretch; or notes the transmitter idle.
void start_next() {
  if (g_tail == g_head || g_stopped) {
    g_sending = false;
    return;
  }
  g_sending = true;
  g_on_wire = g_ring[g_tail];
  g_tail = (g_tail + 1) % kRingBytes;
  ++g_stretch_bytes;
  clock::set_alarm_at(clock::kUartAlarm, stretch_byte_end(g_stretch_bytes), &byte_ended);
}

// The dual timer's handler, when the byte on the wire has sent its stop bit.
void byte_ended() {
  if (g_stopped) {
    return;
  }
  reg(kUart0 + kUartData) = g_on_wire;
  ++g_bytes_sent;
  g_last_end = stretch_byte_end(g_stretch_bytes);
  start_next();
}

} // namespace

void target::serial_wire::stop() {
  const uint32_t primask = mask_interrupts();
  g_stopped = true;
  restore_interrupts(primask);
}

uint64_t target::serial_wire::bytes_sent() {
  return g_bytes_sent;
}

uint64_t target::serial_wire::last_end_cycles() {
  return g_last_end;
}

void HardwareSerial::begin(unsigned long baud) {
  if (module_ != 0 || g_open) {
    return;
  }
  // The divider must be at least 16 for the UART; no rate needs more than 20 bits of it.
  const uint32_t rate = static_cast<uint32_t>(baud);
  if (rate == 0 || kClockHz / rate < 16 || kClockHz / rate > 0xFFFFF) {
    return;
  }
  reg(kUart0 + kUartBaudDiv) = kClockHz / rate;
  // Start bit, 8 data bits, stop bit.
  g_wire_bits_clock = 10ull * kClockHz;
  g_baud = rate;
  // The transmitter alone: the driver's own alarm, not the UART's interrupt, paces the bytes.
  reg(kUart0 + kUartCtrl) = 1u;
  g_open = true;
}

size_t HardwareSerial::write(uint8_t byte) {
  return write(&byte, 1);
}

size_t HardwareSerial::write(const uint8_t* buffer, size_t size) {
  if (module_ != 0 || !g_open) {
    return 0;
  }
  for (size_t i = 0; i < size; ++i) {
    while (waiting() == kRingBytes - 1) {
      // Full: the transmit interrupt makes room.
    }
    const uint32_t primask = mask_interrupts();
    g_ring[g_head] = buffer[i];
    g_head = (g_head + 1) % kRingBytes;
    if (!g_sending) {
      // An idle wire: a new stretch starts with this byte, now.
      g_stretch_start = clock::now_cycles();
      g_stretch_bytes = 0;
      start_next();
    }
    restore_interrupts(primask);
  }
  return size;
}

int HardwareSerial::available() {
  return 0;
}

int HardwareSerial::read() {
  return -1;
}

int HardwareSerial::peek() {
  return -1;
}

void HardwareSerial::flush() {
  if (module_ != 0 || !g_open) {
    return;
  }
  while (g_sending && !g_stopped) {
  }
}
