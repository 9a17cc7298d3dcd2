// The local engine end to end, through the real tavrel-sweep and tavrel-sim binaries: results that
// do not depend on the number of workers or the order, reproducers that replay a failure as
// printed, resume, and the campaign's own faults (a killed worker, a run over its time limit,
// Ctrl-C), none of which ever counts as passed.
#include "sweep/sweep_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sixteen short runs, a quarter of which fail one expectation: the seed has no say in the
// reports, the rate code does. A report needs a fresh conversion of each converter, and code 0
// is 8 conversions a second (code 3 is 64), fewer than the 10 reports a second asked for.
const std::string kCampaign = "scenario:\n"
                              "  run: {duration: 2s}\n"
                              "  expect:\n"
                              "    - {reports: 1s..2s, at_least: 10}\n"
                              "    - {figure: ledger_balanced, equals: 1}\n"
                              "axes:\n"
                              "  rate_code: [0, 3, 5, 7]\n"
                              "  seed: 1..4\n";

class LocalEngine : public ::testing::Test {
protected:
  void SetUp() override {
    campaign_ = dir_.path("c.yaml");
    write_text(campaign_, kCampaign);
  }
  Ran run(const std::string& out, std::vector<std::string> more = {},
          const std::function<void(int)>& while_running = {}) {
    std::vector<std::string> args = {"run", campaign_, "--out", out, "--sim", TAVREL_SIM_PATH};
    args.insert(args.end(), more.begin(), more.end());
    return run_sweep(args, while_running);
  }
  TempDir dir_;
  std::string campaign_;
};

TEST_F(LocalEngine, SameResultsWithOneOrTwoWorkersAndInAnotherOrder) {
  const Ran one = run(dir_.path("one"), {"--jobs", "1"});
  const Ran two = run(dir_.path("two"), {"--jobs", "2"});
  // Another order: the second half first, each a shard, then merged.
  const Ran second_half = run(dir_.path("shards"), {"--shard", "1/2", "--jobs", "2"});
  const Ran first_half = run(dir_.path("shards"), {"--shard", "0/2", "--jobs", "1"});
  const Ran merged = run_sweep({"collect", dir_.path("shards")});
  EXPECT_EQ(one.exit_status, 1) << one.err;
  EXPECT_EQ(two.exit_status, 1) << two.err;
  EXPECT_EQ(merged.exit_status, 1) << merged.err;
  EXPECT_EQ(second_half.exit_status, 0) << second_half.out << second_half.err;
  EXPECT_EQ(first_half.exit_status, 1);
  const auto reference = comparable_results(dir_.path("one"));
  ASSERT_EQ(reference.size(), 16u);
  EXPECT_EQ(reference, comparable_results(dir_.path("two")));
  EXPECT_EQ(reference, comparable_results(dir_.path("shards")));

  std::map<std::string, int> verdicts;
  for (const auto& [id, result] : reference) {
    ++verdicts[result["verdict"].get<std::string>()];
    const bool slow = result["params"]["rate_code"] == "0";
    EXPECT_EQ(result["verdict"], slow ? "failed" : "passed") << id;
    EXPECT_EQ(result["exit_status"], slow ? 1 : 0);
    EXPECT_EQ(result["virtual_s"], 2.0);
    EXPECT_TRUE(result["report"]["channels"]["adc1"].contains("made"));
  }
  EXPECT_EQ(verdicts["failed"], 4);
  const json summary = json::parse(read_file(dir_.path("one/summary.json")));
  EXPECT_EQ(summary["runs"], 16);
  EXPECT_EQ(summary["passed"], false);
  EXPECT_EQ(summary["verdicts"], json::parse(R"({"passed":12,"failed":4,"timeout":0,"error":0,
                                                  "lost":0})"));
  EXPECT_EQ(summary["failed"].size(), 4u);
  // The table: runs by verdict, and each failure with its reproducer.
  EXPECT_NE(one.out.find("  passed         12\n  failed          4\n"), std::string::npos)
      << one.out;
  EXPECT_NE(one.out.find("reproduce: "), std::string::npos);
  const std::string junit = read_file(dir_.path("one/junit.xml"));
  EXPECT_NE(junit.find("tests=\"16\" failures=\"4\" errors=\"0\""), std::string::npos) << junit;
  EXPECT_NE(junit.find("expected reports ending in 1s..2s at least 10; 8 reports"),
            std::string::npos)
      << junit;
}

// The lines of `text` with every `out/` taken out, as the engine writes a run's log.
std::vector<std::string> log_lines(const std::string& text, const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string line = text.substr(start, end - start);
    for (std::size_t at = line.find(out + "/"); at != std::string::npos;
         at = line.find(out + "/")) {
      line.erase(at, out.size() + 1);
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A run page without what depends on the wall clock (the run's wall time) or on where it was
// written (its command line names its path).
std::string comparable_page(std::string page) {
  for (const std::string marker : {"data-figure=\"wall_s\">", "--report "}) {
    const std::size_t at = page.find(marker);
    if (at != std::string::npos) {
      page.erase(at + marker.size(), page.find('<', at) - at - marker.size());
    }
  }
  return page;
}

// Workers run many runs one after another in one process. Each run's result (exit status,
// report, log, failures, run page) is what the same run gives in a process of its own, whatever
// ran before it: runs that passed, failed (and were run again for their page), halted in the
// firmware's main or in a task, at every rate code. The halts come after runs that passed in the
// same workers; the runs after them have workers of their own.
TEST_F(LocalEngine, RunsInReusedWorkersGiveTheResultsOfProcessesOfTheirOwn) {
  write_text(campaign_, "scenario:\n"
                        "  run: {duration: 2s}\n"
                        "  expect:\n"
                        "    - {reports: 1s..2s, at_least: 10}\n"
                        "axes:\n"
                        "  kernel.heap_bytes: [55832, 12800, 8000, 65536]\n"
                        "  rate_code: [0, 3, 7]\n"
                        "  seed: 1..2\n");
  const std::string out = dir_.path("reused");
  const Ran ran = run(out, {"--jobs", "2"});
  EXPECT_EQ(ran.exit_status, 1) << ran.err;
  const auto results = comparable_results(out);
  ASSERT_EQ(results.size(), 24u);
  std::map<std::string, int> verdicts;
  for (const auto& [id, result] : results) {
    ++verdicts[result["verdict"].get<std::string>()];
    const std::string scenario = out + "/" + result["scenario"].get<std::string>();
    const std::string stats = dir_.path("fresh.json");
    const std::string page = dir_.path("fresh.html");
    // The engine's own command lines: the judged run, then (for a page) the same run with it.
    const Ran fresh = run_program(
        TAVREL_SIM_PATH, {"--scenario", scenario, "--serial", "none", "--stats-json", stats});
    EXPECT_EQ(result["exit_status"], fresh.exit_status) << id;
    json report = json::parse(read_file(stats));
    report.erase("wall_s");
    report.erase("speed");
    EXPECT_EQ(result["report"], report) << id;
    const std::vector<std::string> lines = log_lines(fresh.err, out);
    EXPECT_EQ(result["log"], json(lines)) << id;
    std::vector<std::string> failures;
    for (const std::string& line : lines) {
      if (line.starts_with("tavrel-sim: scenarios/" + id + ".yaml:")) {
        failures.push_back(line.substr(12));
      }
    }
    EXPECT_EQ(result["failures"], json(failures)) << id;
    if (result["run_page"].is_string()) {
      run_program(TAVREL_SIM_PATH, {"--scenario", scenario, "--serial", "none", "--report", page});
      EXPECT_TRUE(comparable_page(read_file(out + "/" + result["run_page"].get<std::string>())) ==
                  comparable_page(read_file(page)))
          << id << ": its run page";
    }
  }
  // Rate code 0 reports too seldom; the two small heaps halt every run, which fails it.
  EXPECT_EQ(verdicts["passed"], 8);
  EXPECT_EQ(verdicts["failed"], 16);
}

TEST_F(LocalEngine, EveryFailedRunsReproducerReplaysItAsPrinted) {
  const std::string out = dir_.path("r");
  ASSERT_EQ(run(out).exit_status, 1);
  const json summary = json::parse(read_file(out + "/summary.json"));
  ASSERT_EQ(summary["failed"].size(), 4u);
  for (const json& failed : summary["failed"]) {
    const std::string command = failed["reproducer"].get<std::string>();
    const Ran replay = run_program("/bin/sh", {"-c", command + " --serial none"});
    EXPECT_EQ(replay.exit_status, 1) << command << "\n" << replay.err;
    const std::string line = failed["failures"][0].get<std::string>();
    EXPECT_NE(replay.err.find(line), std::string::npos) << command << "\n" << replay.err;
  }
}

TEST_F(LocalEngine, ResumeRunsOnlyWhatIsMissingOrChanged) {
  const std::string out = dir_.path("r");
  ASSERT_EQ(run(out).exit_status, 1);
  const auto before = comparable_results(out);
  const std::string kept = out + "/runs/" + before.begin()->first + ".json";
  const auto kept_time = fs::last_write_time(kept);
  const std::string removed = std::next(before.begin(), 5)->first;
  fs::remove(out + "/runs/" + removed + ".json");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(run(out).exit_status, 1);
  EXPECT_EQ(comparable_results(out), before);
  EXPECT_EQ(fs::last_write_time(kept), kept_time) << "a result that was there ran again";
  EXPECT_TRUE(fs::exists(out + "/runs/" + removed + ".json"));

  // A changed scenario changes every run's key: all run again, into the same directory.
  write_text(campaign_,
             std::string(kCampaign).replace(kCampaign.find("at_least: 10"), 12, "at_least: 1"));
  const Ran changed = run(out);
  EXPECT_EQ(changed.exit_status, 0) << changed.out;
  EXPECT_NE(fs::last_write_time(kept), kept_time);
}

TEST_F(LocalEngine, ARunOverItsWallTimeLimitIsATimeoutNeverAPass) {
  // Paced at real time, a run of 20 virtual seconds cannot end within the 300 ms limit.
  write_text(campaign_, "scenario: {run: {duration: 20s, speed: realtime}}\naxes: {seed: 1..2}\n");
  const std::string out = dir_.path("t");
  // With their pages, so that a killed run has temporary files of its own open.
  const Ran ran = run(out, {"--timeout", "300ms", "--run-pages", "all"});
  EXPECT_EQ(ran.exit_status, 1) << ran.err;
  const json summary = json::parse(read_file(out + "/summary.json"));
  EXPECT_EQ(summary["verdicts"]["timeout"], 2);
  EXPECT_EQ(summary["verdicts"]["passed"], 0);
  // Nothing of a killed run is left behind.
  for (const auto& item : fs::directory_iterator(out + "/runs")) {
    EXPECT_FALSE(item.path().filename().string().starts_with(".")) << item.path();
  }
}

// Runs long enough (paced, 3 s of wall time each) that the test can act while they are in flight.
const std::string kSlowCampaign =
    "scenario: {run: {duration: 3s, speed: realtime}}\naxes: {seed: 1..4}\n";

// The pids of the runs of the engine `engine`: tavrel-sim processes whose parent is the engine's
// run server, itself a tavrel-sim whose parent is the engine.
std::vector<int> children_of(int engine) {
  const std::map<int, ProcessEntry> all = processes();
  std::vector<int> pids;
  for (const auto& [pid, process] : all) {
    const auto server = all.find(process.parent);
    if (process.command == "tavrel-sim" && server != all.end() &&
        server->second.command == "tavrel-sim" && server->second.parent == engine) {
      pids.push_back(pid);
    }
  }
  return pids;
}

std::vector<int> wait_for_children(int parent, std::size_t count) {
  for (int tries = 0; tries < 200; ++tries) {
    auto pids = children_of(parent);
    if (pids.size() >= count) {
      return pids;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST_F(LocalEngine, AWorkerKilledMidRunIsLostAndAResumeRunsIt) {
  write_text(campaign_, kSlowCampaign);
  const std::string out = dir_.path("k");
  const Ran ran = run(out, {"--jobs", "4"}, [](int pid) {
    const auto workers = wait_for_children(pid, 4);
    ASSERT_EQ(workers.size(), 4u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(workers[0], SIGKILL);
  });
  EXPECT_EQ(ran.exit_status, 1) << ran.err;
  EXPECT_NE(ran.err.find("was ended by signal 9 from outside"), std::string::npos) << ran.err;
  json summary = json::parse(read_file(out + "/summary.json"));
  EXPECT_EQ(summary["verdicts"]["lost"], 1);
  EXPECT_EQ(summary["verdicts"]["passed"], 3);
  const Ran resumed = run(out, {"--jobs", "4"});
  EXPECT_EQ(resumed.exit_status, 0) << resumed.err;
  summary = json::parse(read_file(out + "/summary.json"));
  EXPECT_EQ(summary["verdicts"]["passed"], 4);
}

TEST_F(LocalEngine, CtrlCLosesOnlyTheRunsInFlightAndTheSameCommandResumes) {
  write_text(campaign_, kSlowCampaign);
  const std::string out = dir_.path("c");
  const Ran ran = run(out, {"--jobs", "2"}, [](int pid) {
    ASSERT_EQ(wait_for_children(pid, 2).size(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGINT);
  });
  EXPECT_EQ(ran.exit_status, 1) << ran.err;
  EXPECT_NE(ran.err.find("stopped; 2 runs in flight have no result"), std::string::npos) << ran.err;
  json summary = json::parse(read_file(out + "/summary.json"));
  EXPECT_EQ(summary["verdicts"]["lost"], 4);
  EXPECT_EQ(summary["verdicts"]["passed"], 0);
  // No temporary file is left to be read as a result.
  for (const auto& item : fs::directory_iterator(out + "/runs")) {
    ADD_FAILURE() << "left behind: " << item.path();
  }
  const Ran resumed = run(out, {"--jobs", "4"});
  EXPECT_EQ(resumed.exit_status, 0) << resumed.err;
}

// Every run that did not pass keeps its run page, which its result and report.html link to; a
// passed run keeps one only with --run-pages all. No temporary page is left behind either way.
TEST_F(LocalEngine, KeepsTheRunPagesOfFailedRunsOrOfAll) {
  for (const bool all : {false, true}) {
    const std::string out = dir_.path(all ? "all" : "failed");
    const Ran ran =
        all ? run(out, {"--jobs", "4", "--run-pages", "all"}) : run(out, {"--jobs", "4"});
    EXPECT_EQ(ran.exit_status, 1) << ran.err;
    const std::string page = read_file(out + "/report.html");
    EXPECT_NE(page.find("</html>"), std::string::npos);
    std::size_t pages = 0;
    for (const auto& [id, result] : comparable_results(out)) {
      const bool kept = all || result["verdict"] != "passed";
      const std::string name = "runs/" + id + ".html";
      EXPECT_EQ(result["run_page"], kept ? json(name) : json(nullptr)) << id;
      EXPECT_EQ(fs::is_regular_file(out + "/" + name), kept) << id;
      EXPECT_EQ(page.find("href=\"" + name + "\"") != std::string::npos, kept) << id;
      pages += kept ? 1 : 0;
    }
    EXPECT_EQ(pages, all ? 16u : 4u);
    for (const auto& item : fs::directory_iterator(out + "/runs")) {
      EXPECT_FALSE(item.path().filename().string().starts_with(".")) << item.path();
    }
  }
  EXPECT_EQ(run(dir_.path("bad"), {"--run-pages", "some"}).exit_status, 2);
}

struct BadLine {
  std::vector<std::string> args;
  const char* error;
};

TEST_F(LocalEngine, RefusesBadCommandLinesBeforeAnythingRuns) {
  const std::string out = dir_.path("never");
  write_text(dir_.path("bad.yaml"), "scenario: {run: {duration: 1s}}\naxes: {rate_code: [9]}\n");
  write_text(dir_.path("someone-else/file"), "");
  fs::create_directories(dir_.path("someone-else"));
  write_text(dir_.path("someone-else/file"), "keep");
  const BadLine cases[] = {
      {{"run", campaign_}, "--out is required"},
      {{"run", dir_.path("bad.yaml"), "--out", out}, "bad.yaml:2:20: expected a rate code"},
      {{"run", campaign_, "--out", out, "--shard", "2/2"}, "--shard: expected I/N"},
      {{"run", campaign_, "--out", out, "--engine", "cloud"}, "--engine: expected local or slurm"},
      {{"run", campaign_, "--out", out, "--jobs", "0"}, "--jobs"},
      {{"run", campaign_, "--out", out, "--timeout", "x"}, "--timeout"},
      {{"run", campaign_, "--out", out, "--sim", "/nonexistent"}, "cannot run the simulator"},
      {{"run", campaign_, "--out", dir_.path("someone-else")}, "is neither empty nor"},
      {{"run", campaign_, "--out", out, "--engine", "slurm", "--partition", "a;b"},
       "--partition: expected a partition name"},
      {{"run", campaign_, "--out", out, "--engine", "slurm", "--sbatch-option",
        "--comment=x\n#SBATCH --uid=0"},
       "--sbatch-option: expected one sbatch option"},
      {{"run", campaign_, "--out", out, "--engine", "slurm", "--sbatch-option", "--array=1"},
       "--sbatch-option: --array is set by tavrel-sweep itself"},
      // sbatch takes an unambiguous prefix of a long option for it, and its short forms.
      {{"run", campaign_, "--out", out, "--engine", "slurm", "--sbatch-option", "--arr=1"},
       "--sbatch-option: --arr is --array abbreviated, which tavrel-sweep sets itself"},
      {{"run", campaign_, "--out", out, "--engine", "slurm", "--sbatch-option", "--out=/tmp/x"},
       "--sbatch-option: --out is --output abbreviated, which tavrel-sweep sets itself"},
      {{"run", campaign_, "--out", out, "--engine", "slurm", "--sbatch-option", "--o=/tmp/x"},
       "--sbatch-option: --o is --output abbreviated, which tavrel-sweep sets itself"},
      {{"run", campaign_, "--out", out, "--engine", "slurm", "--sbatch-option", "--job=x"},
       "--sbatch-option: --job is --job-name abbreviated, which tavrel-sweep sets itself"},
      {{"run", campaign_, "--out", out, "--engine", "slurm", "--sbatch-option", "--cpus=8"},
       "--sbatch-option: --cpus is --cpus-per-task abbreviated, which tavrel-sweep sets itself"},
      {{"run", campaign_, "--out", out, "--engine", "slurm", "--sbatch-option", "-a1"},
       "--sbatch-option: -a is --array, which tavrel-sweep sets itself"},
      {{"run", campaign_, "--out", out, "--engine", "slurm", "--sbatch-option", "-o"},
       "--sbatch-option: -o is --output, which tavrel-sweep sets itself"},
      {{"run", campaign_, "--out", out, "--engine", "slurm", "--sbatch-option", "-e/tmp/x"},
       "--sbatch-option: -e is --error, which tavrel-sweep sets itself"},
      {{"run", campaign_, "--out", out, "--engine", "slurm", "--sbatch-option", "-Jx"},
       "--sbatch-option: -J is --job-name, which tavrel-sweep sets itself"},
      {{"run", campaign_, "--out", out + "\\x", "--engine", "slurm"},
       "the Slurm engine needs a results directory without a backslash"},
      {{"collect", dir_.path("someone-else")}, "not a campaign's results directory"},
      {{"plan", dir_.path("nothing.yaml")}, "cannot read the campaign"},
  };
  for (const BadLine& bad : cases) {
    std::vector<std::string> args = bad.args;
    if (args[0] == "run" && std::find(args.begin(), args.end(), "--sim") == args.end()) {
      args.insert(args.end(), {"--sim", TAVREL_SIM_PATH});
    }
    const Ran ran = run_sweep(args);
    EXPECT_EQ(ran.exit_status, 2) << bad.error << "\n" << ran.err;
    EXPECT_NE(ran.err.find(bad.error), std::string::npos) << ran.err;
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
  }
  EXPECT_EQ(read_file(dir_.path("someone-else/file")), "keep");
  EXPECT_FALSE(fs::exists(dir_.path("someone-else/plan.json")));
}

// The examples in campaigns/, each reduced to a few runs drawn from it: they plan, run and pass.
TEST(CampaignExamples, EachRunsReducedAndPasses) {
  const char* examples[] = {"converter-codes.yaml", "bus-timeout-vs-stuck-device.yaml",
                            "rate-codes-under-faults.yaml"};
  for (const char* example : examples) {
    TempDir dir;
    const std::string file = std::string(TAVREL_SOURCE_DIR) + "/campaigns/" + example;
    const Ran ran = run_sweep({"run", file, "--out", dir.path("out"), "--sample", "6", "--sim",
                               TAVREL_SIM_PATH, "--jobs", "2"});
    // The ledger-and-latency question has a true answer of "no" at rate code 6.
    EXPECT_LE(ran.exit_status, 1) << example << "\n" << ran.err;
    EXPECT_NE(ran.out.find(": 6 runs, "), std::string::npos) << ran.out;
    EXPECT_EQ(json::parse(read_file(dir.path("out/summary.json")))["verdicts"]["error"], 0)
        << example;
  }
}

} // namespace
} // namespace tavrel::testing
