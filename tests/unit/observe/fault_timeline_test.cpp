// The fault windows a run's pictures shade come from what the node took: the plan it was built
// with, and each change it accepted from the change's time on. A refused change leaves no trace.
#include "observe/run_picture_data.h"
#include "support/node_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

using sim::FaultTimeline;
using sim::FaultWindow;

std::string text(const std::vector<FaultWindow>& windows) {
  std::string out;
  for (const FaultWindow& w : windows) {
    out += w.device + " " + w.fault + " " + std::to_string(w.from) + ".." +
           std::to_string(w.until) + "\n";
  }
  return out;
}

// Changes are made the way a scenario's step makes them: an event on the timeline at its time.
TEST(FaultTimeline, TheBuiltPlanAndEachChangeTheNodeTookFromItsTime) {
  NodeFixture fixture({"adc1.fault=nack@1s..3s", "hdc1010.fault=stuck"}, {.devices = true});
  node::Node& node = fixture.node();
  FaultTimeline timeline(node);
  std::string error;
  Board& board = fixture.board();
  board.timeline().at(2 * kSecond, [&] {
    // From 2 s adc1 is quiet from 4 s: the nack window is cut at 2 s.
    EXPECT_TRUE(node.change_setting("adc1.fault", "quiet@4s..5s", &error)) << error;
    // Not a fault setting: no window.
    EXPECT_TRUE(node.change_setting("adc1.code", "0x1234", &error)) << error;
    // Refused by the node: nothing changes.
    EXPECT_FALSE(node.change_setting("adc2.fault", "no-such-fault", &error));
  });
  board.timeline().at(6 * kSecond, [&] {
    EXPECT_TRUE(node.change_setting("hdc1010.fault", "none", &error)) << error;
  });
  board.timeline().advance_to(7 * kSecond);
  // By device in the settings' order (adc1 before hdc1010), then in time order.
  EXPECT_EQ(text(timeline.windows(10 * kSecond)), text({{"adc1", "nack", 1 * kSecond, 2 * kSecond},
                                                        {"adc1", "quiet", 4 * kSecond, 5 * kSecond},
                                                        {"hdc1010", "stuck", 0, 6 * kSecond}}));
}

TEST(FaultTimeline, AWindowIsCutAtTheRunsEnd) {
  NodeFixture fixture({"opt3001.fault=nack@1s..8s"}, {.devices = true});
  FaultTimeline timeline(fixture.node());
  EXPECT_EQ(text(timeline.windows(3 * kSecond)),
            text({{"opt3001", "nack", 1 * kSecond, 3 * kSecond}}));
}

} // namespace
} // namespace tavrel::testing
