// Fault plans (their syntax and time windows) and the overlay that applies them to a model.

#include "devices/fault.h"

#include "device_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::devices {
namespace {

using testing::Bytes;
using testing::read_bytes;
using testing::write_bytes;

// A window includes its start and excludes its end: nack@1s..2s is active at 2 s less 1 ps and
// over at 2 s. A fault with no window holds at all the times probed, and a window with nothing
// after the dots stays open.
TEST(DeviceFault, PlansSayWhichFaultIsActiveWhen) {
  const struct {
    const char* text;
    std::vector<std::pair<Picoseconds, Fault>> at;
  } cases[] = {
      {"none", {{0, Fault::none}, {kHour, Fault::none}}},
      {"nack", {{0, Fault::nack}, {kHour, Fault::nack}}},
      {"stuck", {{0, Fault::stuck}}},
      {"quiet", {{0, Fault::quiet}}},
      {"nack@1s..2s",
       {{kSecond - 1, Fault::none},
        {kSecond, Fault::nack},
        {2 * kSecond - 1, Fault::nack},
        {2 * kSecond, Fault::none}}},
      {"stuck@1.5s..", {{1500 * kMillisecond - 1, Fault::none}, {kHour, Fault::stuck}}},
      // Overlapping windows: the first listed wins.
      {"nack@1s..2s,stuck@1500ms..3s",
       {{1500 * kMillisecond, Fault::nack},
        {2500 * kMillisecond, Fault::stuck},
        {3 * kSecond, Fault::none}}},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto plan = FaultPlan::parse(c.text, true, &error);
    // Has to be an ASSERT: it leaves the test when parsing fails, before plan is dereferenced
    // below.
    ASSERT_TRUE(plan) << c.text << ": " << error;
    for (const auto& [t, fault] : c.at) {
      EXPECT_EQ(plan->at(t), fault) << c.text << " at " << t << "ps";
    }
  }
}

// Since a window excludes its end, 1s..1s would cover no time and is refused like a reversed one.
// A trailing comma leaves an empty last entry, reported as ''. "none" is valid only as the whole
// plan, not as an entry in a list.
TEST(DeviceFault, BadPlansAreRejectedWithTheReason) {
  const struct {
    const char* text;
    // Changes the wording as well as the verdict: with false, the list of expected faults no
    // longer offers quiet.
    bool quiet_allowed;
    // Only a part of the full message, looked up with find, so text around it may differ.
    const char* message;
  } cases[] = {
      {"", true, "expected none, nack, stuck or quiet"},
      {"nak", true, "'nak' is not a fault (expected none, nack, stuck or quiet)"},
      {"quiet", false, "'quiet' is not a fault (expected none, nack or stuck)"},
      {"none,nack", true, "'none' is not a fault"},
      {"nack@1s", true, "the time window is FROM..UNTIL"},
      {"nack@2s..1s", true, "the window ends before it starts"},
      {"nack@1s..1s", true, "the window ends before it starts"},
      {"nack@soon..2s", true, "'soon' is not a time"},
      {"nack@1s..2", true, "'2' is not a time"},
      {"nack,", true, "'' is not a fault"},
  };
  for (const auto& c : cases) {
    // The result is inverted compared with parse: a value is the reason for refusal, and an empty
    // optional means the plan was accepted.
    const auto error = FaultPlan::check(c.text, c.quiet_allowed);
    ASSERT_TRUE(error) << c.text << " accepted";
    EXPECT_NE(error->find(c.message), std::string::npos)
        << c.text << "\nerror: " << *error << "\nwanted: " << c.message;
  }
}

// A device that records what reached it and answers every read with 0x5A.
class Recorder final : public I2cDevice {
public:
  BusResponse write(std::span<const std::uint8_t> bytes) override {
    // Copies the bytes, because the span only views the caller's buffer, which may be gone when
    // the test looks at the record.
    writes.emplace_back(bytes.begin(), bytes.end());
    return BusResponse::ack;
  }
  BusResponse read(std::span<std::uint8_t> out) override {
    ++reads;
    for (auto& byte : out) {
      byte = 0x5A;
    }
    return BusResponse::ack;
  }
  std::vector<Bytes> writes;
  int reads = 0;
};

TEST(DeviceFault, OverlayAnswersForTheDeviceOnlyInsideTheWindow) {
  Timeline timeline;
  std::string error;
  auto plan = FaultPlan::parse("nack@1s..2s,stuck@3s..4s", false, &error);
  ASSERT_TRUE(plan) << error;
  auto owned = std::make_unique<Recorder>();
  // Taken before the move below, which leaves owned null. The overlay then owns the recorder, so
  // this reference is good only while the overlay lives.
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
  // The rows share one timeline that is moved on from row to row, so their times must rise.
  for (const auto& c : cases) {
    timeline.advance_to(c.at);
    // Counts are compared with those from just before the row's calls, so each row is judged on
    // its own, whatever earlier rows let through.
    const std::size_t writes_before = inner.writes.size();
    const int reads_before = inner.reads;
    EXPECT_EQ(write_bytes(overlay, {0x01, 0x02}), c.response) << "at " << c.at;
    const auto read = read_bytes(overlay, 2);
    EXPECT_EQ(read.response, c.response) << "at " << c.at;
    const bool passed = c.response == BusResponse::ack;
    // Under a fault the model sees nothing and the caller's buffer is left alone.
    EXPECT_EQ(inner.writes.size(), writes_before + (passed ? 1 : 0)) << "at " << c.at;
    EXPECT_EQ(inner.reads, reads_before + (passed ? 1 : 0)) << "at " << c.at;
    // The recorder fills in 0x5A, so 0xEE can only be what the buffer held before the read.
    EXPECT_EQ(read.bytes, passed ? (Bytes{0x5A, 0x5A}) : (Bytes{0xEE, 0xEE})) << "at " << c.at;
  }
  // back() needs at least one recorded write; the rows at 0, 2 s and 4 s, where the overlay passes
  // calls on, supply three.
  EXPECT_EQ(inner.writes.back(), (Bytes{0x01, 0x02})) << "bytes pass through unchanged";
}

} // namespace
} // namespace tavrel::devices
