// Time on the target: a free-running count of 25 MHz cycles since the time base started, and one
// one-shot alarm for drivers that block a task for a known time.
//
// Contract:
// - now_cycles() is monotonic and 64 bits wide, extended in software from the dual timer's first
//   32-bit down counter; it must be called at least once per wrap (171 s), which the node's
//   periodic bus traffic does many times over. Any context; it masks interrupts briefly.
// - start_alarm(cycles, callback): the dual timer's second counter calls `callback` from its
//   interrupt once, `cycles` from now. One alarm at a time: a new one replaces the pending one.
#pragma once

#include <stdint.h>

namespace target::clock {

void start();
uint64_t now_cycles();
void start_alarm(uint32_t cycles, void (*callback)());

} // namespace target::clock
