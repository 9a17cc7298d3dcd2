// Energia core entry points: board start-up and time.
#include <Energia.h>

#include "platform/runtime.h"

extern "C" void Board_init(void) {
  // The node that runs the firmware has assembled the board already; reset leaves nothing to do.
  tavrel::platform::current();
}

void delay(uint32_t milliseconds) {
  auto& runtime = tavrel::platform::current();
  runtime.board->charge_call();
  runtime.kernel->sleep(milliseconds);
}

unsigned long millis(void) {
  auto& runtime = tavrel::platform::current();
  runtime.board->charge_call();
  return static_cast<unsigned long>(tavrel::ticks_to_milliseconds(runtime.kernel->ticks()));
}

unsigned long micros(void) {
  auto& runtime = tavrel::platform::current();
  runtime.board->charge_call();
  return static_cast<unsigned long>(runtime.board->now() / tavrel::kMicrosecond);
}
