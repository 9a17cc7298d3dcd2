// tavrel-sim --scenario as a user runs it: the shipped examples pass, a wrong expectation fails
// with a message that says what was seen instead, a malformed file stops the run before it starts,
// and the steps act at their times.
#include "support/trace.h"
#include "system/run_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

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

INSTANTIATE_TEST_SUITE_P(Shipped, ExampleScenario, ::testing::ValuesIn(shipped_scenarios()),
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
  // Times as the file writes them.
  EXPECT_EQ(lines[0],
            "tavrel-sim: " + path + ":3:5: expected previous_SPS at 1.5s equal to 5; it was 3");
  EXPECT_EQ(lines[1].rfind("tavrel-sim: " + path +
                               ":4:5: expected 'a\\x0D\\x0A' on the serial line by 0.5s; ",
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
      // A directory stands for its scenarios; one without any is a mistake.
      {dir.path(""), "'" + dir.path("") + "' holds no *.yaml file"},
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

bool have_gnuplot() {
  return std::system("command -v gnuplot >/dev/null 2>&1") == 0;
}

TEST(Plot, DrawsEveryPanelWithTheScenarioStepsMarked) {
  if (!have_gnuplot()) {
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

// An expectation's text is drawn in the picture's legend as the scenario writes it; whatever it
// holds, the SVG stays well-formed XML and keeps the text.
struct PlotLabel {
  const char* name;
  const char* yaml;  // the serial text, as a YAML double-quoted scalar's content
  const char* drawn; // the text the picture's XML has once parsed
};

class PlotLabels : public ::testing::TestWithParam<PlotLabel> {};

TEST_P(PlotLabels, LeaveTheSvgWellFormed) {
  if (!have_gnuplot()) {
    GTEST_SKIP() << "gnuplot is not installed (make deps installs it)";
  }
  TempDir dir;
  const std::string path = dir.path("s.yaml");
  write_text(path, std::string("run: {duration: 1s}\nexpect:\n  - {serial: \"") + GetParam().yaml +
                       "\", never: true}\n");
  const std::string svg = dir.path("run.svg");
  const SimRun run = run_sim({"--scenario", path, "--serial", "none", "--plot", svg});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // The text of every element, one a line, as an XML parser reads the file.
  const std::string texts = dir.path("texts");
  const std::string command = "python3 -c 'import sys, xml.etree.ElementTree as E\n"
                              "for e in E.parse(sys.argv[1]).iter():\n"
                              "  print(e.text or \"\")' '" +
                              svg + "' >'" + texts + "' 2>'" + dir.path("err") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << read_file(dir.path("err"));
  EXPECT_NE(read_file(texts).find(GetParam().drawn), std::string::npos) << read_file(texts);
}

INSTANTIATE_TEST_SUITE_P(
    Plot, PlotLabels,
    ::testing::Values(PlotLabel{"CdataEnd", "a]]>b", "a]]>b"},
                      PlotLabel{"CdataSection", "<![CDATA[x]]>", "<![CDATA[x]]>"},
                      PlotLabel{"MarkupCharacters", "<b>&amp;</b> & <", "<b>&amp;</b> & <"},
                      PlotLabel{"Comment", "<!-- c -->", "<!-- c -->"}),
    [](const auto& info) { return std::string(info.param.name); });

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

// Converter inputs held constant: every report carries "1234.00" and "-77.00" (the readings with
// two decimals, each line ending CR LF); code 3, the start rate, is 64 conversions a second, so
// reports come well before 2 s.
const std::string kSteadyInputs = "inputs: {adc1.code: 1234, adc2.code: -77}\n";

// The time that ends `line` after `prefix`, a number of seconds with six decimals and the unit
// ("1.293019s"); NaN, failing the test, when the line is not that.
double time_after(const std::string& line, const std::string& prefix) {
  EXPECT_EQ(line.rfind(prefix, 0), 0U) << line;
  const std::string time = line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : "";
  const std::size_t point = time.find('.');
  const bool well_formed = point != std::string::npos && time.size() == point + 8 &&
                           time.back() == 's' &&
                           time.find_first_not_of("0123456789.") == time.size() - 1;
  EXPECT_TRUE(well_formed) << line;
  return well_formed ? std::stod(time) : std::nan("");
}

// One expectation on a real run: what a pass and what a failure say.
struct Judged {
  const char* name;
  std::string expectation; // one item of expect:
  bool holds;
  std::string said; // the line for it: "held: ..." with -v, or the failure after "expected "
  bool whole;       // the line is exactly that, else it starts with it (a time or line follows)
};

class ScenarioExpectationOnARun : public ::testing::TestWithParam<Judged> {};

TEST_P(ScenarioExpectationOnARun, SaysWhatWasExpectedAndSeen) {
  TempDir dir;
  const std::string path = dir.path("s.yaml");
  write_text(path, "run: {duration: 3s}\n" + kSteadyInputs +
                       "steps:\n  - {at: 1s, write: {sps_samples: 6}}\n"
                       "expect:\n  - " +
                       GetParam().expectation + "\n");
  const SimRun run = run_sim({"--scenario", path, "--serial", "none", "-v"});
  const auto lines = tool_lines_of(run.err);
  ASSERT_EQ(lines.size(), 2U) << run.err;
  const std::string said = "tavrel-sim: " + path +
                           ":6:5: " + (GetParam().holds ? "held: " : "expected ") + GetParam().said;
  if (GetParam().whole) {
    EXPECT_EQ(lines[0], said);
  } else {
    EXPECT_EQ(lines[0].rfind(said, 0), 0U) << lines[0];
  }
  if (GetParam().holds) {
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(lines[1], "tavrel-sim: scenario " + path + ": passed (1 expectation held)");
  } else {
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(lines[1], "tavrel-sim: scenario " + path + ": failed (1 problem, 1 expectation)");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenario, ScenarioExpectationOnARun,
    ::testing::Values(
        Judged{"WithinBoundsAtATime",
               "{at: 2s, variable: raw_adc_1, at_least: 1234, at_most: 1234}", true,
               "raw_adc_1 at 2s at least 1234 and at most 1234; it was 1234", true},
        Judged{"OutOfBoundsAtATime", "{at: 2.5s, variable: raw_adc_2, at_least: 0}", false,
               "raw_adc_2 at 2.5s at least 0; it was -77", true},
        // The configuration pauses 300 ticks before it records the new code, so the write at 1 s
        // is in force well before 1.5 s and stays.
        Judged{"WithinBoundsOverAWindow",
               "{during: 1.5s..3s, variable: previous_SPS, at_least: 6, at_most: 6}", true,
               "previous_SPS during 1.5s..3s at least 6 and at most 6; 1 value seen, 6", true},
        // The line's CR is not part of it: "$" falls right after "-77.00". An expression is quoted
        // as every message quotes outside text (board/quote.h): its backslash is \x5C.
        Judged{"AReadingLineMatches", "{serial_matches: \"^-77\\\\.00$\", by: 2s}", true,
               "a serial line matching '^-77\\x5C.00$' by 2s; the line '-77.00' came at ", false},
        Judged{"NoLineHasDecimals", "{serial_matches: \"\\\\.(0[1-9]|[1-9][0-9])$\", never: true}",
               true,
               "no serial line matching '\\x5C.(0[1-9]|[1-9][0-9])$'; not seen in the run's "
               "3.000000s",
               true},
        Judged{"ALineThatNeverComes", "{serial_matches: \"^1235\\\\.00$\", by: 2s}", false,
               "a serial line matching '^1235\\x5C.00$' by 2s; the last line was '", false},
        Judged{"ALineThatMustNeverCome", "{serial_matches: \"^b$\", never: true}", false,
               "no serial line matching '^b$'; the line 'b' was seen at ", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Lines whose exact time depends on the run are compared up to the time, which is checked apart.
TEST(Scenario, ALineMatchesAtTheTimeItsLineFeedLeftTheWire) {
  TempDir dir;
  const std::string path = dir.path("s.yaml");
  write_text(path, "run: {duration: 3s}\n" + kSteadyInputs +
                       "expect:\n"
                       "  - {serial_matches: \"^-77\\\\.00$\", by: 2s}\n"
                       "  - {serial_matches: \"^b$\", never: true}\n");
  const SimRun run = run_sim({"--scenario", path, "--serial", "none", "-v"});
  const auto lines = tool_lines_of(run.err);
  ASSERT_EQ(lines.size(), 2U) << run.err;
  EXPECT_EQ(run.exit_status, 1);
  // The first report's "b" line: after the start-up's 300-tick configuration pause and the first
  // conversions at 64 a second; a time in seconds with six decimals.
  const double seconds = time_after(
      lines[0], "tavrel-sim: " + path +
                    ":5:5: expected no serial line matching '^b$'; the line 'b' was seen at ");
  EXPECT_GT(seconds, 0.3);
  EXPECT_LT(seconds, 2.0);
  EXPECT_EQ(lines[1], "tavrel-sim: scenario " + path + ": failed (1 problem, 2 expectations)");
}

// A window is judged at every change of the value, not at samples: the code written at 1 s is
// recorded when the first converter's configuration ends, 300 ticks after the tick that followed
// the write (1 s is tick 1024 exactly; tick 1324 is 1.29296875 s) and the pointer write after it;
// a watch sampling every few ticks would see it later.
TEST(Scenario, AWindowFailsAtTheFirstChangeOutOfBounds) {
  TempDir dir;
  const std::string path = dir.path("s.yaml");
  write_text(path, "run: {duration: 3s}\n"
                   "steps:\n  - {at: 1s, write: {sps_samples: 6}}\n"
                   "expect:\n  - {during: 0.5s..3s, variable: previous_SPS, at_most: 5}\n");
  const SimRun run = run_sim({"--scenario", path, "--serial", "none"});
  EXPECT_EQ(run.exit_status, 1);
  const auto lines = tool_lines_of(run.err);
  ASSERT_EQ(lines.size(), 2U) << run.err;
  const double seconds = time_after(
      lines[0], "tavrel-sim: " + path +
                    ":5:5: expected previous_SPS during 0.5s..3s at most 5; it was 6 at ");
  EXPECT_GE(seconds, 1.292968);
  EXPECT_LT(seconds, 1.294);
}

TEST(Scenario, APassIsOneLineUnlessVerbose) {
  TempDir dir;
  const std::string path = dir.path("s.yaml");
  write_text(path, "run: {duration: 2s}\nexpect:\n"
                   "  - {at: 1.5s, variable: previous_SPS, equals: 3}\n"
                   "  - {figure: bus.total.timeouts, at_most: 0}\n");
  const SimRun quiet = run_sim({"--scenario", path, "--serial", "none"});
  EXPECT_EQ(quiet.exit_status, 0);
  EXPECT_EQ(tool_lines_of(quiet.err), std::vector<std::string>{"tavrel-sim: scenario " + path +
                                                               ": passed (2 expectations held)"});
  const SimRun verbose = run_sim({"--scenario", path, "--serial", "none", "--verbose"});
  EXPECT_EQ(verbose.exit_status, 0);
  EXPECT_EQ(tool_lines_of(verbose.err),
            (std::vector<std::string>{
                "tavrel-sim: " + path + ":3:5: held: previous_SPS at 1.5s equal to 3; it was 3",
                "tavrel-sim: " + path + ":4:5: held: bus.total.timeouts at most 0; it was 0",
                "tavrel-sim: scenario " + path + ": passed (2 expectations held)"}));
  // Without a scenario there is nothing to list.
  const SimRun alone = run_sim({"--duration", "1s", "--serial", "none", "-v"});
  EXPECT_EQ(alone.exit_status, 2);
  EXPECT_EQ(alone.err, "tavrel-sim: error: --verbose needs --scenario (it lists what a scenario's "
                       "expectations saw)\n");
}

// Several scenarios: each runs in turn with one line, and one exit status for them all.
TEST(ScenarioSeveral, EachRunsInTurnWithOneLineAndOneStatus) {
  TempDir dir;
  std::filesystem::create_directory(dir.path("set"));
  const std::string good = dir.path("set/a-good.yaml");
  const std::string bad = dir.path("set/b-bad.yaml");
  write_text(good,
             "run: {duration: 1s}\nexpect: [{at: 0.5s, variable: previous_SPS, equals: 3}]\n");
  write_text(bad, "run: {duration: 1s}\nexpect: [{at: 0.5s, variable: previous_SPS, equals: 4}]\n");
  write_text(dir.path("set/notes.txt"), "not a scenario\n");
  const std::vector<std::string> expected{
      "PASS " + good,
      "tavrel-sim: " + bad + ":2:10: expected previous_SPS at 0.5s equal to 4; it was 3",
      "FAIL " + bad + ": 1 problem (1 of 1 expectation failed)",
      "tavrel-sim: 2 scenarios: 1 passed, 1 failed"};
  const SimRun listed = run_sim({"--scenario", good, "--scenario", bad, "--serial", "none"});
  EXPECT_EQ(listed.exit_status, 1);
  EXPECT_EQ(tool_lines_of(listed.err), expected);
  // A directory: its *.yaml in name order, nothing else.
  const SimRun directory = run_sim({"--scenario", dir.path("set"), "--serial", "none"});
  EXPECT_EQ(directory.exit_status, 1);
  EXPECT_EQ(tool_lines_of(directory.err), expected);
  const SimRun both_good = run_sim({"--scenario", good, "--scenario", good, "--serial", "none"});
  EXPECT_EQ(both_good.exit_status, 0);
  EXPECT_EQ(tool_lines_of(both_good.err),
            (std::vector<std::string>{"PASS " + good, "PASS " + good,
                                      "tavrel-sim: 2 scenarios: 2 passed, 0 failed"}));
}

TEST(ScenarioSeveral, AMalformedFileOrAOneFileOutputStopsThemBeforeAnyRuns) {
  TempDir dir;
  const std::string good = dir.path("good.yaml");
  const std::string bad = dir.path("bad.yaml");
  write_text(good, "run: {duration: 1s}\n");
  write_text(bad, "run: {duration: 1s}\nexpect: [{at: 2s, variable: previous_SPS, equals: 3}]\n");
  const SimRun malformed = run_sim({"--scenario", good, "--scenario", bad});
  EXPECT_EQ(malformed.exit_status, 2);
  EXPECT_EQ(malformed.err,
            "tavrel-sim: error: " + bad + ":2:15: this time is after the run's end at 1s\n");
  EXPECT_TRUE(malformed.out.empty());
  for (const std::string option : {"--trace", "--vcd", "--report", "--stats-json"}) {
    const SimRun run = run_sim({"--scenario", good, "--scenario", good, option, dir.path("out")});
    EXPECT_EQ(run.exit_status, 2) << option;
    EXPECT_EQ(run.err, "tavrel-sim: error: " + option +
                           " names one output, and 2 scenarios would each write it: run them "
                           "one at a time for it\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path("out"))) << option;
  }
}

// The JUnit file is read back with an XML parser of its own (python3's xml.etree): its structure,
// counts and texts, whatever bytes the names hold.
std::string junit_summary(const std::string& path) {
  TempDir dir;
  const std::string command = "python3 '" + std::string(TAVREL_SOURCE_DIR) +
                              "/tests/system/junit_summary.py' '" + path + "' >'" +
                              dir.path("out") + "' 2>&1";
  const int status = std::system(command.c_str());
  return (status == 0 ? "" : "summary failed: ") + read_file(dir.path("out"));
}

TEST(ScenarioJunit, OneSuiteAScenarioOneCaseAnExpectationEveryTextEscaped) {
  TempDir dir;
  const std::string pass = dir.path("a\x01pass.yaml");
  const std::string fail = dir.path("b-fail.yaml");
  write_text(pass, "run: {duration: 2s}\n"
                   "expect:\n"
                   "  - {at: 1s, variable: previous_SPS, equals: 3}\n"
                   "  - {serial: \"<a&b>\\\"'\", never: true}\n");
  write_text(fail, "run: {duration: 2s}\n"
                   "expect:\n"
                   "  - {at: 1s, variable: previous_SPS, equals: 4}\n"
                   "  - {ends: duration}\n");
  const std::string junit = dir.path("j.xml");
  const SimRun run =
      run_sim({"--scenario", pass, "--scenario", fail, "--serial", "none", "--junit", junit});
  EXPECT_EQ(run.exit_status, 1) << run.err;
  const std::string pass_name = dir.path("a\\x01pass.yaml");
  EXPECT_EQ(junit_summary(junit),
            "testsuites tests=4 failures=1 errors=0 skipped=0\n"
            "testsuite " +
                pass_name +
                " tests=2 failures=0\n"
                "testcase previous_SPS at 1s equal to 3 | line 3 | passed\n"
                "testcase '<a&b>\"\\x27' never on the serial line | line 4 | passed\n"
                "testsuite " +
                fail +
                " tests=2 failures=1\n"
                "testcase previous_SPS at 1s equal to 4 | line 3 | failure: " +
                fail +
                ":3:5: expected previous_SPS at 1s equal to 4; it was 3\n"
                "testcase the run ends by duration | line 4 | passed\n");
  // One scenario writes the same document with its one suite.
  const SimRun one = run_sim({"--scenario", fail, "--serial", "none", "--junit", junit});
  EXPECT_EQ(one.exit_status, 1);
  EXPECT_EQ(junit_summary(junit).rfind("testsuites tests=2 failures=1 errors=0 skipped=0\n", 0),
            0U);
}

TEST(ScenarioJunit, IsAnOutputLikeTheOthers) {
  TempDir dir;
  const std::string path = dir.path("s.yaml");
  write_text(path, "run: {duration: 1s}\n");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--duration", "1s", "--junit", dir.path("j.xml")},
       2,
       "tavrel-sim: error: --junit needs --scenario (it records scenarios' verdicts)\n"},
      {{"--scenario", path, "--junit", path},
       2,
       "tavrel-sim: error: --junit names '" + path +
           "', the input of --scenario: an output may not overwrite the run's input\n"},
      // Written at the end: a device that is full fails it, and the run says so.
      {{"--scenario", path, "--serial", "none", "--junit", "/dev/full"},
       4,
       "tavrel-sim: error: writing '/dev/full' (--junit) failed: No space left on device\n"},
  };
  for (const auto& c : cases) {
    const SimRun run = run_sim(c.args);
    EXPECT_EQ(run.exit_status, c.status) << c.args.back();
    // The tool's first line, without what a sanitizer runtime puts ahead of it.
    const std::vector<std::string> lines = tool_lines_of(run.err);
    ASSERT_FALSE(lines.empty()) << run.err;
    EXPECT_EQ(lines.front() + "\n", c.err) << run.err;
  }
}

} // namespace
} // namespace tavrel::testing
