// A time series of any length kept as at most 2 · buckets points: time is cut into equal spans
// and each span keeps its least and its greatest sample with their times, so a spike of one
// sample stays visible however far the view is zoomed out.
//
// Contract:
// - `add` takes samples in non-decreasing time from 0 on. A span starts `initial_span` long;
//   when a sample falls past the last span, neighbouring spans merge pairwise (the span doubles)
//   until it fits, so the series covers any run length in at most `buckets` spans.
// - `points` gives each non-empty span's least and greatest sample in time order (one point when
//   they are the same sample); a value that is not finite is skipped.
// - `buckets` is rounded up to an even count. Memory is that many spans whatever the number of
// samples.
#pragma once

#include "board/time.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace tavrel::sim {

class MinMaxSeries {
public:
  struct Point {
    Picoseconds at;
    double value;
  };

  MinMaxSeries() = default;
  MinMaxSeries(std::size_t buckets, Picoseconds initial_span);

  void add(Picoseconds at, double value);
  std::vector<Point> points() const;
  std::size_t samples() const { return samples_; }
  Picoseconds span() const { return span_; }

private:
  struct Bucket {
    bool used = false;
    Point low{0, 0};
    Point high{0, 0};
  };
  void widen();

  std::vector<Bucket> buckets_;
  Picoseconds span_ = 1;
  std::size_t samples_ = 0;
};

} // namespace tavrel::sim
