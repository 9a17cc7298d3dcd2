// The virtual clock and its discrete-event queue.
//
// Contract:
// - `now()` only moves forward. An event is scheduled at an absolute time no earlier than `now()`.
// - Events run in order of (time, insertion sequence): two events due at the same time run in the
//   order they were scheduled, so a run is a pure function of its inputs.
// - While an event's action runs, `now()` equals the event's time. Actions may schedule and cancel
//   events, including at the current time (they run in the same `advance_to`).
// - Single-threaded: only the simulator's own thread touches a Timeline.
#pragma once

#include "board/time.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tavrel {

class Timeline {
public:
  using Action = std::function<void()>;
  using EventId = std::uint64_t;

  Picoseconds now() const { return now_; }

  EventId at(Picoseconds when, Action action);
  EventId after(Picoseconds delay, Action action) { return at(now_ + delay, std::move(action)); }
  // Returns false when the event has already run or was cancelled.
  bool cancel(EventId id);

  std::optional<Picoseconds> next_time() const;
  // Number of events run so far; lets callers notice that something happened.
  std::uint64_t events_run() const { return events_run_; }

  // Runs every event due at or before `until`, each at its own time, then sets now() to `until`
  // (never backwards).
  void advance_to(Picoseconds until);
  // Runs the events due now (a preemption point that spends no time).
  void run_due() { advance_to(now_); }

private:
  using Key = std::pair<Picoseconds, std::uint64_t>;
  std::map<Key, Action> queue_;
  std::unordered_map<EventId, Picoseconds> pending_;
  Picoseconds now_ = 0;
  std::uint64_t next_sequence_ = 0;
  std::uint64_t events_run_ = 0;
};

} // namespace tavrel
