#include "board/timeline.h"

#include "board/check.h"

#include <algorithm>

namespace tavrel {

Timeline::EventId Timeline::at(Picoseconds when, Action action) {
  TAVREL_CHECK(when >= now_, "an event is never scheduled in the past");
  const bool watched = watch_ != nullptr && !in_watch_ && when % watch_period_ == 0;
  if (watched) {
    in_watch_ = true;
    watch_->before_scheduling(when);
    in_watch_ = false;
  }
  const EventId id = schedule(when, std::move(action));
  if (watched) {
    in_watch_ = true;
    watch_->after_scheduling(when);
    in_watch_ = false;
  }
  return id;
}

Timeline::EventId Timeline::schedule(Picoseconds when, Action action) {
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
  heap_.push_back(Entry{when, next_sequence_++, slot, entry.generation});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
  return static_cast<EventId>(entry.generation) << 32 | slot;
}

void Timeline::release(std::uint32_t slot) {
  Slot& entry = slots_[slot];
  entry.pending = false;
  ++entry.generation;
  --pending_count_;
  free_slots_.push_back(slot);
}

bool Timeline::cancel(EventId id) {
  const auto slot = static_cast<std::uint32_t>(id & 0xFFFF'FFFFU);
  const auto generation = static_cast<std::uint32_t>(id >> 32);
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

void Timeline::drop_cancelled() {
  while (!heap_.empty() && !live(heap_.front())) {
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
  }
}

void Timeline::advance_to(Picoseconds until) {
  while (!heap_.empty() && heap_.front().when <= until) {
    const Entry next = heap_.front();
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
    // The action leaves its slot before it runs: it may schedule events that reuse the slot.
    Action action = std::move(slots_[next.slot].action);
    slots_[next.slot].action = nullptr;
    release(next.slot);
    now_ = next.when;
    ++events_run_;
    in_action_ = true;
    action();
    in_action_ = false;
    if (current_inert_) {
      current_inert_ = false;
      ++inert_events_run_;
    }
    drop_cancelled();
  }
  if (until > now_) {
    now_ = until;
  }
}

} // namespace tavrel
