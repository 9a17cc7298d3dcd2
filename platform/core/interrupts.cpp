// The processor's global interrupt mask (PRIMASK) on the board's interrupt masking.
//
// Invariant: PRIMASK is one bit, while the board counts nested masks. The sketch's mask holds at
// most one level of the board's count, and only on the board that was current when it was set, so
// a repeated noInterrupts() does not need a second interrupts(), as on the processor.
#include <Energia.h>

#include "platform/runtime.h"

namespace {
// The board whose count holds the sketch's mask level, or nullptr.
tavrel::Board* g_masked_board = nullptr;
} // namespace

void noInterrupts(void) {
  tavrel::Board& board = *tavrel::platform::runtime().board;
  if (g_masked_board == &board && board.interrupts_masked()) {
    return;
  }
  g_masked_board = &board;
  board.mask_interrupts();
}

void interrupts(void) {
  tavrel::Board& board = *tavrel::platform::runtime().board;
  if (g_masked_board != &board || !board.interrupts_masked()) {
    g_masked_board = nullptr;
    return;
  }
  g_masked_board = nullptr;
  board.unmask_interrupts();
}
