// The plot's samples thinned as a run goes: a bounded number of rows whatever the run's length,
// covering all of it, with a short spike kept through every merge.
#include "tools/tavrel-sim/plot.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrel::sim {
namespace {

constexpr std::size_t kBuckets = Plot::kMaxSamples / 2; // two rows a bucket

TEST(SampleEnvelope, AShortRunKeepsEverySampleInOrder) {
  SampleEnvelope envelope(1, kBuckets, 10 * kMillisecond);
  for (int i = 0; i < 10; ++i) {
    envelope.add(i * 10 * kMillisecond, {static_cast<double>(9 - i)},
                 {static_cast<std::uint32_t>(9 - i)});
  }
  ASSERT_EQ(envelope.buckets().size(), 5U);
  EXPECT_EQ(envelope.period(), 10 * kMillisecond);
  for (std::size_t b = 0; b < 5; ++b) {
    const auto& bucket = envelope.buckets()[b];
    EXPECT_EQ(bucket.index, static_cast<std::int64_t>(b));
    // A falling signal: the greatest value of each pair came first.
    EXPECT_EQ(bucket.high[0].word, 9 - 2 * b);
    EXPECT_EQ(bucket.low[0].word, 8 - 2 * b);
    EXPECT_LT(bucket.high[0].at, bucket.low[0].at);
  }
}

// Sampled as the plot samples: at the envelope's own period, for the longest run there is.
TEST(SampleEnvelope, AThousandHoursStayWithinTheBoundAndKeepOneSpike) {
  const Picoseconds end = 1000 * kHour;
  const Picoseconds spike_at = 500 * kHour;
  SampleEnvelope envelope(2, kBuckets, 10 * kMillisecond);
  bool spiked = false;
  std::int64_t samples = 0;
  for (Picoseconds t = 0; t <= end; t += envelope.period()) {
    double a = 100;
    double b = 7;
    if (!spiked && t >= spike_at) {
      a = 1e6; // one sample high in one column, low in the other
      b = -3;
      spiked = true;
    }
    envelope.add(t, {a, b}, {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)});
    ++samples;
    ASSERT_LE(envelope.buckets().size(), kBuckets);
  }
  // Thinning also bounds the sampling itself: tens of thousands of samples, not 360 million.
  EXPECT_LT(samples, 100'000);
  const auto& buckets = envelope.buckets();
  ASSERT_FALSE(buckets.empty());
  EXPECT_EQ(buckets.front().index, 0);
  EXPECT_LE(buckets.back().index * envelope.span(), end);
  EXPECT_GT((buckets.back().index + 1) * envelope.span(), end);
  int high = 0;
  int low = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(buckets[i].index, buckets[i - 1].index + 1) << "a gap in the run's time";
    }
    high += buckets[i].high[0].value == 1e6 ? 1 : 0;
    low += buckets[i].low[1].value == -3 ? 1 : 0;
    EXPECT_EQ(buckets[i].low[0].value, 100.0);
    EXPECT_EQ(buckets[i].high[1].value, 7.0);
  }
  EXPECT_EQ(high, 1);
  EXPECT_EQ(low, 1);
}

} // namespace
} // namespace tavrel::sim
