// The trace is in time order as it is written, so a streaming reader (jq, a pipe) sees time move
// forward: every line's t_ps is at least the one before it, with I2C transfers (stamped with their
// start, ended up to the bus time-out later) among them.
#include "run_sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

struct OrderCase {
  const char* name;
  std::vector<std::string> args;
};

class TraceOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(TraceOrder, LinesAreNonDecreasingInTime) {
  TempDir dir;
  std::vector<std::string> args{"--speed", "max",     "--serial",
                                "none",    "--trace", dir.path("t.jsonl")};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const SimRun run = run_sim(args);
  ASSERT_EQ(run.exit_status, 0) << run.err;

  std::istringstream lines(read_file(dir.path("t.jsonl")));
  std::string line;
  std::int64_t previous = -1;
  int number = 0;
  int transfers = 0;
  while (std::getline(lines, line)) {
    ++number;
    const nlohmann::json event = nlohmann::json::parse(line);
    const auto t = event.at("t_ps").get<std::int64_t>();
    ASSERT_GE(t, previous) << "line " << number << " goes back in time: " << line;
    previous = t;
    transfers += event["ev"] == "i2c" ? 1 : 0;
  }
  // The runs move the bus, so the order is tested where it was at risk.
  EXPECT_GT(transfers, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TraceOrder,
    ::testing::Values(
        OrderCase{"default", {"--duration", "3s"}},
        OrderCase{"fast_forward_off", {"--duration", "2s", "--set", "kernel.fast_forward=off"}},
        // Stuck transfers end at their 25 ms time-out while the other tasks go on.
        OrderCase{"stuck_and_nacked",
                  {"--duration", "4s", "--set", "hdc1010.fault=stuck", "--set",
                   "adc1.fault=stuck@1s..2s", "--set", "opt3001.fault=nack"}},
        OrderCase{"long_timeout",
                  {"--duration", "3s", "--set", "i2c.timeout=1s", "--set",
                   "adc2.fault=stuck@500ms..1500ms"}},
        OrderCase{"fastest_rate", {"--duration", "2s", "--host-write", "0s:sps_samples=7"}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace tavrel::testing
