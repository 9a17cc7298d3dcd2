// Serial on the machine's CMSDK UART0: the same 128-byte transmit ring (127 bytes waiting) and
// transmit-interrupt drain as the board's eUSCI_A0 driver.
//
// Invariants:
// - The ring's head moves only in tasks (with interrupts masked for the move), its tail only where
//   a byte is handed to the UART; `g_sending` is true from the byte handed over until the ring is
//   found empty at the end of a byte's wire time.
// - A write never blocks or yields: with the ring full the writer spins, interrupts on, until a
//   byte has left and made room.
// - QEMU's UART takes each byte at once and raises its transmit interrupt straight away: the
//   machine has no wire time. The driver adds it: the next byte goes to the UART only once the
//   UART has taken the last one (its transmit interrupt) and that byte's 10 bit times at the
//   port's rate have passed (an alarm), so the ring drains at the board's 115200 baud and fills
//   as it does there.
#include "HardwareSerial.h"

#include "clock.h"
#include "machine.h"

HardwareSerial Serial(0);
HardwareSerial Serial1(1);

namespace {

using namespace target;

constexpr size_t kRingBytes = 128;
uint8_t g_ring[kRingBytes];
volatile size_t g_head = 0; // next free slot
volatile size_t g_tail = 0; // next byte to send
volatile bool g_sending = false;
// The UART has taken the byte last handed over (its transmit interrupt came).
bool g_taken = true;
// That byte's wire time is not over yet.
bool g_on_wire = false;
uint32_t g_byte_cycles = 0;
bool g_open = false;

size_t waiting() {
  return (g_head + kRingBytes - g_tail) % kRingBytes;
}

void wire_time_over();

// With interrupts masked (or in a handler): hands the next byte to the UART once the last one is
// both taken and off the wire, or notes the transmitter idle when nothing waits.
void send_next() {
  if (!g_taken || g_on_wire) {
    return;
  }
  if (g_tail == g_head) {
    g_sending = false;
    return;
  }
  g_sending = true;
  const uint8_t byte = g_ring[g_tail];
  g_tail = (g_tail + 1) % kRingBytes;
  g_taken = false;
  g_on_wire = true;
  clock::set_alarm(clock::kUartAlarm, g_byte_cycles, &wire_time_over);
  reg(kUart0 + kUartData) = byte;
}

void wire_time_over() {
  g_on_wire = false;
  send_next();
}

} // namespace

extern "C" void target_uart0_tx_handler() {
  reg(kUart0 + kUartIntStatus) = 1; // clear the transmit interrupt
  g_taken = true;
  send_next();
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
  g_byte_cycles = static_cast<uint32_t>((10ull * kClockHz + rate / 2) / rate);
  reg(kUart0 + kUartCtrl) = (1u << 2) | 1u; // transmit interrupt, transmitter
  reg(kNvicPriority + kUart0TxIrq) = 0x80;
  reg(kNvicEnable) = 1u << kUart0TxIrq;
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
      send_next();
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
  while (g_sending) {
  }
}
