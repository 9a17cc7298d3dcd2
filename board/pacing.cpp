/*
 * Holds virtual time back to the wall clock by sleeping whenever it is too far ahead. `start` sets
 * the two origins that `pace` measures from, so it belongs before the first `pace`.
 */
#include "board/pacing.h"

#include "board/quote.h"
#include "board/settings.h"

#include <algorithm>
#include <thread>

namespace tavrel {

std::optional<double> Pacer::parse_speed(std::string_view text, std::string* error) {
  if (text == "realtime") {
    return 1.0;
  }
  if (text == "max") {
    return 0.0;
  }
  // A typed 0 is below the range and refused; only the word `max` yields the factor 0.
  const auto factor = parse_number(text);
  if (!factor || *factor < kSlowestFactor || *factor > kFastestFactor) {
    *error =
        quote_excerpt(text) + " is not a speed (realtime, max or a factor from 1e-06 to 1e+09)";
    return std::nullopt;
  }
  return *factor;
}

void Pacer::start(Picoseconds virtual_now) {
  wall_start_ = Clock::now();
  virtual_start_ = virtual_now;
}

void Pacer::pace(Picoseconds virtual_now, std::chrono::milliseconds lead) {
  if (factor_ <= 0.0) {
    return;
  }
  // Beyond a century the due time is as good as never; the cap keeps the conversion to the
  // clock's integer ticks from overflowing.
  constexpr double kCentury = 100.0 * 365.25 * 24 * 3600;
  // At factor 2, 10 virtual seconds are due 5 wall seconds after `start`. With the 20 ms lead, a
  // call at 4.99 s returns at once, while one at 4.9 s sleeps until 5 s in slices of 50 ms.
  const double wall_due = std::min(to_seconds(virtual_now - virtual_start_) / factor_, kCentury);
  const auto due = wall_start_ + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(wall_due));
  auto now = Clock::now();
  if (now + lead >= due) {
    return;
  }
  for (; now < due; now = Clock::now()) {
    if (stop_ != nullptr && stop_->load()) {
      return;
    }
    std::this_thread::sleep_until(std::min(due, now + kSleepSlice));
  }
}

double Pacer::wall_seconds() const {
  return std::chrono::duration<double>(Clock::now() - wall_start_).count();
}

} // namespace tavrel
