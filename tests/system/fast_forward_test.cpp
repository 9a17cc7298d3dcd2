// Fast-forward is an optimisation only: every run gives the same serial bytes, the same trace and
// the same run-report figures with kernel.fast_forward=on as with the plain reference (off), over
// the shipped scenarios (rate changes, every rate code, faults of every kind, host writes, a
// detached reader), a few plain command lines and a session on the debug socket. Only the
// wall-clock figures may differ.
#include "system/live_sim.h"
#include "system/run_sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

struct Case {
  std::string name;
  std::vector<std::string> args;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(TAVREL_SOURCE_DIR) + "/scenarios")) {
    if (entry.path().extension() == ".yaml") {
      std::string name = entry.path().stem().string();
      std::replace(name.begin(), name.end(), '-', '_');
      all.push_back({name, {"--scenario", entry.path().string()}});
    }
  }
  std::sort(all.begin(), all.end(), [](const Case& a, const Case& b) { return a.name < b.name; });
  all.push_back({"corrupt_and_stale",
                 {"--duration", "3s", "--set", "adc1.fault=corrupt@1s..2s", "--set",
                  "adc2.fault=stale@1500ms..2500ms", "--set", "opt3001.fault=corrupt:replace"}});
  all.push_back({"host_writes_and_noise",
                 {"--duration", "3s", "--host-write", "1s:sps_samples=6", "--host-write",
                  "2s:sps_samples=1", "--set", "adc1.code=noise:amp=5000", "--seed", "99"}});
  return all;
}

class FastForward : public ::testing::TestWithParam<Case> {};

nlohmann::json figures_without_wall_clock(const std::string& path) {
  nlohmann::json figures = nlohmann::json::parse(read_file(path));
  figures.erase("wall_s");
  figures.erase("speed");
  return figures;
}

TEST_P(FastForward, ChangesNothingButTheWallTime) {
  TempDir dir;
  const auto run = [&](const std::string& mode) {
    std::vector<std::string> args = GetParam().args;
    args.insert(args.end(),
                {"--speed", "max", "--set", "kernel.fast_forward=" + mode, "--trace",
                 dir.path(mode + ".jsonl"), "--serial", "file:" + dir.path(mode + ".serial"),
                 "--stats-json", dir.path(mode + ".json"), "--watch", "50ms", "--watch-out",
                 dir.path(mode + ".csv"), "--vcd", dir.path(mode + ".vcd"), "--vcd-window",
                 "500ms..1500ms"});
    return run_sim(args);
  };
  const SimRun on = run("on");
  const SimRun off = run("off");
  EXPECT_EQ(on.exit_status, off.exit_status) << on.err << off.err;
  EXPECT_EQ(read_file(dir.path("on.serial")), read_file(dir.path("off.serial")));
  EXPECT_EQ(read_file(dir.path("on.jsonl")), read_file(dir.path("off.jsonl")));
  EXPECT_EQ(read_file(dir.path("on.csv")), read_file(dir.path("off.csv")));
  EXPECT_EQ(read_file(dir.path("on.vcd")), read_file(dir.path("off.vcd")));
  EXPECT_EQ(figures_without_wall_clock(dir.path("on.json")),
            figures_without_wall_clock(dir.path("off.json")));
  EXPECT_EQ(tool_lines_of(on.err), tool_lines_of(off.err)); // a scenario's verdict, line for line
}

INSTANTIATE_TEST_SUITE_P(Runs, FastForward, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

// A session on the debug socket, in a paced run: the host is then polled at every tick, where
// fast-forward places the ticks differently from the reference. A client that only asks (time,
// get) changes nothing, so the runs must be the same byte for byte whenever its questions
// arrive. A write through the socket takes effect at the tick that finds it, which the wall
// clock decides; it enters the node by the same path as the timed writes of the cases above.
TEST(FastForwardWithSocket, AnAskingSessionChangesNothingButTheWallTime) {
  TempDir dir;
  const auto run = [&](const std::string& mode) {
    const std::string socket = dir.path(mode + ".sock");
    LiveSim sim({"--duration", "4s", "--speed", "2", "--set", "kernel.fast_forward=" + mode,
                 "--trace", dir.path(mode + ".jsonl"), "--serial",
                 "file:" + dir.path(mode + ".serial"), "--stats-json", dir.path(mode + ".json"),
                 "--host-socket", socket},
                dir);
    {
      HostClient host(socket, sim);
      EXPECT_TRUE(host.connected());
      for (int i = 0; i < 10 && host.connected(); ++i) {
        EXPECT_EQ(host.ask("get sps_samples"), "ok sps_samples = 3");
        EXPECT_GT(host.virtual_time(), 0);
      }
    }
    return sim.finish();
  };
  const SimRun on = run("on");
  const SimRun off = run("off");
  ASSERT_EQ(on.exit_status, 0) << on.err;
  ASSERT_EQ(off.exit_status, 0) << off.err;
  EXPECT_FALSE(read_file(dir.path("on.serial")).empty());
  EXPECT_EQ(read_file(dir.path("on.serial")), read_file(dir.path("off.serial")));
  EXPECT_EQ(read_file(dir.path("on.jsonl")), read_file(dir.path("off.jsonl")));
  EXPECT_EQ(figures_without_wall_clock(dir.path("on.json")),
            figures_without_wall_clock(dir.path("off.json")));
}

} // namespace
} // namespace tavrel::testing
