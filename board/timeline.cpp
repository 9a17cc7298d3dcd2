/*
 * Runs queued actions and armed streams in order of virtual time, with sequence numbers settling
 * ties. Actions live in reusable slots, and a heap holds their times along with the slot's
 * generation; a stream has one armed instant in a small table. Cancelling frees the slot but
 * leaves the heap entry behind, and the generation shows it to be stale. run_until picks the
 * earlier of the two sources, moves the clock to it and runs it, until nothing is due.
 */
#include "board/timeline.h"

#include "board/check.h"

#include <algorithm>

namespace tavrel {

Timeline::EventId Timeline::at(Picoseconds when, Action action) {
  TAVREL_CHECK(when >= now_, "an event is never scheduled in the past");
  return schedule(when, std::move(action));
}

// The number is drawn between the two callbacks, so whatever draws one during before_scheduling
// sorts ahead of this event at the same instant, and whatever does so during after_scheduling
// sorts behind it. The flag is up only while a callback runs.
std::uint64_t Timeline::take_watched_sequence(Picoseconds when) {
  in_watch_ = true;
  watch_->before_scheduling(when);
  in_watch_ = false;
  const std::uint64_t sequence = next_sequence_++;
  in_watch_ = true;
  watch_->after_scheduling(when);
  in_watch_ = false;
  return sequence;
}

void Timeline::add_stream(Stream* stream) {
  TAVREL_CHECK(stream_count_ < kMaxStreams, "room for one more event stream");
  streams_[stream_count_++].stream = stream;
}

void Timeline::remove_stream(Stream* stream) {
  for (std::size_t i = 0; i < stream_count_; ++i) {
    if (streams_[i].stream == stream) {
      // The last entry fills the gap, so table order is not kept; first_of_streams compares every
      // entry and does not rely on it. The vacated entry is reset because add_stream sets only the
      // pointer. An unknown stream is ignored.
      streams_[i] = streams_[--stream_count_];
      streams_[stream_count_] = StreamState{};
      return;
    }
  }
}

void Timeline::arm(Stream* stream, Picoseconds when) {
  TAVREL_CHECK(when >= now_, "a stream's event is never placed in the past");
  for (std::size_t i = 0; i < stream_count_; ++i) {
    if (streams_[i].stream == stream) {
      // Arming an armed stream replaces its instant, and the fresh sequence number gives it a new
      // place among events at the same time.
      streams_[i].sequence = take_sequence(when);
      streams_[i].when = when;
      streams_[i].armed = true;
      return;
    }
  }
  TAVREL_CHECK(false, "a stream is added before it is armed");
}

Timeline::StreamState* Timeline::first_of_streams() {
  StreamState* first = nullptr;
  for (std::size_t i = 0; i < stream_count_; ++i) {
    StreamState& state = streams_[i];
    if (state.armed && (first == nullptr || state.when < first->when ||
                        (state.when == first->when && state.sequence < first->sequence))) {
      first = &state;
    }
  }
  return first;
}

Timeline::EventId Timeline::schedule(Picoseconds when, Action action) {
  // First: the instant watch may schedule events of its own, which may grow the slots.
  const std::uint64_t sequence = take_sequence(when);
  std::uint32_t slot = 0;
  if (free_slots_.empty()) {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
  }
  Slot& entry = slots_[slot];
  entry.action = std::move(action);
  entry.pending = true;
  ++pending_count_;
  heap_.push_back(Entry{when, sequence, slot, entry.generation});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
  // The id holds the generation in the high half and the slot in the low half: generation 2 in
  // slot 5 is 0x200000005.
  return static_cast<EventId>(entry.generation) << 32 | slot;
}

void Timeline::release(std::uint32_t slot) {
  Slot& entry = slots_[slot];
  entry.pending = false;
  // Raising the generation invalidates the old id and any heap entry still carrying it, even once
  // the slot is reused.
  ++entry.generation;
  --pending_count_;
  free_slots_.push_back(slot);
}

bool Timeline::cancel(EventId id) {
  const auto slot = static_cast<std::uint32_t>(id & 0xFFFF'FFFFU);
  const auto generation = static_cast<std::uint32_t>(id >> 32);
  // An event that has run, was cancelled, or whose slot now serves another one gives false. The
  // bounds test must come before the slot is read.
  if (slot >= slots_.size() || !slots_[slot].pending || slots_[slot].generation != generation) {
    return false;
  }
  // The action goes now (it may hold resources); its heap entry, now stale, is dropped when it
  // reaches the top.
  slots_[slot].action = nullptr;
  release(slot);
  drop_cancelled();
  return true;
}

// run_until takes the top of the heap as it finds it, so stale entries are popped here until a
// live one or an empty heap is left. Those deeper down stay until they surface.
void Timeline::drop_cancelled() {
  while (!heap_.empty() && !live(heap_.front())) {
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
  }
}

void Timeline::run_until(Picoseconds until) {
  // An action that advances time itself runs a loop of its own inside this one.
  const Picoseconds outer_until = stream_until_;
  stream_until_ = until;
  for (;;) {
    StreamState* stream = first_stream();
    const bool queued_due = !heap_.empty() && heap_.front().when <= until;
    // A stream wins when it is earlier, or at the same time with the lower sequence number: at
    // 5000 ps, a stream with sequence 7 runs before a queued action with 9.
    if (stream != nullptr && stream->when <= until &&
        (!queued_due || stream->when < heap_.front().when ||
         (stream->when == heap_.front().when && stream->sequence < heap_.front().sequence))) {
      // Disarmed before it runs, so that the stream can arm itself again from run_armed. This
      // branch then skips the event count and the after_event_ hook below.
      stream->armed = false;
      now_ = stream->when;
      stream->stream->run_armed();
      continue;
    }
    if (!queued_due) {
      break;
    }
    const Entry next = heap_.front();
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
    // The action leaves its slot before it runs: it may schedule events that reuse the slot.
    Action action = std::move(slots_[next.slot].action);
    slots_[next.slot].action = nullptr;
    // The id is dead from here on, so an action that cancels itself gets false.
    release(next.slot);
    now_ = next.when;
    ++events_run_;
    in_action_ = true;
    action();
    in_action_ = false;
    if (current_inert_) {
      // Cleared as it is counted, so the mark covers one event and does not carry over to the
      // next.
      current_inert_ = false;
      ++inert_events_run_;
    }
    if (after_event_) {
      after_event_();
    }
    drop_cancelled();
  }
  stream_until_ = outer_until;
  // The clock reaches until even if nothing was due, but this step never turns it back when it is
  // already later.
  if (until > now_) {
    now_ = until;
  }
}

} // namespace tavrel
