// The virtual clock and its discrete-event queue.
//
// Contract:
// - `now()` only moves forward. An event is scheduled at an absolute time no earlier than `now()`.
// - Events run in order of (time, insertion sequence): two events due at the same time run in the
//   order they were scheduled, so a run is a pure function of its inputs.
// - While an event's action runs, `now()` equals the event's time. Actions may schedule and cancel
//   events, including at the current time (they run in the same `advance_to`).
// - Single-threaded: only the simulator's own thread touches a Timeline.
//
// Storage: scheduling allocates nothing once the queue has grown to the run's largest number of
// pending events (actions small enough for std::function's own buffer, as the simulator's are).
// Actions live in reusable slots; the queue is a binary heap of (time, sequence, slot). An event
// id is the slot with the slot's generation, so cancelling a finished event is told apart from a
// later event in the same slot; a cancelled event's heap entry is dropped when it reaches the top.
#pragma once

#include "board/check.h"
#include "board/time.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tavrel {

class Timeline {
public:
  using Action = std::function<void()>;
  using EventId = std::uint64_t;

  Picoseconds now() const { return now_; }

  EventId at(Picoseconds when, Action action);

  // Hears of every event scheduled at a multiple of a period, just before and just after it takes
  // its place: the kernel's tick is an event only where it matters, and where another event falls
  // on a tick instant the kernel puts the tick where a tick at every instant would be. Scheduling
  // from within the calls is not heard again.
  class InstantWatch {
  public:
    virtual void before_scheduling(Picoseconds when) = 0;
    virtual void after_scheduling(Picoseconds when) = 0;

  protected:
    ~InstantWatch() = default;
  };
  // One watch at most; nullptr removes it.
  void watch_instants(Picoseconds period, InstantWatch* watch) {
    watch_instant_ = MultipleTest(period);
    watch_ = watch;
  }
  EventId after(Picoseconds delay, Action action) { return at(now_ + delay, std::move(action)); }
  // Returns false when the event has already run or was cancelled.
  bool cancel(EventId id);

  // A source of many events that keeps its own next event instead of a queue entry for each: the
  // timeline runs that event in the place an event scheduled by `arm` would have, among the queued
  // ones, with now() at its time. A stream's events change nothing a task can see (they are not
  // counted by events_run()), so they never bound a kernel fast-forward.
  class Stream {
  public:
    // Runs the armed event; the stream arms its next one, if any, from here or later.
    virtual void run_armed() = 0;

  protected:
    ~Stream() = default;
  };
  static constexpr std::size_t kMaxStreams = 2;
  void add_stream(Stream* stream);
  // Forgets the stream and its armed event (a stream that goes before its timeline).
  void remove_stream(Stream* stream);
  // Places the stream's one next event at `when`, ordered as an event scheduled now; replaces
  // the one armed before, if any.
  void arm(Stream* stream, Picoseconds when);
  // From within the running stream's `run_armed`, in place of arming its next event at `when`:
  // true, with now() set to `when`, when that event may run right away because it would run next
  // anyway: within the time being advanced to, before every queued event and other stream's, and
  // not at an instant the instant watch hears of (arming there is what tells it). The stream then
  // runs that event itself. False (nothing changed) otherwise: the stream arms it. A run of a
  // stream's events then costs one pass through the queue, not one each, and runs in the same
  // order at the same times.
  bool run_stream_now(Picoseconds when) {
    if (when > stream_until_ || (!heap_.empty() && heap_.front().when <= when) ||
        (watch_ != nullptr && watch_instant_.divides(when)) || other_stream_due(when)) {
      return false;
    }
    TAVREL_CHECK(when >= now_, "a stream's next event is never before now");
    now_ = when;
    return true;
  }

  // The next event's time, streams included.
  std::optional<Picoseconds> next_time() const {
    std::optional<Picoseconds> next = next_queued_time();
    for (std::size_t i = 0; i < stream_count_; ++i) {
      if (streams_[i].armed && (!next || streams_[i].when < *next)) {
        next = streams_[i].when;
      }
    }
    return next;
  }
  // The next queued event's time, streams aside: what may change what a task sees, and what
  // advance_to needs no help with. Inline: the kernel asks at every pass.
  std::optional<Picoseconds> next_queued_time() const {
    if (heap_.empty()) {
      return std::nullopt;
    }
    return heap_.front().when;
  }
  // Runs `hook` after every queued event's action, at the event's time (a stream's events change
  // nothing a task sees and are not followed by it). The hook must not change what tasks see.
  // One hook at most; an empty one removes it.
  void after_each_event(Action hook) { after_event_ = std::move(hook); }
  // Number of events run so far; lets callers notice that something happened.
  std::uint64_t events_run() const { return events_run_; }
  // Called by a running event's action: the event changes nothing a task can see by itself
  // (what it does that tasks can see is noted on the board). Events not declared so are counted
  // as changing what tasks see.
  // Outside an action it does nothing.
  void declare_inert() { current_inert_ = in_action_; }
  std::uint64_t inert_events_run() const { return inert_events_run_; }

  // Sets now() to `until` (never backwards) if no event, queued or a stream's, falls due on the
  // way; returns whether it did. Most moves (a platform call's cost, a skipped stretch) pass no
  // event at all.
  bool pass_quietly_to(Picoseconds until) {
    if ((!heap_.empty() && heap_.front().when <= until) || stream_due(until)) {
      return false;
    }
    now_ = until > now_ ? until : now_;
    return true;
  }
  // Runs every event due at or before `until`, each at its own time, then sets now() to `until`
  // (never backwards).
  void advance_to(Picoseconds until) {
    if (!pass_quietly_to(until)) {
      run_until(until);
    }
  }
  // Runs the events due now (a preemption point that spends no time).
  void run_due() { advance_to(now_); }

private:
  struct Entry {
    Picoseconds when;
    std::uint64_t sequence;
    std::uint32_t slot;
    std::uint32_t generation;
  };
  struct Slot {
    Action action;
    std::uint32_t generation = 0;
    bool pending = false;
  };
  // The heap's order: the earliest time first, then the earliest scheduled. A function object, so
  // the heap algorithms inline it.
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.when != b.when ? a.when > b.when : a.sequence > b.sequence;
    }
  };
  EventId schedule(Picoseconds when, Action action);
  void run_until(Picoseconds until);
  // An armed stream event at or before `when` (the running stream's own is disarmed).
  bool other_stream_due(Picoseconds when) const { return stream_count_ > 1 && stream_due(when); }
  bool stream_due(Picoseconds until) const {
    for (std::size_t i = 0; i < stream_count_; ++i) {
      if (streams_[i].armed && streams_[i].when <= until) {
        return true;
      }
    }
    return false;
  }
  // Takes the sequence number of something placed at `when` now, telling the instant watch.
  std::uint64_t take_sequence(Picoseconds when) {
    if (watch_ == nullptr || in_watch_ || !watch_instant_.divides(when)) {
      return next_sequence_++;
    }
    return take_watched_sequence(when);
  }
  std::uint64_t take_watched_sequence(Picoseconds when);
  struct StreamState {
    Stream* stream = nullptr;
    bool armed = false;
    Picoseconds when = 0;
    std::uint64_t sequence = 0;
  };
  // The armed stream event that runs first, or nullptr.
  StreamState* first_stream() {
    if (stream_count_ <= 1) {
      return stream_count_ == 1 && streams_[0].armed ? &streams_[0] : nullptr;
    }
    return first_of_streams();
  }
  StreamState* first_of_streams();
  bool live(const Entry& entry) const {
    const Slot& slot = slots_[entry.slot];
    return slot.pending && slot.generation == entry.generation;
  }
  // Drops cancelled entries from the top, so heap_.front() (if any) is a live event.
  void drop_cancelled();
  void release(std::uint32_t slot);

  std::vector<Entry> heap_;
  StreamState streams_[kMaxStreams];
  std::size_t stream_count_ = 0;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::size_t pending_count_ = 0;
  Picoseconds now_ = 0;
  // While a stream's event runs, the time run_until is advancing to; before any time otherwise, so
  // that run_stream_now refuses.
  Picoseconds stream_until_ = -1;
  std::uint64_t next_sequence_ = 0;
  std::uint64_t events_run_ = 0;
  std::uint64_t inert_events_run_ = 0;
  InstantWatch* watch_ = nullptr;
  Action after_event_;
  MultipleTest watch_instant_{1};
  bool in_watch_ = false;
  bool current_inert_ = false;
  bool in_action_ = false;
};

} // namespace tavrel
