// The serial ports on the board's UART model.
//
// Invariant: a port object keeps no state of its own beyond which UART it drives. Whether the port
// is open, its rate and its ring live in the current run's UART, so a fresh runtime (a new
// run, a new test) always starts with the port closed, as after a reset.
#include "HardwareSerial.h"

#include "board/uart.h"
#include "platform/runtime.h"

#include <cstdint>

HardwareSerial Serial(0);
HardwareSerial Serial1(1);

namespace {

using tavrel::Board;
using tavrel::Picoseconds;
using tavrel::Uart;

// The UART behind `module`, or nullptr when the board has none there.
Uart* uart_of(std::uint8_t module) {
  return module == 0 ? tavrel::platform::current().uart : nullptr;
}

Board& board() {
  return *tavrel::platform::current().board;
}

void charge_call() {
  board().charge_call();
}

// The driver's busy wait: no sleep, no yield. Each turn re-checks right after the next event
// (interrupt) that falls due, which is when a loop of a few instructions would see its effect, so
// a long wait costs host time per event rather than per simulated instruction. A transmitter left
// idle by a held interrupt is restarted, as the driver does.
template <typename Done> void spin_until(Uart& uart, Done done) {
  auto& runtime = tavrel::platform::current();
  Board& board = *runtime.board;
  while (!done()) {
    runtime.kernel->check_end();
    uart.kick();
    if (done()) {
      break;
    }
    const auto next = board.timeline().next_time();
    const Picoseconds step = next ? *next - board.now() : board.cost().pass;
    board.spend(step);
  }
}

} // namespace

void HardwareSerial::begin(unsigned long baud) {
  charge_call();
  Uart* uart = uart_of(module_);
  if (uart == nullptr || uart->is_open()) {
    return;
  }
  uart->open(static_cast<std::uint32_t>(baud));
}

size_t HardwareSerial::write(uint8_t byte) {
  return write(&byte, 1);
}

size_t HardwareSerial::write(const uint8_t* buffer, size_t size) {
  charge_call();
  Uart* uart = uart_of(module_);
  if (uart == nullptr) {
    return 0;
  }
  // A full ring takes nothing: the writer goes straight to waiting (a closed port's refusal is
  // still counted by queue).
  size_t queued = uart->is_open() && uart->room() == 0 ? 0 : uart->queue(buffer, size);
  if (!uart->is_open()) {
    return 0;
  }
  if (queued < size) {
    uart->note_writer_wait();
    while (queued < size) {
      spin_until(*uart, [uart] { return uart->room() > 0; });
      queued += uart->queue(buffer + queued, size - queued);
    }
  }
  return queued;
}

int HardwareSerial::available() {
  charge_call();
  return 0;
}

int HardwareSerial::read() {
  charge_call();
  return -1;
}

int HardwareSerial::peek() {
  charge_call();
  return -1;
}

void HardwareSerial::flush() {
  charge_call();
  Uart* uart = uart_of(module_);
  if (uart == nullptr || !uart->is_open()) {
    return;
  }
  spin_until(*uart, [uart] { return uart->waiting() == 0 && !uart->busy(); });
}
