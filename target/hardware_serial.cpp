// Serial on the machine's CMSDK UART0: the same 128-byte transmit ring (127 bytes waiting) and
// transmit-interrupt drain as the board's eUSCI_A0 driver.
//
// Invariants:
// - The ring's head moves only in tasks (with interrupts masked for the move), its tail only in
//   the transmit handler; `g_sending` is true from the byte handed to the UART until the handler
//   finds the ring empty.
// - A write never blocks or yields: with the ring full the writer spins, interrupts on, until the
//   handler has made room.
// - QEMU's UART takes each byte at once and raises its transmit interrupt straight away: the
//   115200-baud wire time is not modelled by the machine, so the ring drains as fast as the
//   interrupts run. The bytes and their order are what the board sends.
#include "HardwareSerial.h"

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
bool g_open = false;

size_t waiting() {
  return (g_head + kRingBytes - g_tail) % kRingBytes;
}

// With interrupts masked: hands the next byte to the UART, or notes the transmitter idle.
void send_next() {
  if (g_tail == g_head) {
    g_sending = false;
    return;
  }
  g_sending = true;
  const uint8_t byte = g_ring[g_tail];
  g_tail = (g_tail + 1) % kRingBytes;
  reg(kUart0 + kUartData) = byte;
}

} // namespace

extern "C" void target_uart0_tx_handler() {
  reg(kUart0 + kUartIntStatus) = 1; // clear the transmit interrupt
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
