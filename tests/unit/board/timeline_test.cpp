// Virtual time: exact unit parsing and the event queue's ordering.
#include "board/time.h"
#include "board/timeline.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace tavrel {
namespace {

struct DurationCase {
  const char* text;
  Picoseconds expected;
};

class DurationParse : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationParse, ConvertsExactly) {
  std::string error;
  const auto parsed = parse_duration(GetParam().text, &error);
  ASSERT_TRUE(parsed.has_value()) << error;
  EXPECT_EQ(*parsed, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Units, DurationParse,
                         ::testing::Values(DurationCase{"7ps", 7}, DurationCase{"3ns", 3'000},
                                           DurationCase{"250us", 250'000'000},
                                           DurationCase{"1.5ms", 1'500'000'000},
                                           DurationCase{"10s", 10'000'000'000'000},
                                           DurationCase{"2min", 120 * kSecond},
                                           DurationCase{"1h", 3600 * kSecond},
                                           DurationCase{"0.976562500ms", kTickPeriod},
                                           DurationCase{"0.000000000001s", 1},
                                           // The longest time any option or setting states.
                                           DurationCase{"1000h", kLongestTime},
                                           DurationCase{"3600000000000000000ps", kLongestTime}));

class DurationReject : public ::testing::TestWithParam<const char*> {};

TEST_P(DurationReject, NamesTheText) {
  std::string error;
  EXPECT_FALSE(parse_duration(GetParam(), &error).has_value());
  EXPECT_NE(error.find(GetParam()), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Bad, DurationReject,
                         ::testing::Values("banana", "10", "s", "-1s", "1.2.3s", "0.5ps", "1e3s",
                                           "99999999999999999999h", "10 s", ".s",
                                           // Past the longest time, and past int64 at the last
                                           // digit, in the whole part and in the decimals.
                                           "1000.000000000000001h", "3600000000000000001ps",
                                           "2562h", "9223372036854775807ps",
                                           "9223372036854775808ps", "922337203685477580.8s",
                                           "0.00000000000000000000000001s"));

struct MultipleCase {
  std::int64_t divisor;
  std::int64_t n;
  bool multiple;
};

class Multiples : public ::testing::TestWithParam<MultipleCase> {};

TEST_P(Multiples, AgreeWithArithmetic) {
  EXPECT_EQ(MultipleTest(GetParam().divisor).divides(GetParam().n), GetParam().multiple)
      << GetParam().n << " by " << GetParam().divisor;
}

// The tick (2^2 * 5^12 ps), odd, power-of-two and unit divisors; around multiples, at the top
// of the range, and counts whose low bits alone or odd part alone would pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, Multiples,
    ::testing::Values(MultipleCase{976'562'500, 0, true},
                      MultipleCase{976'562'500, 976'562'500, true},
                      MultipleCase{976'562'500, 3'906'250'000'000, true},
                      MultipleCase{976'562'500, 3'906'250'000'001, false},
                      MultipleCase{976'562'500, 3'906'249'999'999, false},
                      MultipleCase{976'562'500, 244'140'625, false},
                      MultipleCase{976'562'500, 1'953'125'000'000'000'000, true},
                      MultipleCase{976'562'500, 9'223'372'036'000'000'000, false},
                      MultipleCase{976'562'500, 4, false}, MultipleCase{7, 49, true},
                      MultipleCase{7, 50, false}, MultipleCase{7, 9'223'372'036'854'775'807, true},
                      MultipleCase{7, 9'223'372'036'854'775'806, false},
                      MultipleCase{1024, 1'048'576, true}, MultipleCase{1024, 1'048'577, false},
                      MultipleCase{1024, 512, false}, MultipleCase{1, 12'345, true}));

TEST(Timeline, SameTimeEventsRunInSchedulingOrderAndEachAtItsOwnTime) {
  Timeline timeline;
  std::vector<std::string> order;
  timeline.at(20, [&] { order.push_back("b@" + std::to_string(timeline.now())); });
  timeline.at(10, [&] {
    order.push_back("a@" + std::to_string(timeline.now()));
    timeline.at(20, [&] { order.push_back("c@" + std::to_string(timeline.now())); });
  });
  const auto cancelled = timeline.at(15, [&] { order.push_back("never"); });
  EXPECT_TRUE(timeline.cancel(cancelled));
  EXPECT_FALSE(timeline.cancel(cancelled));
  timeline.advance_to(30);
  EXPECT_EQ(order, (std::vector<std::string>{"a@10", "b@20", "c@20"}));
  EXPECT_EQ(timeline.now(), 30);
}

TEST(Timeline, EventsBeyondTheTargetWait) {
  Timeline timeline;
  bool ran = false;
  timeline.at(100, [&] { ran = true; });
  timeline.advance_to(99);
  EXPECT_FALSE(ran);
  EXPECT_EQ(timeline.next_time(), 100);
  timeline.advance_to(100);
  EXPECT_TRUE(ran);
}

// A watch that schedules an event of its own around each event scheduled on its instants, as the
// kernel places its ticks.
struct SchedulingWatch : Timeline::InstantWatch {
  explicit SchedulingWatch(Timeline& timeline, std::vector<std::string>& log)
      : timeline(timeline), log(log) {}
  void before_scheduling(Picoseconds when) override {
    timeline.at(when, [this] { log.push_back("before"); });
  }
  void after_scheduling(Picoseconds when) override {
    timeline.at(when, [this] { log.push_back("after"); });
  }
  Timeline& timeline;
  std::vector<std::string>& log;
};

TEST(TimelineInstantWatch, EventsItSchedulesTakeTheirPlaceAroundTheWatchedOne) {
  Timeline timeline;
  std::vector<std::string> log;
  SchedulingWatch watch(timeline, log);
  timeline.watch_instants(10, &watch);
  // Not on a watched instant: nothing heard.
  timeline.at(15, [&] { log.push_back("off the grid"); });
  // Each of these grows the event slots from inside the scheduling call.
  const auto cancelled = timeline.at(20, [&] { log.push_back("never"); });
  timeline.at(20, [&] { log.push_back("watched"); });
  EXPECT_TRUE(timeline.cancel(cancelled));
  timeline.advance_to(20);
  EXPECT_EQ(log, (std::vector<std::string>{"off the grid", "before", "after", "before", "watched",
                                           "after"}));
}

// A stream that logs its events and arms its next one from each, every `period`, `count` times.
struct LoggingStream : Timeline::Stream {
  LoggingStream(Timeline& timeline, std::vector<std::string>& log, Picoseconds period, int count)
      : timeline(timeline), log(log), period(period), left(count) {
    timeline.add_stream(this);
  }
  ~LoggingStream() { timeline.remove_stream(this); }
  void run_armed() override {
    log.push_back("s@" + std::to_string(timeline.now()));
    if (--left > 0) {
      timeline.arm(this, timeline.now() + period);
    }
  }
  Timeline& timeline;
  std::vector<std::string>& log;
  Picoseconds period;
  int left;
};

TEST(TimelineStream, RunsEachEventWhereAQueuedOneArmedThenWouldRun) {
  Timeline timeline;
  std::vector<std::string> order;
  // Queued before the stream's first event is armed: runs first at 10.
  timeline.at(10, [&] { order.push_back("before@" + std::to_string(timeline.now())); });
  LoggingStream stream(timeline, order, 10, 3);
  timeline.arm(&stream, 10);
  // Queued after: runs after it at 10; one at 20 queued from the stream's first event's time on
  // would run after the stream's second event, armed at 10.
  timeline.at(10, [&] {
    order.push_back("after@" + std::to_string(timeline.now()));
    timeline.at(20, [&] { order.push_back("later@" + std::to_string(timeline.now())); });
  });
  EXPECT_EQ(timeline.next_time(), 10);
  timeline.advance_to(15);
  EXPECT_EQ(order, (std::vector<std::string>{"before@10", "s@10", "after@10"}));
  // Stream events are not queued events: the queue's next is the one at 20, the stream's too.
  EXPECT_EQ(timeline.next_queued_time(), 20);
  EXPECT_EQ(timeline.next_time(), 20);
  timeline.advance_to(100);
  EXPECT_EQ(order, (std::vector<std::string>{"before@10", "s@10", "after@10", "s@20", "later@20",
                                             "s@30"}));
  EXPECT_EQ(timeline.events_run(), 3u);
  EXPECT_FALSE(timeline.next_time().has_value());
}

TEST(TimelineStream, NextTimeSeesAStreamEventTheQueueDoesNotHave) {
  Timeline timeline;
  std::vector<std::string> order;
  LoggingStream stream(timeline, order, 5, 1);
  timeline.at(50, [] {});
  timeline.arm(&stream, 7);
  EXPECT_EQ(timeline.next_time(), 7);
  EXPECT_EQ(timeline.next_queued_time(), 50);
  timeline.advance_to(7);
  EXPECT_EQ(order, std::vector<std::string>{"s@7"});
}

// The same stream, running its next event itself whenever the timeline lets it.
struct RunningOnStream : LoggingStream {
  using LoggingStream::LoggingStream;
  void run_armed() override {
    ++calls;
    for (;;) {
      log.push_back("s@" + std::to_string(timeline.now()));
      if (--left == 0) {
        return;
      }
      const Picoseconds next = timeline.now() + period;
      if (!timeline.run_stream_now(next)) {
        timeline.arm(this, next);
        return;
      }
    }
  }
  int calls = 0;
};

// Both streams every 10 from 10, eight times, among queued events and advances that split the run:
// the order of everything and the times are the same either way, since running on is allowed only
// where the next event would be the stream's anyway.
template <typename StreamType> std::vector<std::string> stream_among_others(int* calls = nullptr) {
  Timeline timeline;
  std::vector<std::string> log;
  SchedulingWatch watch(timeline, log);
  timeline.watch_instants(50, &watch); // heard when anything is placed at 50 or 100
  StreamType stream(timeline, log, 10, 8);
  timeline.arm(&stream, 10);
  timeline.at(25, [&] { log.push_back("q@25"); });
  timeline.at(40, [&] { log.push_back("q@40"); }); // at a stream event's time, queued first
  timeline.advance_to(33);                         // ends between stream events
  log.push_back("advanced to 33");
  timeline.advance_to(200);
  if constexpr (std::is_same_v<StreamType, RunningOnStream>) {
    *calls = stream.calls;
  }
  return log;
}

TEST(TimelineStream, RunningOnChangesNoOrderAndNoTime) {
  const std::vector<std::string> expected{"s@10", "s@20", "q@25",   "s@30", "advanced to 33",
                                          "q@40", "s@40", "before", "s@50", "after",
                                          "s@60", "s@70", "s@80"};
  EXPECT_EQ(stream_among_others<LoggingStream>(), expected);
  int calls = 0;
  EXPECT_EQ(stream_among_others<RunningOnStream>(&calls), expected);
  // Runs broken only by q@25, the advance to 33, q@40 and the watched instant 50.
  EXPECT_EQ(calls, 5);
}

TEST(TimelineStream, RunningOnIsRefusedOutsideAStreamsEvent) {
  Timeline timeline;
  EXPECT_FALSE(timeline.run_stream_now(0));
  EXPECT_FALSE(timeline.run_stream_now(10));
  EXPECT_EQ(timeline.now(), 0);
}

// A stream whose event places its next one before now, by running on or by arming.
struct BackwardStream final : Timeline::Stream {
  BackwardStream(Timeline& on, bool runs_on) : timeline(on), run_on(runs_on) {
    timeline.add_stream(this);
  }
  ~BackwardStream() { timeline.remove_stream(this); }
  void run_armed() override {
    if (run_on) {
      timeline.run_stream_now(timeline.now() - 1);
    } else {
      timeline.arm(this, timeline.now() - 1);
    }
  }
  Timeline& timeline;
  bool run_on;
};

TEST(TimelineDeathTest, AStreamEventBeforeNowStopsTheRun) {
  for (const bool run_on : {true, false}) {
    Timeline timeline;
    BackwardStream stream(timeline, run_on);
    timeline.arm(&stream, 10);
    EXPECT_DEATH(timeline.advance_to(20),
                 run_on ? "tavrel: internal error: a stream's next event is never before now"
                        : "tavrel: internal error: a stream's event is never placed in the past");
  }
}

} // namespace
} // namespace tavrel
