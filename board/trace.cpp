#include "board/trace.h"

#include "board/check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace tavrel {

void TraceWriter::write(Picoseconds t, std::string_view ev, const Fields& fields) {
  if (out_ == nullptr) {
    return;
  }
  Fields line = Fields::object();
  line["t_ps"] = t;
  line["ev"] = ev;
  for (const auto& [key, value] : fields.items()) {
    line[key] = value;
  }
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  latest_ = std::max(latest_, t);
  if (kept_.empty() && settle_ == 0 && (holds_.empty() || t <= *holds_.begin())) {
    emit(text);
    return;
  }
  // Behind every kept line of the same or an earlier time: equal times keep their write order.
  auto at = kept_.end();
  while (at != kept_.begin() && std::prev(at)->t > t) {
    --at;
  }
  kept_.insert(at, Line{t, std::move(text)});
  write_ready();
}

void TraceWriter::hold(Picoseconds stamp) {
  if (out_ != nullptr) {
    holds_.insert(stamp);
  }
}

void TraceWriter::release(Picoseconds stamp) {
  if (out_ == nullptr) {
    return;
  }
  const auto found = holds_.find(stamp);
  TAVREL_CHECK(found != holds_.end(), "a trace hold is released once, by its own stamp");
  holds_.erase(found);
  write_ready();
}

void TraceWriter::write_ready() {
  // A held event, written later, goes behind every line of its own stamp written before it, so
  // lines up to the earliest hold are final.
  while (!kept_.empty() && (holds_.empty() || kept_.front().t <= *holds_.begin()) &&
         kept_.front().t <= latest_ - settle_) {
    emit(kept_.front().text);
    kept_.pop_front();
  }
}

void TraceWriter::emit(const std::string& text) {
  *out_ << text << '\n';
}

void TraceWriter::flush() {
  if (out_ == nullptr) {
    return;
  }
  for (const Line& line : kept_) {
    emit(line.text);
  }
  kept_.clear();
  out_->flush();
}

} // namespace tavrel
