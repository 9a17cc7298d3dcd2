// The board's publish/subscribe signal: delivery order across the three ways to subscribe, no
// subscriber, and subscribing while a publish runs.

#include "board/signal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel {
namespace {

struct Tick {
  int number;
};

// Each heard event as "name:number", in the order heard.
using Log = std::vector<std::string>;

struct Listener {
  Log* log;
  std::string name;
  void hear(const Tick& tick) { log->push_back(name + ":" + std::to_string(tick.number)); }
};

void plain_handler(void* context, const Tick& tick) {
  static_cast<Log*>(context)->push_back("plain:" + std::to_string(tick.number));
}

TEST(EventSignal, DeliversEachEventToEverySubscriberInSubscriptionOrder) {
  Signal<Tick> signal;
  Log log;
  Listener member{&log, "member"};
  const auto callable = [&log](const Tick& tick) {
    log.push_back("callable:" + std::to_string(tick.number));
  };
  Listener second_member{&log, "second"};
  signal.subscribe<&Listener::hear>(member);
  signal.subscribe(callable);
  signal.subscribe(&plain_handler, &log);
  signal.subscribe<&Listener::hear>(second_member);
  EXPECT_EQ(signal.subscribers(), 4u);

  signal.publish(Tick{1});
  signal.publish(Tick{2});
  EXPECT_EQ(log, (Log{"member:1", "callable:1", "plain:1", "second:1", "member:2", "callable:2",
                      "plain:2", "second:2"}));
}

TEST(EventSignal, WithoutSubscribersPublishesToNobody) {
  Signal<Tick> signal;
  EXPECT_FALSE(signal.has_subscribers());
  EXPECT_EQ(signal.subscribers(), 0u);
  signal.publish(Tick{1}); // nothing to call, nothing to fail

  Log log;
  signal.subscribe(&plain_handler, &log);
  EXPECT_TRUE(signal.has_subscribers());
  signal.publish(Tick{2});
  EXPECT_EQ(log, Log{"plain:2"}); // the event before the subscription is not replayed
}

// A subscriber that, at the first event it hears, subscribes a late listener: the late one hears
// from the next event on, whichever place the adding subscriber has.
struct LateCase {
  const char* name;
  int subscribers_before; // ahead of the adding subscriber
  int subscribers_after;  // behind it
};

class EventSignalLateSubscription : public ::testing::TestWithParam<LateCase> {};

TEST_P(EventSignalLateSubscription, HearsFromTheNextEventOn) {
  const LateCase& c = GetParam();
  Signal<Tick> signal;
  Log log;
  std::vector<Listener> others;
  others.reserve(static_cast<std::size_t>(c.subscribers_before + c.subscribers_after));
  Listener late{&log, "late"};
  bool added = false;
  const auto adder = [&](const Tick& tick) {
    log.push_back("adder:" + std::to_string(tick.number));
    if (!added) {
      added = true;
      signal.subscribe<&Listener::hear>(late);
    }
  };
  Log expected_first;
  Log expected_second;
  const auto add_other = [&](int index) {
    others.push_back(Listener{&log, "other" + std::to_string(index)});
    signal.subscribe<&Listener::hear>(others.back());
    expected_first.push_back(others.back().name + ":1");
    expected_second.push_back(others.back().name + ":2");
  };
  int index = 0;
  for (int i = 0; i < c.subscribers_before; ++i) {
    add_other(index++);
  }
  signal.subscribe(adder);
  expected_first.push_back("adder:1");
  expected_second.push_back("adder:2");
  for (int i = 0; i < c.subscribers_after; ++i) {
    add_other(index++);
  }
  expected_second.push_back("late:2");

  signal.publish(Tick{1});
  EXPECT_EQ(log, expected_first);
  log.clear();
  signal.publish(Tick{2});
  EXPECT_EQ(log, expected_second);
}

INSTANTIATE_TEST_SUITE_P(Places, EventSignalLateSubscription,
                         ::testing::Values(LateCase{"alone", 0, 0}, LateCase{"first", 0, 2},
                                           LateCase{"middle", 1, 1}, LateCase{"last", 3, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EventSignalDeathTest, ASealedSignalStillPublishesButTakesNoSubscriber) {
  Signal<Tick> signal;
  Log log;
  signal.subscribe(&plain_handler, &log);
  signal.seal();
  signal.publish(Tick{1});
  EXPECT_EQ(log, Log{"plain:1"});
  EXPECT_DEATH(signal.subscribe(&plain_handler, &log),
               "tavrel: internal error: every subscriber of a node's signal subscribes before the "
               "run starts");
}

} // namespace
} // namespace tavrel
