/*
 * Each sample goes to the bucket numbered by its time divided by the span; when that number is
 * past the end, buckets are folded in pairs and the span doubles. Folding keeps the extremes of
 * both halves, so precision is lost in time only. Reading the points changes nothing and may
 * happen between adds.
 */
#include "observe/minmax_series.h"

#include <algorithm>
#include <cmath>

namespace tavrel::sim {

MinMaxSeries::MinMaxSeries(std::size_t buckets, Picoseconds initial_span)
    // An even count, so spans always merge in pairs.
    : buckets_(std::max<std::size_t>(buckets + buckets % 2, 2)),
      span_(std::max<Picoseconds>(initial_span, 1)) {}

void MinMaxSeries::widen() {
  // Spans 2k and 2k+1 become span k; the upper half is emptied.
  const std::size_t count = buckets_.size();
  // Folding in place works because bucket k is written only after buckets 2k and 2k+1 are read,
  // and later steps read higher ones.
  for (std::size_t k = 0; k < count / 2; ++k) {
    Bucket merged = buckets_[2 * k];
    const Bucket& next = buckets_[2 * k + 1];
    if (next.used) {
      if (!merged.used) {
        merged = next;
      } else {
        if (next.low.value < merged.low.value) {
          merged.low = next.low;
        }
        if (next.high.value > merged.high.value) {
          merged.high = next.high;
        }
      }
    }
    buckets_[k] = merged;
  }
  for (std::size_t k = count / 2; k < count; ++k) {
    buckets_[k] = Bucket{};
  }
  span_ *= 2;
}

void MinMaxSeries::add(Picoseconds at, double value) {
  // A default-constructed series has no buckets, so no widening could make a sample fit.
  if (buckets_.empty() || !std::isfinite(value) || at < 0) {
    return;
  }
  // With 4 buckets of span 10, time 95 gives index 9, then 4 at span 20, then 2 at span 40.
  while (static_cast<std::size_t>(at / span_) >= buckets_.size()) {
    widen();
  }
  Bucket& bucket = buckets_[static_cast<std::size_t>(at / span_)];
  ++samples_;
  if (!bucket.used) {
    bucket.used = true;
    bucket.low = bucket.high = Point{at, value};
    return;
  }
  // Strictly less or greater: among equal values the first one stands for them.
  if (value < bucket.low.value) {
    bucket.low = Point{at, value};
  }
  if (value > bucket.high.value) {
    bucket.high = Point{at, value};
  }
}

std::vector<MinMaxSeries::Point> MinMaxSeries::points() const {
  std::vector<Point> out;
  for (const Bucket& bucket : buckets_) {
    if (!bucket.used) {
      continue;
    }
    const Point& first = bucket.low.at <= bucket.high.at ? bucket.low : bucket.high;
    const Point& second = bucket.low.at <= bucket.high.at ? bucket.high : bucket.low;
    out.push_back(first);
    if (second.at != first.at || second.value != first.value) {
      out.push_back(second);
    }
  }
  return out;
}

} // namespace tavrel::sim
