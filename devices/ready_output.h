// A device's ready output: the pulses its conversions send, and the ready-line faults of its
// fault plan (devices/fault.h) acting on them.
//
// Contract:
// - The line idles high; the driver is called for edges only, at their virtual times, never at
//   construction. An empty driver (line not wired) makes every call a no-op.
// - `pulse()` (a conversion's end): unless the plan says quiet at now(), a pulse starts now.
// - Storm: for a storm window [F, U) of rate R, an extra pulse starts at
//   F + round(k·10^12 / R) ps for k = 0, 1, ..., each instant computed from F and k (rounded to the
//   nearest picosecond, halves up), so the grid never drifts. A grid instant gets a pulse only
//   when it lies before U and the window is the plan's active one there (a window listed earlier
//   shadows it). Each storm window has at most one pending timeline event, always at an instant
//   that gets a pulse: nothing is scheduled outside the window's active stretches.
// - A pulse holds the line low for kPulse. Pulses merge: one that starts while the line is low
//   keeps it low until kPulse after its own start, so the line rises kPulse after the last start
//   (storms faster than 1/kPulse hold it low for their whole window). A storm pulse due at the
//   instant the line would rise keeps it low without a high glitch.
// - `set_faults` replaces the plan from now on: pending storm events are cancelled and the new
//   plan's storm pulses start at grid instants from now() (inclusive). A pulse under way ends as
//   it would; a quiet switched on silences later pulses only.
// - The timeline must outlive the line; destruction cancels its pending events.
#pragma once

#include "board/time.h"
#include "board/timeline.h"
#include "devices/fault.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tavrel::devices {

// Drives a board input pin from a device's output; `high` is the new level.
using LineDriver = std::function<void(bool high)>;

class ReadyOutput {
public:
  static constexpr Picoseconds kPulse = 8 * kMicrosecond;

  ReadyOutput(Timeline& timeline, LineDriver driver, FaultPlan faults);
  ~ReadyOutput();
  ReadyOutput(const ReadyOutput&) = delete;
  ReadyOutput& operator=(const ReadyOutput&) = delete;

  void pulse();
  void set_faults(FaultPlan faults);
  const FaultPlan& faults() const { return faults_; }

  // Instant k of a storm grid starting at `from` with `rate` pulses a second.
  static Picoseconds storm_instant(Picoseconds from, int rate, std::int64_t k);

private:
  // The first grid index of a storm window whose instant is at or after t.
  static std::int64_t first_storm_index(const FaultPlan::Window& window, Picoseconds t);
  void start_pulse();
  void schedule_storms();
  // Schedules window `window`'s first pulse at or after grid index `k`, if it has one.
  void schedule_storm(std::size_t window, std::int64_t k);

  Timeline& timeline_;
  LineDriver driver_;
  FaultPlan faults_;
  std::optional<Timeline::EventId> rise_;
  std::vector<std::optional<Timeline::EventId>> storms_; // one per window of faults_
};

} // namespace tavrel::devices
