// The trace's ordering: an event written late (an I2C transfer's, stamped with its start) comes
// out in time order among the lines written meanwhile; equal times keep their write order.
#include "board/trace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace tavrel {
namespace {

class TraceOrderTest : public ::testing::Test {
protected:
  void SetUp() override { trace_.attach(&out_); }

  // Each line's "ev", in the order the lines came out.
  std::vector<std::string> written() const {
    std::vector<std::string> events;
    std::istringstream lines(out_.str());
    std::string line;
    while (std::getline(lines, line)) {
      events.push_back(nlohmann::json::parse(line)["ev"].get<std::string>());
    }
    return events;
  }

  std::ostringstream out_;
  TraceWriter trace_;
};

TEST_F(TraceOrderTest, ALateEventTakesItsPlaceAmongLinesWrittenMeanwhile) {
  trace_.write(5, "before");
  trace_.hold(10);
  trace_.write(10, "same_time_first"); // written before the late event: stays before it
  trace_.write(12, "during");
  trace_.write(15, "later");
  EXPECT_EQ(written(), (std::vector<std::string>{"before", "same_time_first"}));
  trace_.write(10, "late");
  trace_.release(10);
  trace_.write(16, "after");
  EXPECT_EQ(written(), (std::vector<std::string>{"before", "same_time_first", "late", "during",
                                                 "later", "after"}));
}

TEST_F(TraceOrderTest, TheEarliestOfSeveralHoldsDecides) {
  trace_.hold(10);
  trace_.hold(20);
  trace_.write(25, "c");
  trace_.write(20, "b");
  trace_.release(20);
  EXPECT_TRUE(written().empty());
  trace_.write(10, "a");
  trace_.release(10);
  EXPECT_EQ(written(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(TraceOrderTest, FlushWritesWhatIsHeldBack) {
  trace_.hold(10);
  trace_.write(30, "kept");
  trace_.flush();
  EXPECT_EQ(written(), (std::vector<std::string>{"kept"}));
}

} // namespace
} // namespace tavrel
