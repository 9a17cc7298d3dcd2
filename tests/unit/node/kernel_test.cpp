// The kernel stand-in's scheduling rules, observed through tasks that log what they do.
#include "board/board.h"
#include "node/node.h"
#include "platform/kernel/kernel.h"
#include "platform/runtime.h"
#include "support/settings.h"
#include "support/task_bodies.h"
#include "support/timing.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace tavrel {
namespace {

using kernel::Kernel;
using kernel::Task;

class KernelTest : public ::testing::Test {
protected:
  // Fewer, longer passes keep second-long scenarios quick; the rules do not depend on the length.
  KernelTest()
      : settings_(testing::settings_of({"cpu.pass_cost=20us"})), board_(settings_),
        kernel_(board_, Kernel::kDefaultHeapBytes), tasks_(kernel_) {}

  // A task that runs `pass` for ever, closing each pass as the launcher does.
  Task* add_task(const std::string& name, std::function<void()> pass) {
    return tasks_.add(name, std::move(pass));
  }

  void run_for(Picoseconds duration) {
    board_.end_at(board_.now() + duration);
    kernel_.run();
  }

  void log(const std::string& entry) { log_.push_back(entry); }

  Settings settings_;
  Board board_;
  Kernel kernel_;
  testing::TaskBodies tasks_;
  std::vector<std::string> log_;
};

TEST_F(KernelTest, TasksFirstRunInCreationOrderEachUpToItsFirstBlockOrYield) {
  const std::vector<std::string> names{
      "loop", "loopAdc1Data", "loopAdc2Data", "loopDisplayData", "loophdc1010", "loopopt3001"};
  for (const std::string& name : names) {
    add_task(name, [this, name, first = true]() mutable {
      if (first) {
        first = false;
        log(name + " start");
        if (name == "loopAdc1Data" || name == "loophdc1010") {
          kernel_.sleep(300); // blocks inside its first turn
        }
        log(name + " end");
      }
    });
  }
  run_for(1 * kMillisecond);
  const std::vector<std::string> expected{"loop start",          "loop end",
                                          "loopAdc1Data start",  "loopAdc2Data start",
                                          "loopAdc2Data end",    "loopDisplayData start",
                                          "loopDisplayData end", "loophdc1010 start",
                                          "loopopt3001 start",   "loopopt3001 end"};
  EXPECT_EQ(log_, expected);
}

TEST_F(KernelTest, EqualPrioritiesTakeTurnsRoundRobinWithoutPreemption) {
  for (const char* name : {"a", "b", "c"}) {
    add_task(name, [this, name] {
      log(name);
      // A long pass: many ticks go by, yet nobody else runs until it yields.
      board_.spend(5 * kTickPeriod);
      log(name);
    });
  }
  run_for(60 * kTickPeriod);
  ASSERT_GE(log_.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(log_[i], std::string(1, "abc"[(i / 2) % 3])) << "entry " << i;
  }
}

TEST_F(KernelTest, WokenTaskJoinsTheBackAndWaitsForTheRunnerToYield) {
  bool sleeper_slept = false;
  add_task("runner", [this] {
    log("runner");
    board_.spend(2 * kTickPeriod); // the sleeper's tick comes and goes during this pass
    log("runner done");
  });
  add_task("poller", [this] { log("poller"); });
  add_task("sleeper", [this, &sleeper_slept] {
    if (!sleeper_slept) {
      sleeper_slept = true;
      kernel_.sleep(1);
      log("sleeper woke");
    }
  });
  run_for(10 * kTickPeriod);
  // runner, poller, sleeper (sleeps); runner's long pass sees the tick wake the sleeper, which
  // joins the queue behind the poller; the runner yields behind both.
  const std::vector<std::string> expected{"runner",      "runner done", "poller",      "runner",
                                          "runner done", "poller",      "sleeper woke"};
  ASSERT_GE(log_.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(log_.begin(), log_.begin() + expected.size()), expected);
}

TEST_F(KernelTest, SleepZeroYieldsWithoutSleeping) {
  Picoseconds before = 0;
  Picoseconds after = 0;
  add_task("yielder", [&] {
    if (log_.empty()) {
      log("yielder before");
      before = board_.now();
      kernel_.sleep(0);
      after = board_.now();
      log("yielder after");
    }
  });
  add_task("other", [this] {
    if (log_.size() == 1) {
      log("other");
    }
  });
  run_for(1 * kMillisecond);
  ASSERT_GE(log_.size(), 3u);
  EXPECT_EQ(log_[0], "yielder before");
  EXPECT_EQ(log_[1], "other");
  EXPECT_EQ(log_[2], "yielder after");
  // Only the other task's pass went by, not a tick.
  EXPECT_EQ(after - before, board_.cost().pass);
}

// delay(1000) ends at the 1000th tick after the call: more than 999 and at most 1000 tick periods
// (975.5859375 ms to 976.5625 ms), plus the wait for the task's turn.
class SleepLengthTest : public KernelTest, public ::testing::WithParamInterface<Picoseconds> {};

TEST_P(SleepLengthTest, ThousandTicksEndWithinOneTickPeriodOfNominal) {
  const Picoseconds phase = GetParam(); // where in a tick period the call comes
  Picoseconds called = -1;
  Picoseconds resumed = -1;
  add_task("sleeper", [&] {
    if (called < 0) {
      board_.spend(3 * kTickPeriod + phase - board_.now());
      called = board_.now();
      kernel_.sleep(1000);
      resumed = board_.now();
    }
  });
  add_task("poller", [] {});
  run_for(2 * kSecond);
  ASSERT_GE(resumed, 0);
  const Picoseconds turn_wait_limit = 2 * board_.cost().pass;
  EXPECT_GT(resumed - called, testing::min_delay(1000));
  EXPECT_LE(resumed - called, testing::max_delay(1000) + turn_wait_limit);
  EXPECT_GE(resumed - called, 975'585'937'500);
  EXPECT_LE(resumed - called, 976'562'500'000 + turn_wait_limit);
}

INSTANTIATE_TEST_SUITE_P(PhasesWithinATick, SleepLengthTest,
                         ::testing::Values(Picoseconds{1}, kTickPeriod / 2, kTickPeriod - 1));

TEST_F(KernelTest, IdleTaskNeverRunsWhileTwoTasksPoll) {
  add_task("loop", [] {});
  add_task("sleepy", [this] { kernel_.sleep(300); });
  add_task("loopDisplayData", [] {});
  run_for(2 * kSecond);
  EXPECT_EQ(kernel_.idle_entries(), 0u);
}

TEST_F(KernelTest, IdleTaskRunsWhenEveryTaskSleeps) {
  add_task("sleepy", [this] { kernel_.sleep(300); });
  run_for(2 * kSecond);
  EXPECT_GT(kernel_.idle_entries(), 0u);
}

TEST(KernelHeap, CreationThatDoesNotFitFailsAndAllocatesNothing) {
  const Settings settings = testing::settings_of();
  Board board(settings);
  // Each task costs an 80-byte record and its 2048-byte stack: two fit in 6000 bytes, three do not.
  Kernel kernel(board, 6000);
  std::string error;
  auto entry = [](std::uintptr_t, std::uintptr_t) {};
  ASSERT_NE(kernel.create_task("first", 2, entry, 0, 0, 2048, &error), nullptr);
  ASSERT_NE(kernel.create_task("second", 2, entry, 0, 0, 2048, &error), nullptr);
  EXPECT_EQ(kernel.heap_used(), 2u * (80 + 2048));
  EXPECT_EQ(kernel.create_task("third", 2, entry, 0, 0, 2048, &error), nullptr);
  EXPECT_NE(error.find("'third'"), std::string::npos) << error;
  EXPECT_EQ(kernel.heap_used(), 2u * (80 + 2048));
  EXPECT_EQ(kernel.tasks().size(), 2u);
  // Driver allocations come from the same heap.
  EXPECT_TRUE(kernel.allocate(6000 - 2 * (80 + 2048)));
  EXPECT_FALSE(kernel.allocate(1));
}

} // namespace
} // namespace tavrel

namespace tavrel {
namespace {

// A small node of pollers and sleepers whose every observable step is logged with its time.
std::vector<std::string> run_mixed_node(bool fast_forward, std::uint64_t* rounds_skipped,
                                        std::vector<std::uint64_t>* passes) {
  const Settings settings = testing::settings_of();
  Board board(settings);
  kernel::Kernel kernel(board, kernel::Kernel::kDefaultHeapBytes);
  kernel.set_fast_forward(fast_forward);
  std::vector<std::string> log;
  int flag = 0;
  testing::TaskBodies tasks(kernel);
  const auto add = [&](const std::string& name, std::function<void()> pass) {
    tasks.add(name, std::move(pass));
  };
  add("poller", [] {});
  add("sleeper", [&] {
    log.push_back("sleeper " + std::to_string(board.now()));
    kernel.sleep(7);
  });
  add("watcher", [&] {
    if (flag == 1) {
      flag = 2;
      log.push_back("watcher saw " + std::to_string(board.now()));
    }
  });
  // An "interrupt" at irregular times, as a converter's ready line would raise.
  for (Picoseconds t = 333 * kMicrosecond; t < 50 * kMillisecond; t += 1'234'567'891) {
    board.timeline().at(t, [&] { flag = 1; });
  }
  // Events more often than a round that tasks cannot see (bytes leaving an unwatched wire), one
  // in 97 of which raises the flag through an interrupt, noted as such.
  for (Picoseconds t = 5 * kMicrosecond, k = 0; t < 50 * kMillisecond; t += 13'000'017, ++k) {
    board.timeline().at(t, [&board, &flag, k] {
      board.timeline().declare_inert();
      if (k % 97 == 96) {
        board.note_task_visible_change();
        flag = 1;
      }
    });
  }
  board.end_at(50 * kMillisecond);
  kernel.run();
  *rounds_skipped = kernel.rounds_skipped();
  for (const auto& task : kernel.tasks()) {
    passes->push_back(task->passes);
  }
  log.push_back("end " + std::to_string(board.now()));
  return log;
}

// A sleeper and a waiter become ready at the same tick instant, the sleeper by the tick and the
// waiter by an event: which of them runs first shows where the tick ran among the events of its
// instant. The event is scheduled either once the tick before has come and before the sleeper
// sleeps (the tick runs first) or after the sleeper sleeps but well before the instant (the event
// runs first), with polling tasks around them.
std::vector<std::string> run_ticks_and_instant_events(bool fast_forward) {
  const Settings settings = testing::settings_of();
  Board board(settings);
  kernel::Kernel kernel(board, kernel::Kernel::kDefaultHeapBytes);
  kernel.set_fast_forward(fast_forward);
  std::vector<std::string> log;
  testing::TaskBodies tasks(kernel);
  kernel::Task* waiter = nullptr;
  const auto wake_waiter_at = [&](std::uint64_t tick) {
    board.timeline().at(static_cast<Picoseconds>(tick) * kTickPeriod, [&, tick] {
      log.push_back("event at tick " + std::to_string(tick));
      kernel.wake(waiter);
    });
  };
  tasks.add("poller", [] {});
  tasks.add("sleeper", [&, turn = 0]() mutable {
    const std::uint64_t now = kernel.ticks();
    log.push_back("sleeper at tick " + std::to_string(now) + " " + std::to_string(board.now()));
    if (++turn % 2 == 0) {
      wake_waiter_at(now + 1);
      kernel.sleep(1);
    } else {
      board.timeline().after(100 * kMicrosecond, [&, now] { wake_waiter_at(now + 3); });
      kernel.sleep(3);
    }
  });
  waiter = tasks.add("waiter", [&] {
    log.push_back("waiter " + std::to_string(board.now()));
    kernel.block("wait");
  });
  tasks.add("another poller", [] {});
  board.end_at(60 * kTickPeriod);
  kernel.run();
  log.push_back("ticks " + std::to_string(kernel.ticks()));
  return log;
}

TEST(KernelFastForward, TickEventsOnlyWhereNeededKeepTheirPlaceAmongEventsAtTheirInstant) {
  const auto with = run_ticks_and_instant_events(true);
  const auto without = run_ticks_and_instant_events(false);
  EXPECT_EQ(with, without);
  EXPECT_EQ(without.back(), "ticks 60");
}

TEST(KernelFastForward, SkippingQuietRoundsChangesNothingObservable) {
  std::uint64_t skipped_with = 0;
  std::uint64_t skipped_without = 0;
  std::vector<std::uint64_t> passes_with;
  std::vector<std::uint64_t> passes_without;
  const auto with = run_mixed_node(true, &skipped_with, &passes_with);
  const auto without = run_mixed_node(false, &skipped_without, &passes_without);
  EXPECT_EQ(with, without);
  EXPECT_EQ(passes_with, passes_without);
  // Rounds go on being skipped across the events tasks cannot see: most of the poller's passes.
  EXPECT_GT(skipped_with, passes_with[0] / 2);
  EXPECT_EQ(skipped_without, 0u);
}

} // namespace
} // namespace tavrel

namespace tavrel {
namespace {

// Memory the tasks below read without any platform call, watched by the kernel as it watches the
// sketch's data.
struct Shared {
  std::uint32_t flag = 0;
  std::uint32_t count = 0;
};

// Who changes the watched memory without telling anyone.
enum class SilentWriter {
  inert_event, // an event declared inert stores the flag (a debugger's write, stopped in an event)
  task_pass,   // a task stores a count in every pass and calls nothing
};

struct SilentRun {
  std::vector<std::string> log;
  RunEnd end = RunEnd::running;
  std::string detail;
  std::uint64_t rounds_skipped = 0;
};

SilentRun run_with_silent_writer(kernel::Kernel::FastForward mode, SilentWriter writer) {
  const Settings settings = testing::settings_of();
  Board board(settings);
  kernel::Kernel kernel(board, kernel::Kernel::kDefaultHeapBytes);
  kernel.set_fast_forward(mode);
  Shared shared;
  kernel.task_memory().add_region(&shared, sizeof shared, "test_memory");
  SilentRun run;
  testing::TaskBodies tasks(kernel);
  tasks.add("poller", [] {});
  tasks.add("watcher", [&] {
    if (shared.flag == 1) {
      shared.flag = 2;
      run.log.push_back("watcher saw the flag at " + std::to_string(board.now()));
      kernel.sleep(1); // its store is made in a pass that calls the kernel, as the firmware's are
    }
  });
  tasks.add("sleeper", [&] {
    run.log.push_back("sleeper at " + std::to_string(board.now()) + " count " +
                      std::to_string(shared.count));
    kernel.sleep(5);
  });
  if (writer == SilentWriter::task_pass) {
    tasks.add("counter", [&] { ++shared.count; });
  }
  if (writer == SilentWriter::inert_event) {
    for (Picoseconds t = 3'333'333'333; t < 40 * kMillisecond; t += 7'654'321'987) {
      board.timeline().at(t, [&] {
        board.timeline().declare_inert();
        shared.flag = 1;
      });
    }
  }
  board.end_at(40 * kMillisecond);
  kernel.run();
  run.end = board.end_reason();
  run.detail = board.end_detail();
  run.rounds_skipped = kernel.rounds_skipped();
  return run;
}

class KernelWatchedMemory : public ::testing::TestWithParam<SilentWriter> {};

// What a polling task reads is compared, not trusted to be announced: a store nobody announced is
// seen by the next pass, as without fast-forward.
TEST_P(KernelWatchedMemory, AnUnannouncedStoreIsSeenAsWithoutFastForward) {
  const SilentRun on = run_with_silent_writer(kernel::Kernel::FastForward::on, GetParam());
  const SilentRun off = run_with_silent_writer(kernel::Kernel::FastForward::off, GetParam());
  EXPECT_EQ(on.log, off.log);
  EXPECT_EQ(on.end, RunEnd::duration);
  EXPECT_GT(off.log.size(), 5u);
  EXPECT_EQ(off.rounds_skipped, 0u);
  if (GetParam() == SilentWriter::inert_event) {
    // Between the writes the tasks only poll: fast-forward must still have skipped.
    EXPECT_GT(on.rounds_skipped, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, KernelWatchedMemory,
                         ::testing::Values(SilentWriter::inert_event, SilentWriter::task_pass),
                         [](const ::testing::TestParamInfo<SilentWriter>& info) {
                           return info.param == SilentWriter::inert_event ? "InertEvent"
                                                                          : "TaskPass";
                         });

// verify checks that every change is announced: the first unannounced store during a skip ends
// the run there, naming the time and the word. A task's own stores are judged at its pass's end
// and are never a skip's business.
TEST(KernelFastForwardVerify, AnUnannouncedStoreDuringASkipEndsTheRunNamingTheWord) {
  const SilentRun verify =
      run_with_silent_writer(kernel::Kernel::FastForward::verify, SilentWriter::inert_event);
  EXPECT_EQ(verify.end, RunEnd::fast_forward_unsound);
  // The first write, at 3,333,333,333 ps, is made while the tasks' rounds are skipped: the
  // report's window is the one skipped pass (4 us, the default pass cost) it fell in.
  std::smatch window;
  ASSERT_TRUE(std::regex_search(verify.detail, window,
                                std::regex(R"(between 0\.(\d{9})s and 0\.(\d{9})s)")))
      << verify.detail;
  const long long from_ns = std::stoll(window[1].str());
  const long long until_ns = std::stoll(window[2].str());
  EXPECT_LE(from_ns, 3'333'333);
  EXPECT_GE(until_ns, 3'333'334);
  EXPECT_EQ(until_ns - from_ns, 4'000) << verify.detail;
  EXPECT_NE(verify.detail.find("test_memory+0x0"), std::string::npos) << verify.detail;
  EXPECT_NE(verify.detail.find("changed from 0x00000000 to 0x00000001"), std::string::npos)
      << verify.detail;

  const SilentRun counting =
      run_with_silent_writer(kernel::Kernel::FastForward::verify, SilentWriter::task_pass);
  EXPECT_EQ(counting.end, RunEnd::duration) << counting.detail;
}

TEST(KernelDeathTest, AnEmptyReadyQueueHasNoFrontToReadOrTake) {
  kernel::TaskQueue queue;
  const char* const message =
      "tavrel: internal error: a task is taken only from a ready queue that holds one";
  EXPECT_DEATH(static_cast<void>(queue.front()), message);
  EXPECT_DEATH(queue.pop_front(), message);
  // Emptied again: the ring has room, but nothing in it.
  Task task;
  queue.push_back(&task);
  EXPECT_EQ(queue.front(), &task);
  queue.pop_front();
  EXPECT_DEATH(static_cast<void>(queue.front()), message);
  EXPECT_DEATH(queue.pop_front(), message);
}

} // namespace
} // namespace tavrel
