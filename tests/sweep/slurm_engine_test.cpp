// The Slurm engine end to end against a real Slurm: a single-node cluster (munge, slurmctld,
// slurmd on loopback ports, everything in a temporary directory) started by the fixture and
// stopped after. If it cannot start, the test fails and says why.
#include "sweep/sweep_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace tavrel::testing {
namespace {

using nlohmann::json;

const std::string kScript = std::string(TAVREL_SOURCE_DIR) + "/tests/sweep/slurm-cluster.sh";

class SlurmEngine : public ::testing::Test {
protected:
  void SetUp() override {
    // Spreads test processes over even ports from 20000 to 59998, with the odd port above as the
    // second: pid 12345 gives 44690 and 44691. Pids equal modulo 20000 get the same pair.
    const int base = 20000 + static_cast<int>(::getpid() % 20000) * 2;
    const Ran started = run_program(
        kScript, {"start", cluster_.root(), std::to_string(base), std::to_string(base + 1)});
    ASSERT_EQ(started.exit_status, 0)
        << "the test's Slurm cluster did not start: " << started.out << started.err;
    env_ = {"SLURM_CONF=" + cluster_.path("slurm.conf")};
  }
  // Runs even when the assertion in SetUp fails, so a half-started cluster is told to stop too.
  // The fixture's members are destroyed only after this, so the stop comes before the cluster's
  // directory is removed.
  void TearDown() override { run_program(kScript, {"stop", cluster_.root()}); }

  Ran sweep(std::vector<std::string> args) { return run_sweep(args, {}, env_); }

  TempDir cluster_;
  TempDir dir_;
  std::vector<std::string> env_;
};

TEST_F(SlurmEngine, GivesTheLocalEnginesResultsAndResumesACancelledTask) {
  const std::string campaign = std::string(TAVREL_SOURCE_DIR) + "/campaigns/converter-codes.yaml";
  const std::vector<std::string> common = {"run", campaign, "--sample",
                                           "12",  "--sim",  TAVREL_SIM_PATH};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = common;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const Ran local = sweep(with({"--out", dir_.path("local")}));
  const Ran slurm =
      sweep(with({"--out", dir_.path("slurm"), "--engine", "slurm", "--blocks", "3"}));
  EXPECT_EQ(local.exit_status, 0) << local.err;
  EXPECT_EQ(slurm.exit_status, 0) << slurm.out << slurm.err;
  EXPECT_EQ(comparable_results(dir_.path("local")), comparable_results(dir_.path("slurm")));
  EXPECT_NE(read_file(dir_.path("slurm/slurm/submit.sh")).find("#SBATCH --array=0-2\n"),
            std::string::npos);

  // Detached, one task at a time; the last task is cancelled before it runs.
  const std::string out = dir_.path("cancelled");
  const Ran detached = sweep(
      with({"--out", out, "--engine", "slurm", "--blocks", "3", "--throttle", "1", "--detach"}));
  ASSERT_EQ(detached.exit_status, 0) << detached.err;
  const std::string job = detached.out.substr(14, detached.out.find(':') - 14);
  EXPECT_EQ(run_program("/usr/bin/scancel", {job + "_2"}, {}, env_).exit_status, 0);
  for (int tries = 0; tries < 300; ++tries) {
    const Ran queue = run_program("/usr/bin/squeue", {"-h", "-j", job}, {}, env_);
    if (queue.out.empty()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const Ran collected = sweep({"collect", out});
  EXPECT_EQ(collected.exit_status, 1) << collected.out;
  EXPECT_EQ(json::parse(read_file(out + "/summary.json"))["verdicts"]["lost"], 4);
  const Ran resumed = sweep(with({"--out", out, "--engine", "slurm", "--blocks", "3"}));
  EXPECT_EQ(resumed.exit_status, 0) << resumed.out << resumed.err;
  EXPECT_EQ(comparable_results(dir_.path("local")), comparable_results(out));
}

// Names that reach the batch script mean what they say there: a campaign path with a newline in
// it stays in its comment (nothing runs from it, and every #SBATCH line is still read), and a
// results directory with '%' and '#' in it gets the tasks' logs (a '#' would end the line for
// sbatch, a '%' start a replacement).
TEST_F(SlurmEngine, PathsInTheBatchScriptStayWhatTheyAre) {
  const std::string campaign = dir_.path("x\ntouch INJECTED\ny.yaml");
  write_text(campaign, "scenario: {run: {duration: 1s}}\naxes: {seed: 1..2}\n");
  const std::string out = dir_.path("res%j#1");
  // Run from a directory of the test's own: the tasks run there too.
  const std::string cwd = dir_.path("cwd");
  std::filesystem::create_directories(cwd);
  const Ran ran =
      run_program("/bin/sh",
                  {"-c", "cd \"$0\" && exec \"$@\"", cwd, TAVREL_SWEEP_PATH, "run", campaign,
                   "--out", out, "--sim", TAVREL_SIM_PATH, "--engine", "slurm", "--blocks", "2"},
                  {}, env_);
  EXPECT_EQ(ran.exit_status, 0) << ran.out << ran.err;
  EXPECT_EQ(json::parse(read_file(out + "/summary.json"))["verdicts"]["passed"], 2);
  EXPECT_FALSE(std::filesystem::exists(cwd + "/INJECTED"));
  int logs = 0;
  for (const auto& item : std::filesystem::directory_iterator(out + "/slurm")) {
    logs += item.path().filename().string().starts_with("task-") ? 1 : 0;
  }
  EXPECT_EQ(logs, 2) << "the tasks' logs are not in " << out << "/slurm";
}

} // namespace
} // namespace tavrel::testing
