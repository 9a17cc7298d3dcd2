// The timing bounds every test measures the node against, in one place: how long the kernel's
// delay(n) lasts, the bus time-out, and how much a task's own calls, or the whole node around it,
// may add to a wait; and the one check of a sensor task's cadence built on them.
//
// Contract:
// - Header-only, test code only. Bounds come from the kernel's documented tick (32 cycles of
//   32,768 Hz) and the documented defaults, never from a run; a slack is an upper bound many times
//   what it covers, not a measured figure.
// - No bound is a wall-clock time: every figure is virtual time.
#pragma once

#include "board/time.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace tavrel::testing {

// delay(n) and sleep(n) end at the n-th tick after the call, so they last more than n − 1 and at
// most n tick periods.
inline constexpr Picoseconds min_delay(int ticks) {
  return (ticks - 1) * kTickPeriod;
}
inline constexpr Picoseconds max_delay(int ticks) {
  return ticks * kTickPeriod;
}

// The bus time-out's default (`i2c.timeout`): a stuck transaction ends this long after its start.
inline constexpr Picoseconds kBusTimeout = 25 * kMillisecond;

// What one task's own work adds to a wait: its platform calls, its polls and its short bus
// transfers (a few hundred microseconds at 400 kHz). A millisecond covers them many times over.
inline constexpr Picoseconds kTaskSlack = kMillisecond;

// What the whole node adds on top: waits for the bus lock behind the converters' transactions and
// for a turn among six tasks.
inline constexpr Picoseconds kNodeSlack = 2 * kMillisecond;

// A sensor task's cycles, each opened at `starts[k]`, follow each other at least `min` and at most
// `max` apart, at least `cycles` of them, and go on to the end of the run at `run_end`: a task that
// stopped, stalled or hurried fails here.
inline void expect_cadence(const std::vector<Picoseconds>& starts, Picoseconds min, Picoseconds max,
                           Picoseconds run_end, std::size_t cycles = 3) {
  ASSERT_GE(starts.size(), cycles);
  for (std::size_t k = 1; k < starts.size(); ++k) {
    EXPECT_GE(starts[k] - starts[k - 1], min) << "cycle " << k;
    EXPECT_LE(starts[k] - starts[k - 1], max) << "cycle " << k;
  }
  EXPECT_GE(starts.back(), run_end - max) << "the task stopped cycling";
}

} // namespace tavrel::testing
