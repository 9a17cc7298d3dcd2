// Fault plans (their syntax, parameters and time windows) and the overlay that applies them to a
// model: answers for the device, damaged bytes, frozen readings.

#include "devices/fault.h"

#include "support/devices.h"

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavrel::devices {
namespace {

using testing::Bytes;
using testing::read_bytes;
using testing::write_bytes;

// Windows are half open, and the probes sit one picosecond on either side of the edges to show it.
// For "nack@1s..2s" the fault is absent at 1 s minus 1 ps, present at 1 s, still present at 2 s
// minus 1 ps and gone at 2 s. A fault without a window is active from time 0 and still active
// after an hour. In "storm:5000@1s..2s,corrupt" the storm hides the unbounded corrupt for one
// second because it is listed first.
TEST(DeviceFault, PlansSayWhichFaultIsActiveWhen) {
  const struct {
    const char* text;
    std::vector<std::pair<Picoseconds, Fault>> at;
  } cases[] = {
      {"none", {{0, Fault::none}, {kHour, Fault::none}}},
      {"nack", {{0, Fault::nack}, {kHour, Fault::nack}}},
      {"stuck", {{0, Fault::stuck}}},
      {"quiet", {{0, Fault::quiet}}},
      {"corrupt:replace", {{0, Fault::corrupt}}},
      {"stale@2s..", {{2 * kSecond - 1, Fault::none}, {2 * kSecond, Fault::stale}}},
      {"storm:5000@1s..2s,corrupt",
       {{0, Fault::corrupt}, {kSecond, Fault::storm}, {2 * kSecond, Fault::corrupt}}},
      {"nack@1s..2s",
       {{kSecond - 1, Fault::none},
        {kSecond, Fault::nack},
        {2 * kSecond - 1, Fault::nack},
        {2 * kSecond, Fault::none}}},
      {"stuck@1.5s..", {{1500 * kMillisecond - 1, Fault::none}, {kHour, Fault::stuck}}},
      // The window syntax of every option: an open start is the run's start.
      {"nack@..2s", {{0, Fault::nack}, {2 * kSecond - 1, Fault::nack}, {2 * kSecond, Fault::none}}},
      // Overlapping windows: the first listed wins.
      {"nack@1s..2s,stuck@1500ms..3s",
       {{1500 * kMillisecond, Fault::nack},
        {2500 * kMillisecond, Fault::stuck},
        {3 * kSecond, Fault::none}}},
  };
  for (const auto& c : cases) {
    std::string error;
    // The wider set of kinds is needed here, since quiet and storm are refused under
    // FaultKinds::bus.
    const auto plan = FaultPlan::parse(c.text, FaultKinds::bus_and_ready_line, &error);
    ASSERT_TRUE(plan) << c.text << ": " << error;
    for (const auto& [t, fault] : c.at) {
      EXPECT_EQ(plan->at(t), fault) << c.text << " at " << t << "ps";
    }
  }
}

// Each row fills in both parameters, but the loop compares just the one that belongs to the parsed
// fault. The flip in a storm row and the 10'000 in a corrupt row are therefore fillers that no
// expectation reads. The storm rows 1 and 1000000 are the two ends of the accepted range.
TEST(DeviceFault, ParametersDefaultOrComeFromTheText) {
  const struct {
    const char* text;
    Corruption corruption;
    int storm_rate;
  } cases[] = {
      {"corrupt", Corruption::flip, 10'000},
      {"corrupt:flip", Corruption::flip, 10'000},
      {"corrupt:replace@1s..2s", Corruption::replace, 10'000},
      {"storm", Corruption::flip, 10'000},
      {"storm:1", Corruption::flip, 1},
      {"storm:5000@1s..2s", Corruption::flip, 5'000},
      {"storm:1000000", Corruption::flip, 1'000'000},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto plan = FaultPlan::parse(c.text, FaultKinds::bus_and_ready_line, &error);
    ASSERT_TRUE(plan) << c.text << ": " << error;
    // This must stop the test on failure, because front() on an empty list of windows is
    // undefined.
    ASSERT_EQ(plan->windows().size(), 1u) << c.text;
    const FaultPlan::Window& window = plan->windows().front();
    if (window.fault == Fault::corrupt) {
      EXPECT_EQ(window.corruption, c.corruption) << c.text;
    } else {
      EXPECT_EQ(window.storm_rate, c.storm_rate) << c.text;
    }
  }
}

// The expected message is looked up as a substring, so a row may quote just the part that matters.
// The sensor rows pin down that the list of allowed faults shrinks with the device's kinds: quiet
// and storm are missing from it. An empty name after a trailing comma and an empty parameter after
// a colon are errors too, not silently skipped.
TEST(DeviceFault, BadPlansAreRejectedWithTheReason) {
  constexpr auto converter = FaultKinds::bus_and_ready_line;
  constexpr auto sensor = FaultKinds::bus;
  const struct {
    const char* text;
    FaultKinds kinds;
    const char* message;
  } cases[] = {
      {"", converter,
       "expected none or nack, stuck, corrupt[:flip|:replace], stale, quiet, storm[:RATE]"},
      {"nak", converter,
       "'nak' is not a fault for this device (expected none, nack, stuck, "
       "corrupt[:flip|:replace], stale, quiet, storm[:RATE])"},
      {"quiet", sensor,
       "'quiet' is not a fault for this device (expected none, nack, stuck, "
       "corrupt[:flip|:replace], stale)"},
      {"storm:100@1s..2s", sensor, "'storm' is not a fault for this device"},
      {"none,nack", converter, "'none' is not a fault"},
      {"nack@1s", converter, "the time window is FROM..UNTIL"},
      {"nack@2s..1s", converter, "the window ends before it starts"},
      {"nack@1s..1s", converter, "the window ends before it starts"},
      {"nack@soon..2s", converter, "'soon' is not a time"},
      {"nack@1s..2", converter, "'2' is not a time"},
      {"nack,", converter, "'' is not a fault"},
      {"corrupt:twist", sensor, "'corrupt:twist': corrupt takes flip or replace, not 'twist'"},
      {"corrupt:", sensor, "corrupt takes flip or replace, not ''"},
      {"storm:0", converter, "storm rate '0' is not an integer from 1 to 1000000"},
      {"storm:1000001@1s..2s", converter, "storm rate '1000001' is not an integer from 1"},
      {"storm:fast", converter, "storm rate 'fast' is not an integer"},
      {"storm:-5", converter, "storm rate '-5' is not an integer"},
      {"nack:2", converter, "'nack:2': nack takes no parameter"},
      {"stale:1s", sensor, "stale takes no parameter"},
  };
  for (const auto& c : cases) {
    // The sense is the reverse of parse: a value here means the plan was refused, and the value is
    // the reason.
    const auto error = FaultPlan::check(c.text, c.kinds);
    ASSERT_TRUE(error) << c.text << " accepted";
    EXPECT_NE(error->find(c.message), std::string::npos)
        << c.text << "\nerror: " << *error << "\nwanted: " << c.message;
    EXPECT_EQ(error->find('\n'), std::string::npos) << "one line: " << *error;
  }
}

// A device that records what reached it and answers every read with `fill` (0x5A unless a test
// changes it), or with `read_response` when that is not ack.
class Recorder final : public I2cDevice {
public:
  // The span is only a view of the caller's bytes, so they are copied to outlive the call. Writes
  // are acknowledged even while read_response refuses reads, which lets a test select a register
  // before a refused read.
  BusResponse write(std::span<const std::uint8_t> bytes) override {
    writes.emplace_back(bytes.begin(), bytes.end());
    return BusResponse::ack;
  }
  // The read is counted before the response is decided, so refused reads count as having reached
  // the device.
  BusResponse read(std::span<std::uint8_t> out) override {
    ++reads;
    // Returning before the buffer is touched matters: tests compare it with the 0xEE bytes that
    // read_bytes reports when nobody filled it.
    if (read_response != BusResponse::ack) {
      return read_response;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      // A fill shorter than the read repeats: {0xC1, 0xC2} read as three bytes gives C1 C2 C1. The
      // test for an empty fill also keeps the modulo from dividing by zero.
      out[i] = fill.empty() ? std::uint8_t{0x5A} : fill[i % fill.size()];
    }
    return BusResponse::ack;
  }
  std::vector<Bytes> writes;
  int reads = 0;
  Bytes fill;
  BusResponse read_response = BusResponse::ack;
};

TEST(DeviceFault, OverlayAnswersForTheDeviceOnlyInsideTheWindow) {
  Timeline timeline;
  std::string error;
  auto plan = FaultPlan::parse("nack@1s..2s,stuck@3s..4s", FaultKinds::bus, &error);
  ASSERT_TRUE(plan) << error;
  auto owned = std::make_unique<Recorder>();
  // Taken before the pointer is moved into the overlay, which then owns the recorder; the
  // reference is good for as long as the overlay lives.
  Recorder& inner = *owned;
  FaultOverlay overlay(std::move(owned), *plan, timeline);

  const struct {
    Picoseconds at;
    BusResponse response;
  } cases[] = {{0, BusResponse::ack},
               {kSecond, BusResponse::nack},
               {2 * kSecond, BusResponse::ack},
               {3500 * kMillisecond, BusResponse::stuck},
               {4 * kSecond, BusResponse::ack}};
  for (const auto& c : cases) {
    timeline.advance_to(c.at);
    // The recorder accumulates over all rows, so each row compares against the counts just before
    // its own transfers.
    const std::size_t writes_before = inner.writes.size();
    const int reads_before = inner.reads;
    EXPECT_EQ(write_bytes(overlay, {0x01, 0x02}), c.response) << "at " << c.at;
    const auto read = read_bytes(overlay, 2);
    EXPECT_EQ(read.response, c.response) << "at " << c.at;
    const bool passed = c.response == BusResponse::ack;
    // Under a fault the model sees nothing and the caller's buffer is left alone.
    EXPECT_EQ(inner.writes.size(), writes_before + (passed ? 1 : 0)) << "at " << c.at;
    EXPECT_EQ(inner.reads, reads_before + (passed ? 1 : 0)) << "at " << c.at;
    EXPECT_EQ(read.bytes, passed ? (Bytes{0x5A, 0x5A}) : (Bytes{0xEE, 0xEE})) << "at " << c.at;
  }
  // The last row, at 4 s, is outside both windows, so its write is the last one the recorder saw.
  EXPECT_EQ(inner.writes.back(), (Bytes{0x01, 0x02})) << "bytes pass through unchanged";
}

// An overlay over a Recorder, with the plan given as text.
class OverlayOn : public ::testing::Test {
protected:
  // Builds a fresh recorder and overlay for a plan that must be valid for FaultKinds::bus, as the
  // plan is dereferenced even after a failed expectation. EXPECT is used because ASSERT needs a
  // function returning void. A second call destroys the earlier overlay with its recorder, so
  // references from the first call end there, while the timeline keeps its time.
  FaultOverlay& make(const char* text, NoiseSeed draws = {7, 11}) {
    std::string error;
    auto plan = FaultPlan::parse(text, FaultKinds::bus, &error);
    EXPECT_TRUE(plan) << error;
    auto owned = std::make_unique<Recorder>();
    inner = owned.get();
    overlay = std::make_unique<FaultOverlay>(std::move(owned), *plan, timeline, draws);
    return *overlay;
  }

  // Declared before the overlay, so it is destroyed after the overlay that was built on it.
  Timeline timeline;
  // Not owned: it points at the recorder inside the current overlay and is replaced by the next
  // make().
  Recorder* inner = nullptr;
  std::unique_ptr<FaultOverlay> overlay;
};

// Byte positions at which `got` differs from `truth`, and the XOR at each.
std::vector<std::pair<std::size_t, std::uint8_t>> differences(const Bytes& truth,
                                                              const Bytes& got) {
  // The loop runs over the length of `truth`, so `got` must be at least as long. For 0x5A against
  // 0x5B the entry holds the XOR 0x01, and its number of set bits is the number of flipped bits.
  std::vector<std::pair<std::size_t, std::uint8_t>> diff;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    if (truth[i] != got[i]) {
      diff.emplace_back(i, static_cast<std::uint8_t>(truth[i] ^ got[i]));
    }
  }
  return diff;
}

// Every read must show exactly one changed byte with exactly one changed bit. The draws come from
// make()'s fixed default seed, so the coverage checked after the loop does not vary from run to
// run.
TEST_F(OverlayOn, CorruptFlipDamagesExactlyOneBitOfEachReadAndLeavesWritesAlone) {
  FaultOverlay& device = make("corrupt:flip");
  const Bytes truth{0x00, 0xFF, 0x5A, 0xC3};
  inner->fill = truth;
  std::set<std::size_t> bytes_hit;
  std::set<std::uint8_t> bits_hit;
  for (int k = 0; k < 200; ++k) {
    const auto read = read_bytes(device, truth.size());
    ASSERT_EQ(read.response, BusResponse::ack);
    const auto diff = differences(truth, read.bytes);
    // Fatal on failure, since the following lines use diff[0].
    ASSERT_EQ(diff.size(), 1u) << "read " << k;
    EXPECT_EQ(std::popcount(diff[0].second), 1) << "read " << k;
    bytes_hit.insert(diff[0].first);
    bits_hit.insert(diff[0].second);
  }
  // The damage moves over the whole read: a fixed byte or bit would be a poor fault.
  EXPECT_EQ(bytes_hit.size(), truth.size());
  // The set holds XOR masks, and a single-bit change has eight possible ones, 0x01 to 0x80.
  EXPECT_EQ(bits_hit.size(), 8u);

  EXPECT_EQ(write_bytes(device, {0x01, 0x84, 0x83}), BusResponse::ack);
  EXPECT_EQ(inner->writes.back(), (Bytes{0x01, 0x84, 0x83}));
}

// One difference per read shows that the replacement is never equal to the true byte. It may still
// happen to differ in a single bit, so the test asks for a wider change in at least one of the 200
// reads, not in each.
TEST_F(OverlayOn, CorruptReplaceChangesExactlyOneByteToAnotherValue) {
  FaultOverlay& device = make("corrupt:replace");
  const Bytes truth{0x12, 0x34};
  inner->fill = truth;
  int several_bits = 0;
  for (int k = 0; k < 200; ++k) {
    const auto read = read_bytes(device, truth.size());
    const auto diff = differences(truth, read.bytes);
    ASSERT_EQ(diff.size(), 1u) << "read " << k;
    several_bits += std::popcount(diff[0].second) > 1 ? 1 : 0;
  }
  EXPECT_GT(several_bits, 0) << "a replacement is a new value, not only single-bit flips";
}

TEST_F(OverlayOn, CorruptionFollowsTheSeedAndOnlyItsWindowAndSparesFailedReads) {
  const auto reads = [this](const char* text, NoiseSeed draws) {
    // A new overlay per run starts the draws from the beginning, which the comparison of two runs
    // with equal seeds depends on.
    FaultOverlay& device = make(text, draws);
    inner->fill = {0x10, 0x20, 0x30};
    std::vector<Bytes> got;
    for (int k = 0; k < 20; ++k) {
      // The fixture's timeline is not rewound between runs. The second run takes place after the
      // first one's two seconds, so equal results also show that the damage does not depend on the
      // absolute time.
      timeline.advance_to(timeline.now() + 100 * kMillisecond);
      got.push_back(read_bytes(device, 3).bytes);
    }
    return got;
  };
  const auto first = reads("corrupt", {1, 2});
  EXPECT_EQ(reads("corrupt", {1, 2}), first);
  EXPECT_NE(reads("corrupt", {3, 2}), first) << "another seed";
  EXPECT_NE(reads("corrupt", {1, 4}), first) << "another salt";

  // Only inside the window.
  Timeline local;
  auto owned = std::make_unique<Recorder>();
  owned->fill = {0x10, 0x20, 0x30};
  std::string error;
  // Built by hand on its own timeline: the four runs above have moved the fixture's clock by 8 s,
  // far past a window of 1 s to 2 s.
  FaultOverlay device(std::move(owned),
                      *FaultPlan::parse("corrupt@1s..2s", FaultKinds::bus, &error), local);
  const struct {
    Picoseconds at;
    bool damaged;
  } cases[] = {
      {kSecond - 1, false}, {kSecond, true}, {2 * kSecond - 1, true}, {2 * kSecond, false}};
  for (const auto& c : cases) {
    local.advance_to(c.at);
    EXPECT_EQ(read_bytes(device, 3).bytes != (Bytes{0x10, 0x20, 0x30}), c.damaged) << c.at;
  }

  // A read the model refuses is passed back as it is, buffer untouched.
  Timeline inside;
  inside.advance_to(kSecond);
  auto refusing = std::make_unique<Recorder>();
  refusing->read_response = BusResponse::nack;
  // The plan is built from a fault directly, without text or window, so it is active at the time
  // set above.
  FaultOverlay refused(std::move(refusing), FaultPlan(Fault::corrupt), inside);
  const auto read = read_bytes(refused, 2);
  EXPECT_EQ(read.response, BusResponse::nack);
  EXPECT_EQ(read.bytes, (Bytes{0xEE, 0xEE}));
}

// The overlay remembers fresh readings by pointer and read length, and under the fault it answers
// from that memory where it has a match. The steps depend on one another: the first two reads fill
// the memory, the window uses it, and the reads after the window renew it.
TEST_F(OverlayOn, StaleAnswersTheReadingFrozenBeforeTheFaultPerRegisterAndLength) {
  FaultOverlay& device = make("stale@1s..2s");
  // The register's content is whatever `fill` holds when it is read; the pointer is a write's
  // first byte.
  const auto read_register_now = [&](std::uint8_t pointer, Bytes content, std::size_t length) {
    // The pointer write has to reach the overlay even under the fault, because it selects which
    // frozen reading applies. The recorder itself ignores the pointer.
    EXPECT_EQ(write_bytes(device, {pointer}), BusResponse::ack);
    inner->fill = std::move(content);
    return read_bytes(device, length);
  };
  EXPECT_EQ(read_register_now(0x01, {0xA1, 0xA2}, 2).bytes, (Bytes{0xA1, 0xA2}));
  EXPECT_EQ(read_register_now(0x02, {0xB1, 0xB2}, 2).bytes, (Bytes{0xB1, 0xB2}));

  timeline.advance_to(kSecond);
  const int reads_before = inner->reads;
  EXPECT_EQ(read_register_now(0x01, {0xC1, 0xC2}, 2).bytes, (Bytes{0xA1, 0xA2}));
  EXPECT_EQ(inner->reads, reads_before + 1) << "the model is still read";
  EXPECT_EQ(read_register_now(0x02, {0xC1, 0xC2}, 2).bytes, (Bytes{0xB1, 0xB2}));
  // Nothing frozen for this register or this length: the model's answer passes.
  EXPECT_EQ(read_register_now(0x03, {0xC1, 0xC2}, 2).bytes, (Bytes{0xC1, 0xC2}));
  // The reading frozen for this register has two bytes, so a three-byte read finds no match. The
  // recorder's two-byte fill wraps round to give the third byte.
  EXPECT_EQ(read_register_now(0x01, {0xC1, 0xC2}, 3).bytes, (Bytes{0xC1, 0xC2, 0xC1}));
  // Reads under the fault do not renew the frozen reading.
  EXPECT_EQ(read_register_now(0x01, {0xD1, 0xD2}, 2).bytes, (Bytes{0xA1, 0xA2}));
  // A read the model refuses stays refused.
  inner->read_response = BusResponse::nack;
  // The pointer still names register 0x01, which has a frozen two-byte reading, so the refusal
  // takes precedence over it.
  EXPECT_EQ(read_bytes(device, 2).response, BusResponse::nack);
  inner->read_response = BusResponse::ack;

  timeline.advance_to(2 * kSecond);
  // The window has ended, so this fresh read passes and also replaces A1 A2 as the remembered
  // reading.
  EXPECT_EQ(read_register_now(0x01, {0xE1, 0xE2}, 2).bytes, (Bytes{0xE1, 0xE2}));
  // A plan switched on later freezes the reading of the last fresh read.
  device.set_plan(FaultPlan(Fault::stale));
  // E1 E2 instead of A1 A2 proves that readings are remembered while no fault is active, so a
  // later plan has something to freeze.
  EXPECT_EQ(read_register_now(0x01, {0xF1, 0xF2}, 2).bytes, (Bytes{0xE1, 0xE2}));
  device.set_plan(FaultPlan());
  EXPECT_EQ(read_register_now(0x01, {0xF1, 0xF2}, 2).bytes, (Bytes{0xF1, 0xF2}));
}

} // namespace
} // namespace tavrel::devices
