#include "board/pacing.h"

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
  const auto factor = parse_number(text);
  if (!factor || *factor <= 0.0 || *factor > 1e9) {
    *error = "'" + std::string(text) + "' is not a speed (realtime, max or a positive factor)";
    return std::nullopt;
  }
  return *factor;
}

void Pacer::start(Picoseconds virtual_now) {
  wall_start_ = Clock::now();
  virtual_start_ = virtual_now;
}

void Pacer::pace(Picoseconds virtual_now) {
  if (factor_ <= 0.0) {
    return;
  }
  // Bounded far beyond any run (about 30 years), so the conversion to the clock's integer
  // duration cannot overflow whatever the factor.
  const double wall_due = std::min(to_seconds(virtual_now - virtual_start_) / factor_, 1e9);
  const auto due = wall_start_ + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(wall_due));
  for (auto now = Clock::now(); now < due; now = Clock::now()) {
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
