// Energia core entry points: board start-up and time.
#include <Energia.h>

#include "platform/runtime.h"

extern "C" void Board_init(void) {
  tavrel::platform::ensure_runtime();
}

void delay(uint32_t milliseconds) {
  auto& runtime = tavrel::platform::runtime();
  runtime.board->charge_call();
  runtime.kernel->sleep(milliseconds);
}

unsigned long millis(void) {
  auto& runtime = tavrel::platform::runtime();
  runtime.board->charge_call();
  // The core counts kernel ticks; 1,024 ticks make 1,000 ms.
  return static_cast<unsigned long>(runtime.kernel->ticks() * 1000 / 1024);
}

unsigned long micros(void) {
  auto& runtime = tavrel::platform::runtime();
  runtime.board->charge_call();
  return static_cast<unsigned long>(runtime.board->now() / tavrel::kMicrosecond);
}
