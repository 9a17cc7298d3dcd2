#include "board/timeline.h"

#include "board/check.h"

#include <cassert>

namespace tavrel {

Timeline::EventId Timeline::at(Picoseconds when, Action action) {
  TAVREL_CHECK(when >= now_, "an event is never scheduled in the past");
  const EventId id = next_sequence_++;
  queue_.emplace(Key{when, id}, std::move(action));
  pending_.emplace(id, when);
  return id;
}

bool Timeline::cancel(EventId id) {
  const auto found = pending_.find(id);
  if (found == pending_.end()) {
    return false;
  }
  queue_.erase(Key{found->second, id});
  pending_.erase(found);
  return true;
}

std::optional<Picoseconds> Timeline::next_time() const {
  if (queue_.empty()) {
    return std::nullopt;
  }
  return queue_.begin()->first.first;
}

void Timeline::advance_to(Picoseconds until) {
  while (!queue_.empty() && queue_.begin()->first.first <= until) {
    auto node = queue_.extract(queue_.begin());
    pending_.erase(node.key().second);
    now_ = node.key().first;
    ++events_run_;
    node.mapped()();
  }
  if (until > now_) {
    now_ = until;
  }
}

} // namespace tavrel
