#include "devices/ready_output.h"

#include <utility>

namespace tavrel::devices {

ReadyOutput::ReadyOutput(Timeline& timeline, LineDriver driver, FaultPlan faults)
    : timeline_(timeline), driver_(std::move(driver)), faults_(std::move(faults)) {
  schedule_storms();
}

ReadyOutput::~ReadyOutput() {
  if (rise_) {
    timeline_.cancel(*rise_);
  }
  for (const auto& storm : storms_) {
    if (storm) {
      timeline_.cancel(*storm);
    }
  }
}

void ReadyOutput::pulse() {
  if (faults_.at(timeline_.now()) != Fault::quiet) {
    start_pulse();
  }
}

void ReadyOutput::set_faults(FaultPlan faults) {
  for (auto& storm : storms_) {
    if (storm) {
      timeline_.cancel(*storm);
    }
  }
  faults_ = std::move(faults);
  schedule_storms();
}

Picoseconds ReadyOutput::storm_instant(Picoseconds from, int rate, std::int64_t k) {
  // k·10^12/R split as (q·R + r)·10^12/R = q·10^12 + r·10^12/R: with r < R ≤ 10^6 the product
  // stays far inside 64 bits however long the run.
  const std::int64_t q = k / rate;
  const std::int64_t r = k % rate;
  return from + q * kSecond + (r * kSecond + rate / 2) / rate;
}

std::int64_t ReadyOutput::first_storm_index(const FaultPlan::Window& window, Picoseconds t) {
  if (t <= window.from) {
    return 0;
  }
  // An estimate, floor((t − F)·R / 10^12) split as the grid is, then corrected for rounding.
  const Picoseconds elapsed = t - window.from;
  const int rate = window.storm_rate;
  std::int64_t k = elapsed / kSecond * rate + elapsed % kSecond * rate / kSecond;
  while (k > 0 && storm_instant(window.from, rate, k - 1) >= t) {
    --k;
  }
  while (storm_instant(window.from, rate, k) < t) {
    ++k;
  }
  return k;
}

void ReadyOutput::start_pulse() {
  if (!driver_) {
    return;
  }
  if (rise_) {
    timeline_.cancel(*rise_);
  } else {
    driver_(false);
  }
  rise_ = timeline_.after(kPulse, [this] {
    // The rising edge interrupts nothing the node attached (its interrupt notes itself if so).
    timeline_.declare_inert();
    rise_.reset();
    driver_(true);
  });
}

void ReadyOutput::schedule_storms() {
  storms_.assign(faults_.windows().size(), std::nullopt);
  if (!driver_) {
    return;
  }
  const Picoseconds now = timeline_.now();
  for (std::size_t i = 0; i < faults_.windows().size(); ++i) {
    const FaultPlan::Window& window = faults_.windows()[i];
    if (window.fault != Fault::storm || window.until <= now) {
      continue;
    }
    schedule_storm(i, first_storm_index(window, now));
  }
}

void ReadyOutput::schedule_storm(std::size_t index, std::int64_t k) {
  const FaultPlan::Window& window = faults_.windows()[index];
  while (true) {
    const Picoseconds t = storm_instant(window.from, window.storm_rate, k);
    if (t >= window.until) {
      storms_[index].reset();
      return;
    }
    const auto active = faults_.active(t);
    if (active == index) {
      storms_[index] = timeline_.at(t, [this, index, k] {
        // The next pulse is scheduled before this one's rise, so that at an instant both share
        // the new pulse runs first and the line stays low.
        timeline_.declare_inert();
        schedule_storm(index, k + 1);
        start_pulse();
      });
      return;
    }
    // An earlier window shadows this instant: go on from where it ends.
    const Picoseconds shadow_end = faults_.windows()[*active].until;
    if (shadow_end >= window.until) {
      storms_[index].reset();
      return;
    }
    k = first_storm_index(window, shadow_end);
  }
}

} // namespace tavrel::devices
