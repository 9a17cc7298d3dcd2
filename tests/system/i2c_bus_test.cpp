// The I2C bus and the converters' ready lines as a user of tavrel-sim sees them in the trace: the
// converters' start-up, reads that return the set input, the time-out of a stuck converter, and
// the bus settings' errors.
#include "run_sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

using Bytes = std::vector<int>;

struct Trace {
  std::vector<nlohmann::json> i2c;
  std::vector<nlohmann::json> pins;
};

Trace read_trace(const std::string& path) {
  Trace trace;
  std::istringstream lines(read_file(path));
  std::string line;
  while (std::getline(lines, line)) {
    nlohmann::json event = nlohmann::json::parse(line);
    if (event["ev"] == "i2c") {
      trace.i2c.push_back(std::move(event));
    } else if (event["ev"] == "pin") {
      trace.pins.push_back(std::move(event));
    }
  }
  return trace;
}

std::vector<nlohmann::json> of_address(const Trace& trace, int address) {
  std::vector<nlohmann::json> mine;
  for (const auto& e : trace.i2c) {
    if (e["addr"] == address) {
      mine.push_back(e);
    }
  }
  return mine;
}

// Runs tavrel-sim for `duration` with a trace and `settings` (each "KEY=VALUE").
Trace run_traced(const TempDir& dir, const std::string& duration,
                 const std::vector<std::string>& settings) {
  std::vector<std::string> args{"--duration", duration,  "--speed",
                                "max",        "--trace", dir.path("t.jsonl")};
  for (const std::string& setting : settings) {
    args.push_back("--set");
    args.push_back(setting);
  }
  const SimRun run = run_sim(args);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return read_trace(dir.path("t.jsonl"));
}

TEST(BusRun, BothConvertersStartUpThenReadsOfChannelOneReturnItsSetCode) {
  TempDir dir;
  const Trace trace = run_traced(dir, "3s", {"adc1.code=0xFB2E"});
  const std::vector<Bytes> start_up{{2, 0, 0}, {3, 128, 0}, {1, 196, 96}, {0}};
  for (int address : {0x49, 0x48}) {
    SCOPED_TRACE(address);
    const auto events = of_address(trace, address);
    ASSERT_GT(events.size(), 4u);
    for (std::size_t i = 0; i < start_up.size(); ++i) {
      EXPECT_EQ(events[i]["op"], "write");
      EXPECT_EQ(events[i]["bytes"].get<Bytes>(), start_up[i]);
      EXPECT_EQ(events[i]["ok"], true);
    }
    for (std::size_t i = start_up.size(); i < events.size(); ++i) {
      EXPECT_EQ(events[i]["op"], "read");
      EXPECT_EQ(events[i]["ok"], true);
    }
  }
  const auto channel_1 = of_address(trace, 0x49);
  for (std::size_t i = start_up.size(); i < channel_1.size(); ++i) {
    EXPECT_EQ(channel_1[i]["bytes"].get<Bytes>(), Bytes({0xFB, 0x2E}));
  }
}

TEST(BusRun, TasksFirstGetTheBusInRowOrder) {
  TempDir dir;
  const Trace trace = run_traced(dir, "1s", {});
  const std::vector<std::string> rows{
      "loop", "loopAdc1Data", "loopAdc2Data", "loopDisplayData", "loophdc1010", "loopopt3001"};
  std::vector<std::string> first_users;
  for (const auto& e : trace.i2c) {
    const std::string task = e["task"].get<std::string>();
    if (std::find(first_users.begin(), first_users.end(), task) == first_users.end()) {
      first_users.push_back(task);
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
  EXPECT_TRUE(std::is_sorted(row_of.begin(), row_of.end()));
}

TEST(BusRun, ReadyLinesPulseLowOnlyOnceTheirConverterIsConfigured) {
  TempDir dir;
  const Trace trace = run_traced(dir, "1s", {});
  for (const auto& [pin, address] : {std::pair{32, 0x49}, std::pair{31, 0x48}}) {
    SCOPED_TRACE(pin);
    const auto events = of_address(trace, address);
    ASSERT_GE(events.size(), 3u);
    const auto configured = events[2]["end_ps"].get<std::int64_t>();
    int falls = 0;
    for (const auto& e : trace.pins) {
      if (e["pin"] == pin && e["level"] == 0) {
        ++falls;
        EXPECT_GT(e["t_ps"].get<std::int64_t>(), configured);
      }
    }
    // Rate code 3, 64 conversions a second, from about 0.59 s to 1 s.
    EXPECT_GE(falls, 20);
  }
}

struct StallCase {
  const char* name;
  std::vector<std::string> settings;
  std::int64_t stall_ps;
};

class BusStuckConverter : public ::testing::TestWithParam<StallCase> {};

TEST_P(BusStuckConverter, FailsAtTheTimeOutWhileTheOtherConverterKeepsBeingRead) {
  TempDir dir;
  std::vector<std::string> settings = GetParam().settings;
  settings.push_back("adc2.fault=stuck");
  const Trace trace = run_traced(dir, "2s", settings);
  const auto stuck = of_address(trace, 0x48);
  ASSERT_FALSE(stuck.empty());
  for (const auto& e : stuck) {
    EXPECT_EQ(e["ok"], false);
    EXPECT_EQ(e["error"], "timeout");
    EXPECT_EQ(e["end_ps"].get<std::int64_t>() - e["t_ps"].get<std::int64_t>(), GetParam().stall_ps);
  }
  int good_reads = 0;
  for (const auto& e : of_address(trace, 0x49)) {
    EXPECT_EQ(e["ok"], true);
    good_reads += e["op"] == "read" ? 1 : 0;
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
  ASSERT_FALSE(trace.i2c.empty());
  for (const auto& e : trace.i2c) {
    EXPECT_EQ(e["ok"], false);
    EXPECT_EQ(e["error"], "closed");
  }
  // The converters were never configured, so their ready lines never pulsed.
  for (const auto& e : trace.pins) {
    EXPECT_EQ(e["level"], 1);
  }
}

TEST(BusRun, NoHeapForTheFirstBusUsersBuffersHaltsTheProcessorNamingIt) {
  // Six tasks take 6 × (80 + 2048) = 12768 bytes; 32 more cannot hold a task's 80-byte buffers.
  const SimRun run =
      run_sim({"--duration", "1s", "--speed", "max", "--set", "kernel.heap_bytes=12800"});
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_NE(run.err.find("processor halted"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("loopAdc1Data"), std::string::npos) << run.err;
}

struct BadSetting {
  std::string assignment;
  std::string key;
};

class BusCliRejects : public ::testing::TestWithParam<BadSetting> {};

TEST_P(BusCliRejects, WithOneLineNamingTheKeyAndStatusTwo) {
  const SimRun run = run_sim({"--duration", "1s", "--set", GetParam().assignment});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find(GetParam().key), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Settings, BusCliRejects,
                         ::testing::Values(BadSetting{"i2c.timeout=banana", "i2c.timeout"},
                                           BadSetting{"i2c.timeout=500us", "i2c.timeout"},
                                           BadSetting{"i2c.open_fault=maybe", "i2c.open_fault"}));

} // namespace
} // namespace tavrel::testing
