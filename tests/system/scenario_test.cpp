// tavrel-sim --scenario as a user runs it: the shipped examples pass, a wrong expectation fails
// with a message that says what was seen instead, a malformed file stops the run before it starts,
// and the steps act at their times.
#include "support/trace.h"
#include "system/run_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

std::vector<std::string> example_scenarios() {
  std::vector<std::string> paths;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(TAVREL_SOURCE_DIR) + "/scenarios")) {
    if (entry.path().extension() == ".yaml") {
      paths.push_back(entry.path().string());
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
}

class ExampleScenario : public ::testing::TestWithParam<std::string> {};

TEST_P(ExampleScenario, Passes) {
  const SimRun run = run_sim({"--scenario", GetParam(), "--serial", "none"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.err.find(": passed ("), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Shipped, ExampleScenario, ::testing::ValuesIn(example_scenarios()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = std::filesystem::path(info.param).stem().string();
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(Scenario, AWrongExpectationFailsWithWhatWasSeenAndWhere) {
  TempDir dir;
  const std::string path = dir.path("wrong.yaml");
  // Nothing writes the rate code, so previous_SPS keeps its start value 3; a report needs
  // converters that run, and 0.5 s is before the first one (start-up takes over 0.6 s).
  write_text(path, "run: {duration: 2s}\n"
                   "expect:\n"
                   "  - {at: 1.5s, variable: previous_SPS, equals: 5}\n"
                   "  - {serial: \"a\\r\\n\", by: 0.5s}\n"
                   "  - {at: 1.5s, variable: previous_SPS, equals: 3}\n");
  const SimRun run = run_sim({"--scenario", path, "--serial", "none"});
  EXPECT_EQ(run.exit_status, 1);
  const auto lines = tool_lines_of(run.err);
  ASSERT_EQ(lines.size(), 3U) << run.err;
  EXPECT_EQ(lines[0],
            "tavrel-sim: " + path + ":3:5: expected previous_SPS at 1500ms equal to 5; it was 3");
  EXPECT_EQ(lines[1].rfind("tavrel-sim: " + path +
                               ":4:5: expected 'a\\x0d\\x0a' on the serial line by 500ms; ",
                           0),
            0U)
      << lines[1];
  EXPECT_EQ(lines[2], "tavrel-sim: scenario " + path + ": failed (2 problems, 3 expectations)");
}

TEST(Scenario, AMalformedFileStopsTheRunBeforeAnythingIsWritten) {
  TempDir dir;
  const std::string path = dir.path("bad.yaml");
  write_text(path, "run: {duration: 2s}\nsteps:\n  - {at: 1s, fault: {adc9: nack}}\n");
  const std::string trace = dir.path("trace.jsonl");
  const SimRun run = run_sim({"--scenario", path, "--trace", trace});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.err, "tavrel-sim: error: " + path +
                         ":3:22: unknown device 'adc9' (expected adc1, adc2, hdc1010 or "
                         "opt3001)\n");
  EXPECT_TRUE(run.out.empty());
  EXPECT_FALSE(std::filesystem::exists(trace));
}

TEST(Scenario, AFileThatCannotBeAScenarioIsNamed) {
  TempDir dir;
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/nonexistent/s.yaml", "cannot open '/nonexistent/s.yaml'"},
      {dir.path(""), "'" + dir.path("") + "' is not a regular file"},
      {"/dev/zero", "'/dev/zero' is not a regular file"},
      // A regular file whose size says 0 and which reads as megabytes: the cap holds while
      // reading.
      {"/proc/kallsyms", "'/proc/kallsyms' is larger than 1 MiB; a scenario is a short text"},
  };
  for (const auto& c : cases) {
    const SimRun run = run_sim({"--scenario", c.path});
    EXPECT_EQ(run.exit_status, 2) << c.path;
    EXPECT_EQ(run.err, "tavrel-sim: error: --scenario: " + c.error + "\n");
  }
}

TEST(Scenario, TheCommandLineOverridesTheRunAndMayPutAStepPastTheEnd) {
  TempDir dir;
  const std::string path = dir.path("s.yaml");
  write_text(path, "run: {duration: 4s}\nsteps:\n  - {at: 3s, write: {sps_samples: 5}}\n");
  const SimRun run = run_sim({"--scenario", path, "--duration", "2s", "--serial", "none"});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.err,
            "tavrel-sim: error: " + path + ":3:10: this time is after the run's end at 2s\n");
}

TEST(Scenario, ADetachedReaderMissesWhatTheLineCarriesMeanwhile) {
  TempDir dir;
  const std::string all_path = dir.path("all.txt");
  const std::string cut_path = dir.path("cut.txt");
  const std::string plain = dir.path("plain.yaml");
  const std::string detach = dir.path("detach.yaml");
  write_text(plain, "run: {duration: 3s}\n");
  write_text(detach, "run: {duration: 3s}\n"
                     "steps:\n"
                     "  - {at: 1.5s, serial: detach}\n"
                     "  - {at: 2.5s, serial: attach}\n"
                     // The line still carries the reports while nobody reads them.
                     "expect:\n"
                     "  - {reports: 1.6s..2.4s, at_least: 45}\n");
  const SimRun whole = run_sim({"--scenario", plain, "--serial", "file:" + all_path});
  const SimRun cut = run_sim({"--scenario", detach, "--serial", "file:" + cut_path});
  ASSERT_EQ(whole.exit_status, 0) << whole.err;
  ASSERT_EQ(cut.exit_status, 0) << cut.err;
  const std::string all = read_file(all_path);
  const std::string part = read_file(cut_path);
  // Reports come 64 a second: about 64 reports of ~26 bytes are missing, and what was read is
  // the whole run's start and end.
  ASSERT_LT(part.size() + 40 * 20, all.size());
  std::size_t common_start = 0;
  while (common_start < part.size() && part[common_start] == all[common_start]) {
    ++common_start;
  }
  const std::size_t tail = part.size() - common_start;
  EXPECT_GT(common_start, 0U);
  EXPECT_EQ(all.substr(all.size() - tail), part.substr(common_start));
}

TEST(Scenario, StepsActAtTheirTimesAndAreTraced) {
  TempDir dir;
  const std::string path = dir.path("s.yaml");
  write_text(path, "run: {duration: 3s}\n"
                   "steps:\n"
                   "  - {at: 1s, write: {sps_samples: 6}}\n"
                   "  - {at: 1500ms, fault: {opt3001: nack}}\n"
                   "expect:\n"
                   "  - {at: 1s, variable: sps_samples, equals: 6}\n");
  const std::string trace_path = dir.path("t.jsonl");
  const SimRun run = run_sim({"--scenario", path, "--serial", "none", "--trace", trace_path});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const Trace trace = Trace::parse(read_file(trace_path));
  const auto writes = trace.of("host_write");
  ASSERT_EQ(writes.size(), 1U);
  EXPECT_EQ(writes[0]["t_ps"], 1'000'000'000'000);
  EXPECT_EQ(writes[0]["var"], "sps_samples");
  EXPECT_EQ(writes[0]["value"], 6);
  EXPECT_EQ(writes[0]["via"], "scenario");
  const auto settings = trace.of("setting");
  ASSERT_EQ(settings.size(), 1U);
  EXPECT_EQ(settings[0]["t_ps"], 1'500'000'000'000);
  EXPECT_EQ(settings[0]["key"], "opt3001.fault");
  EXPECT_EQ(settings[0]["value"], "nack");
  // Every light-sensor transaction from then on is refused, none before.
  for (const auto& transaction : trace.of("i2c")) {
    if (transaction["addr"] == 0x44) {
      EXPECT_EQ(transaction["ok"], transaction["end_ps"].get<long long>() < 1'500'000'000'000)
          << transaction.dump();
    }
  }
}

TEST(Plot, DrawsEveryPanelWithTheScenarioStepsMarked) {
  if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "gnuplot is not installed (make deps installs it)";
  }
  TempDir dir;
  const std::string path = dir.path("s.yaml");
  write_text(path, "run: {duration: 3s}\nsteps:\n  - {at: 2s, write: {sps_samples: 6}}\n");
  const std::string svg = dir.path("run.svg");
  const SimRun run = run_sim({"--scenario", path, "--serial", "none", "--plot", svg});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string picture = read_file(svg);
  EXPECT_EQ(picture.rfind("<?xml", 0), 0U);
  EXPECT_NE(picture.find("</svg>"), std::string::npos);
  for (const char* text : {"adc1 reading", "adc2 reading", "humidity", "temperature", "light",
                           "rate code", "raw_adc_1", "raw_adc_2", "sps_samples=6"}) {
    EXPECT_NE(picture.find(text), std::string::npos) << text;
  }
}

// A run cut short (SIGTERM, a CI time-out, its stdout closed) never passes: what was left unrun
// has no verdict, unless the scenario expects the interruption.
struct CutShort {
  const char* name;
  std::string expect; // the scenario's expect: list
  bool close_stdout;  // `| head` rather than SIGTERM
  int status;
  const char* verdict;
};

class ScenarioCutShort : public ::testing::TestWithParam<CutShort> {};

TEST_P(ScenarioCutShort, HasItsOwnVerdict) {
  TempDir dir;
  const std::string path = dir.path("s.yaml");
  // The step that matters comes long after the interruption.
  write_text(path, "run: {duration: 1000h}\n"
                   "steps:\n"
                   "  - {at: 500h, fault: {adc1: stuck}}\n"
                   "expect:\n" +
                       GetParam().expect);
  const std::string sim = "'" + std::string(TAVREL_SIM_PATH) + "'";
  const std::string err = dir.path("err");
  const std::string command =
      GetParam().close_stdout
          ? "{ " + sim + " --scenario '" + path + "' 2>'" + err + "'; echo $? >'" +
                dir.path("status") + "'; } | head -c 100 >/dev/null"
          : sim + " --scenario '" + path + "' --serial none 2>'" + err + "' & pid=$!; sleep 1; " +
                "kill -TERM $pid; wait $pid; echo $? >'" + dir.path("status") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_file(dir.path("status")), std::to_string(GetParam().status) + "\n")
      << read_file(err);
  const auto lines = tool_lines_of(read_file(err));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(GetParam().verdict), std::string::npos) << lines.back();
}

INSTANTIATE_TEST_SUITE_P(
    Scenario, ScenarioCutShort,
    ::testing::Values(
        CutShort{"Terminated", "  - {figure: bus.total.timeouts, at_most: 0}\n", false, 5,
                 ": interrupted at "},
        CutShort{"StdoutClosed", "  - {figure: bus.total.timeouts, at_most: 0}\n", true, 5,
                 ": interrupted at "},
        // What had failed for good by then still fails the scenario.
        CutShort{"AfterAFailedCheck", "  - {at: 1ms, variable: sps_samples, equals: 5}\n", false, 1,
                 ": failed (1 problem"},
        CutShort{"ExpectedToBeInterrupted",
                 "  - {figure: bus.total.timeouts, at_most: 0}\n  - {ends: interrupted}\n", false,
                 0, ": passed (2 expectations held)"}),
    [](const auto& info) { return std::string(info.param.name); });

bool have_gnuplot() {
  return std::system("command -v gnuplot >/dev/null 2>&1") == 0;
}

// A run without a duration, stopped after a while: the plot's samples are thinned as it goes, so
// nothing grows in the temporary directory and the picture still comes.
TEST(Plot, AnOpenEndedRunStoppedByCtrlCGrowsNoTemporaryFiles) {
  ASSERT_TRUE(have_gnuplot()) << "gnuplot is not installed (make deps installs it)";
  TempDir dir;
  std::filesystem::create_directory(dir.path("tmp"));
  const std::string svg = dir.path("run.svg");
  const std::string command = "TMPDIR='" + dir.path("tmp") + "' '" + std::string(TAVREL_SIM_PATH) +
                              "' --speed max --serial none --plot '" + svg + "' 2>'" +
                              dir.path("err") + "' & pid=$!; sleep 1.5; du -sb '" +
                              dir.path("tmp") + "' | cut -f1 >'" + dir.path("size") +
                              "'; kill -INT $pid; wait $pid; echo $? >'" + dir.path("status") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_file(dir.path("status")), "0\n") << read_file(dir.path("err"));
  // A directory or two, no samples: under 64 KiB whatever the machine's speed.
  EXPECT_LT(std::stoll(read_file(dir.path("size"))), 64 * 1024);
  const std::string picture = read_file(svg);
  EXPECT_NE(picture.find("</svg>"), std::string::npos);
  // Everything temporary is gone.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path("tmp")));
}

TEST(Plot, ATemporaryDirectoryWithALineBreakStillDraws) {
  ASSERT_TRUE(have_gnuplot()) << "gnuplot is not installed (make deps installs it)";
  TempDir dir;
  const std::string odd = dir.path("a\nb 'c'");
  std::filesystem::create_directory(odd);
  const std::string svg = dir.path("run.svg");
  const char* before = std::getenv("TMPDIR");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("TMPDIR", odd.c_str(), 1);
  const SimRun run =
      run_sim({"--duration", "1s", "--speed", "max", "--serial", "none", "--plot", svg});
  if (before != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(read_file(svg).find("</svg>"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(odd));
}

TEST(Plot, RefusesAFormatItCannotDraw) {
  const SimRun run = run_sim({"--duration", "1s", "--plot", "run.pdf"});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.err, "tavrel-sim: error: --plot: 'run.pdf' must end in .svg or .png\n");
}

} // namespace
} // namespace tavrel::testing
