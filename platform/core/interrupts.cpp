// The processor's global interrupt mask (PRIMASK) on the board's interrupt masking.
//
// Invariant: PRIMASK is one bit, while the board counts nested masks. The sketch's mask holds at
// most one level of the board's count (Runtime::sketch_masked), so a repeated noInterrupts() does
// not need a second interrupts(), as on the processor.
#include <Energia.h>

#include "platform/runtime.h"

void noInterrupts(void) {
  tavrel::platform::Runtime& runtime = tavrel::platform::current();
  if (runtime.sketch_masked && runtime.board->interrupts_masked()) {
    return;
  }
  runtime.sketch_masked = true;
  runtime.board->mask_interrupts();
}

void interrupts(void) {
  tavrel::platform::Runtime& runtime = tavrel::platform::current();
  if (!runtime.sketch_masked || !runtime.board->interrupts_masked()) {
    runtime.sketch_masked = false;
    return;
  }
  runtime.sketch_masked = false;
  runtime.board->unmask_interrupts();
}
