// The I2C bus and the converters' ready lines as a user of tavrel-sim sees them in the trace: the
// converters' start-up, reads that return the set input, the time-out of a stuck converter, and a
// bus that cannot open. The bus settings' errors are rows of the command-line table (cli_test.cpp).
#include "run_sim.h"

#include "board/time.h"
#include "support/trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

// Runs tavrel-sim for `duration` with a trace and `settings` (each "KEY=VALUE").
Trace run_traced(const TempDir& dir, const std::string& duration,
                 const std::vector<std::string>& settings) {
  // The trace file has a fixed name, so a second run in the same directory would write to the same
  // path; each test here makes its own TempDir.
  std::vector<std::string> args{"--duration", duration,  "--speed",
                                "max",        "--trace", dir.path("t.jsonl")};
  append_settings(args, settings);
  const SimRun run = run_sim(args);
  // A non-void function cannot use ASSERT, so a failed run is recorded here and the trace is still
  // read. Every test that goes through this helper thereby also checks for exit status 0.
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return Trace::read(dir.path("t.jsonl"));
}

TEST(BusRun, BothConvertersStartUpThenReadsOfChannelOneReturnItsSetCode) {
  TempDir dir;
  const Trace trace = run_traced(dir, "3s", {"adc1.code=0xFB2E"});
  // The writes each converter must get, in bus order. The first byte selects the register: {1,
  // 196, 96} puts 0xC460 in the configuration register, and the lone {0} writes no value, only
  // selecting register 0 for the reads that follow.
  const std::vector<Bytes> start_up{{2, 0, 0}, {3, 128, 0}, {1, 196, 96}, {0}};
  for (int address : {0x49, 0x48}) {
    SCOPED_TRACE(address);
    const auto events = trace.bus(address);
    // More than four events keeps the indexing below in range and leaves at least one read to
    // check, so the second loop cannot pass by being empty.
    ASSERT_GT(events.size(), 4u);
    for (std::size_t i = 0; i < start_up.size(); ++i) {
      EXPECT_EQ(events[i].op, "write");
      EXPECT_EQ(events[i].bytes, start_up[i]);
      EXPECT_TRUE(events[i].ok);
    }
    for (std::size_t i = start_up.size(); i < events.size(); ++i) {
      EXPECT_EQ(events[i].op, "read");
      EXPECT_TRUE(events[i].ok);
    }
  }
  const auto channel_1 = trace.bus(0x49);
  for (std::size_t i = start_up.size(); i < channel_1.size(); ++i) {
    // The high byte comes first on the bus: 0xFB2E is read as 0xFB, then 0x2E.
    EXPECT_EQ(channel_1[i].bytes, Bytes({0xFB, 0x2E}));
  }
}

TEST(BusRun, TasksFirstGetTheBusInRowOrder) {
  TempDir dir;
  const Trace trace = run_traced(dir, "1s", {});
  const std::vector<std::string> rows{
      "loop", "loopAdc1Data", "loopAdc2Data", "loopDisplayData", "loophdc1010", "loopopt3001"};
  // Each task once, in the order of its first transaction; later transactions by the same task add
  // nothing.
  std::vector<std::string> first_users;
  for (const BusEvent& e : trace.bus()) {
    if (std::find(first_users.begin(), first_users.end(), e.task) == first_users.end()) {
      first_users.push_back(e.task);
    }
  }
  ASSERT_GE(first_users.size(), 2u);
  EXPECT_EQ(first_users[0], "loopAdc1Data");
  EXPECT_EQ(first_users[1], "loopAdc2Data");
  std::vector<std::size_t> row_of;
  for (const std::string& task : first_users) {
    row_of.push_back(
        static_cast<std::size_t>(std::find(rows.begin(), rows.end(), task) - rows.begin()));
  }
  // Rows may be missing, as a task need not use the bus within the second: rows 1, 2, 4, 5 pass,
  // while 1, 2, 5, 4 fail.
  EXPECT_TRUE(std::is_sorted(row_of.begin(), row_of.end()));
}

TEST(BusRun, ReadyLinesPulseLowOnlyOnceTheirConverterIsConfigured) {
  TempDir dir;
  const Trace trace = run_traced(dir, "1s", {});
  for (const auto& [pin, address] : {std::pair{32, 0x49}, std::pair{31, 0x48}}) {
    SCOPED_TRACE(pin);
    const auto events = trace.bus(address);
    ASSERT_GE(events.size(), 3u);
    // The third start-up write is the one to the configuration register, so its end is the
    // earliest moment a pulse may follow.
    const Picoseconds configured = events[2].end;
    int falls = 0;
    for (const PinEvent& e : trace.pins()) {
      if (e.pin == pin && e.level == 0) {
        ++falls;
        EXPECT_GT(e.at, configured);
      }
    }
    // Rate code 3, 64 conversions a second, from about 0.59 s to 1 s.
    EXPECT_GE(falls, 20);
  }
}

struct StallCase {
  const char* name;
  std::vector<std::string> settings;
  // Picoseconds of virtual time: 25 ms is 25'000'000'000. The Default case passes no setting, so
  // it pins the simulator's built-in time-out.
  std::int64_t stall_ps;
};

class BusStuckConverter : public ::testing::TestWithParam<StallCase> {};

TEST_P(BusStuckConverter, FailsAtTheTimeOutWhileTheOtherConverterKeepsBeingRead) {
  TempDir dir;
  std::vector<std::string> settings = GetParam().settings;
  settings.push_back("adc2.fault=stuck");
  const Trace trace = run_traced(dir, "2s", settings);
  const auto stuck = trace.bus(0x48);
  // Without this, a run that never addressed the stuck converter would pass the loop below
  // unchecked.
  ASSERT_FALSE(stuck.empty());
  for (const BusEvent& e : stuck) {
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.error, "timeout");
    // Exact equality works because both ends are virtual times, which do not vary with the host's
    // load.
    EXPECT_EQ(e.end - e.start, GetParam().stall_ps);
  }
  int good_reads = 0;
  for (const BusEvent& e : trace.bus(0x49)) {
    EXPECT_TRUE(e.ok);
    good_reads += e.op == "read" ? 1 : 0;
  }
  EXPECT_GT(good_reads, 10);
}

INSTANTIATE_TEST_SUITE_P(
    TimeOuts, BusStuckConverter,
    ::testing::Values(StallCase{"Default", {}, 25'000'000'000},
                      StallCase{"FiveMilliseconds", {"i2c.timeout=5ms"}, 5'000'000'000}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

TEST(BusRun, BusThatCannotOpenFailsEveryTransactionWithoutStoppingTheNode) {
  TempDir dir;
  const Trace trace = run_traced(dir, "1s", {"i2c.open_fault=fail"});
  const auto events = trace.bus();
  // Failed transactions must still appear in the trace; an empty one would prove nothing.
  ASSERT_FALSE(events.empty());
  for (const BusEvent& e : events) {
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.error, "closed");
  }
  // The converters were never configured, so their ready lines never pulsed.
  for (const PinEvent& e : trace.pins()) {
    // Events at level 1 are allowed; a single low level on any traced pin fails the test.
    EXPECT_EQ(e.level, 1);
  }
}

// This calls run_sim directly because run_traced expects exit status 0, and here the run must end
// with 3. The task named is the one that TasksFirstGetTheBusInRowOrder finds first on the bus.
TEST(BusRun, NoHeapForTheFirstBusUsersBuffersHaltsTheProcessorNamingIt) {
  // Six tasks take 6 × (80 + 2048) = 12768 bytes; 32 more cannot hold a task's 80-byte buffers.
  const SimRun run =
      run_sim({"--duration", "1s", "--speed", "max", "--set", "kernel.heap_bytes=12800"});
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_NE(run.err.find("processor halted"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("loopAdc1Data"), std::string::npos) << run.err;
}

} // namespace
} // namespace tavrel::testing
