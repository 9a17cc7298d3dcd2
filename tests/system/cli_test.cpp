// tavrel-sim as a user runs it: options, exit statuses, the summary, the trace's determinism.
#include "run_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

int count_lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// What CLI11 says in its own words; none of it may reach the user.
void expect_no_parser_words(const std::string& err) {
  for (const char* phrase :
       {"required but received", "At Most", "At Least", " required ", "Expected", "ExtrasError",
        "ArgumentMismatch", "ValidationError", "ConversionError", "The following argument",
        "not expected", "Could not convert", "Run with --help", "TEXT", "HorribleError"}) {
    EXPECT_EQ(err.find(phrase), std::string::npos) << "'" << phrase << "' in " << err;
  }
}

struct BadCommandLine {
  std::vector<std::string> args;
  std::string named; // what the one-line error must name
};

class CliRejects : public ::testing::TestWithParam<BadCommandLine> {};

TEST_P(CliRejects, WithOneLineNamingTheProblemAndStatusTwo) {
  const SimRun run = run_sim(GetParam().args);
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(count_lines(run.err), 1) << run.err;
  EXPECT_NE(run.err.find(GetParam().named), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.empty()) << run.out;
  expect_no_parser_words(run.err);
}

INSTANTIATE_TEST_SUITE_P(
    Options, CliRejects,
    ::testing::Values(
        BadCommandLine{{"--duration", "banana"}, "--duration"},
        BadCommandLine{{"--duration", "0s"}, "--duration"},
        BadCommandLine{{"--speed", "fast"}, "--speed"},
        BadCommandLine{{"--speed", "-2"}, "--speed"}, BadCommandLine{{"--seed", "abc"}, "--seed"},
        BadCommandLine{{"--frobnicate"}, "--frobnicate"},
        BadCommandLine{{"--set", "no.such.key=1"}, "no.such.key"},
        BadCommandLine{{"--set", "kernel.heap_bytes=lots"}, "kernel.heap_bytes"},
        BadCommandLine{{"--set", "cpu.pass_cost=0s"}, "cpu.pass_cost"},
        BadCommandLine{{"--set", "novalue"}, "novalue"},
        BadCommandLine{{"--serial", "bogus"}, "--serial"},
        BadCommandLine{{"--serial", "file:"}, "--serial"},
        BadCommandLine{{"--serial", "FILE:x"}, "--serial"},
        BadCommandLine{{"--serial", "pty:/dev/x"}, "--serial"},
        BadCommandLine{{"--serial", "STDOUT"}, "--serial"},
        BadCommandLine{{"--set", "serial.fail_opens=-1"}, "serial.fail_opens"},
        BadCommandLine{{"--set", "serial.fail_opens=some"}, "serial.fail_opens"},
        // Outputs and the waveform's options; with a duration, so that one accepted by mistake
        // ends.
        BadCommandLine{{"--duration", "1s", "--trace", ""}, "--trace"},
        BadCommandLine{{"--duration", "1s", "--vcd", ""}, "--vcd"},
        BadCommandLine{{"--duration", "1s", "--watch", "1s", "--watch-out", ""}, "--watch-out"},
        BadCommandLine{{"--duration", "1s", "--host-socket", ""}, "--host-socket"},
        BadCommandLine{{"--duration", "1s", "--vcd-window", "0s..1s"}, "--vcd"},
        // The default unit, named, still asks for a waveform that is not being written.
        BadCommandLine{{"--duration", "1s", "--vcd-timescale", "100ns"}, "--vcd"},
        BadCommandLine{{"--duration", "1s", "--vcd", "w.vcd", "--vcd-window", "2s..1s"},
                       "--vcd-window"},
        BadCommandLine{{"--duration", "1s", "--vcd", "w.vcd", "--vcd-window", "1s"},
                       "--vcd-window"},
        BadCommandLine{{"--duration", "1s", "--vcd", "w.vcd", "--vcd-timescale", "3ns"},
                       "--vcd-timescale"},
        BadCommandLine{{"--duration", "1s", "--vcd", "w.vcd", "--vcd-timescale", "1ms"},
                       "--vcd-timescale"},
        // The bus settings; with a duration, so that one accepted by mistake ends.
        BadCommandLine{{"--duration", "1s", "--set", "i2c.timeout=banana"}, "i2c.timeout"},
        BadCommandLine{{"--duration", "1s", "--set", "i2c.timeout=500us"}, "i2c.timeout"},
        BadCommandLine{{"--duration", "1s", "--set", "i2c.open_fault=maybe"}, "i2c.open_fault"},
        // A seed is a whole number from 0 to 2^64 - 1, never empty.
        BadCommandLine{{"--seed", "-1"}, "--seed"},
        BadCommandLine{{"--seed", "18446744073709551616"}, "--seed"},
        BadCommandLine{{"--seed", ""}, "--seed"}, BadCommandLine{{"--seed", "+5"}, "--seed"},
        // Slower than pacing honours; the message gives the range.
        BadCommandLine{{"--speed", "1e-16"}, "from 1e-06 to 1e+09"},
        BadCommandLine{{"--speed", "1e10"}, "from 1e-06 to 1e+09"},
        // No time or count overflows on the way in.
        BadCommandLine{{"--duration", "9223372036854775808ps"}, "--duration"},
        BadCommandLine{{"--duration", "1001h"}, "at most 1000h"},
        BadCommandLine{{"--set", "i2c.timeout=2562h"}, "i2c.timeout"},
        BadCommandLine{{"--set", "cpu.pass_cost=1001h"}, "cpu.pass_cost"},
        BadCommandLine{{"--set", "adc1.fault=nack@9223372036854775808ps.."}, "adc1.fault"},
        BadCommandLine{{"--set", "adc2.code=sine:amp=1,period=2562h"}, "adc2.code"},
        BadCommandLine{{"--set", "adc1.code=9223372036854775808"}, "adc1.code"},
        BadCommandLine{{"--set", "opt3001.result_raw=-9223372036854775809"}, "opt3001.result_raw"},
        BadCommandLine{{"--set", "kernel.heap_bytes=99999999999999999999"}, "kernel.heap_bytes"},
        // Only regular files are played back; a device is refused, not read.
        BadCommandLine{{"--set", "opt3001.lux=csv:/dev/zero"}, "opt3001.lux"}));

// A command line of the wrong shape: the whole line the user gets, in this program's words.
struct MisshapenCommandLine {
  const char* name;
  std::vector<std::string> args;
  std::string line;  // what follows "tavrel-sim: error: "
  bool whole = true; // false: `line` is what the line starts with
};

void PrintTo(const MisshapenCommandLine& c, std::ostream* out) {
  *out << c.name;
}

class CliExplains : public ::testing::TestWithParam<MisshapenCommandLine> {};

TEST_P(CliExplains, TheMistakeInOneLineWithStatusTwo) {
  const MisshapenCommandLine& c = GetParam();
  const SimRun run = run_sim(c.args);
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_TRUE(run.out.empty()) << run.out;
  ASSERT_EQ(count_lines(run.err), 1) << run.err;
  const std::string said = "tavrel-sim: error: " + c.line;
  if (c.whole) {
    EXPECT_EQ(run.err, said + "\n");
  } else {
    EXPECT_TRUE(run.err.starts_with(said)) << run.err;
  }
  expect_no_parser_words(run.err);
}

const std::string kListsThem = " (tavrel-sim --help lists the options)";

INSTANTIATE_TEST_SUITE_P(
    Shapes, CliExplains,
    ::testing::Values(
        MisshapenCommandLine{
            "OptionTwice", {"--speed", "max", "--speed", "2"}, "--speed given twice; give it once"},
        MisshapenCommandLine{"OptionTwiceOnceWithEquals",
                             {"--duration=1s", "--duration", "2s"},
                             "--duration given twice; give it once"},
        MisshapenCommandLine{"OptionalValueTwice",
                             {"--stats", "--stats=verbose"},
                             "--stats given twice; give it once"},
        MisshapenCommandLine{"FlagTwice",
                             {"--serial-timestamps", "--serial-timestamps"},
                             "--serial-timestamps given twice; give it once"},
        MisshapenCommandLine{
            "ValueMissingAtTheEnd", {"--duration"}, "--duration needs a value (TIME, e.g. 10s)"},
        MisshapenCommandLine{"ValueMissingAfterEquals",
                             {"--seed="},
                             "--seed needs a value (N, e.g. 7), and has none after '='"},
        // CLI11 would make "--speed" the trace's file name and "max" a stray argument.
        MisshapenCommandLine{
            "ValueMissingBeforeAnotherOption",
            {"--trace", "--speed", "max"},
            "--trace needs a value (FILE, e.g. trace.jsonl), not the option '--speed'"},
        MisshapenCommandLine{
            "FlagGivenAValue", {"--version=yes"}, "--version takes no value, but was given 'yes'"},
        MisshapenCommandLine{
            "UnknownOption", {"--frobnicate"}, "unknown option '--frobnicate'" + kListsThem},
        MisshapenCommandLine{"UnknownShortOption", {"-x"}, "unknown option '-x'" + kListsThem},
        MisshapenCommandLine{"MistypedOption",
                             {"--durtion", "1s"},
                             "unknown option '--durtion'; did you mean --duration?" + kListsThem},
        MisshapenCommandLine{"StrayArgument",
                             {"stray"},
                             "unexpected argument 'stray': tavrel-sim takes options only" +
                                 kListsThem},
        MisshapenCommandLine{
            "TwoValuesForARepeatableOption",
            {"--set", "adc1.code=1", "adc2.code=2"},
            "unexpected argument 'adc2.code=2' after --set 'adc1.code=1': it takes "
            "one value; give --set again for another" +
                kListsThem},
        MisshapenCommandLine{
            "TwoValuesForAnOption",
            {"--duration", "1s", "2s"},
            "unexpected argument '2s' after --duration '1s', which takes one value" + kListsThem},
        MisshapenCommandLine{"ArgumentAfterTheEndOfOptions",
                             {"--duration", "1s", "--", "x"},
                             "unexpected argument 'x' after '--'",
                             false},
        // The pseudo-terminal's settings.
        MisshapenCommandLine{"PtySettingUnknown",
                             {"--serial", "pty:later"},
                             "--serial: 'later' is not a pty setting (pty:wait, pty:link=PATH or "
                             "pty:wait,link=PATH)"},
        MisshapenCommandLine{"PtyWaitTwice",
                             {"--serial", "pty:wait,wait"},
                             "--serial: 'wait' given twice; give it once"},
        MisshapenCommandLine{"PtyLinkWithoutAPath",
                             {"--serial", "pty:wait,link="},
                             "--serial: 'link=' needs a path, e.g. pty:link=/tmp/tavrel-serial"},
        MisshapenCommandLine{
            "PtyWithoutASetting", {"--serial", "pty:"}, "--serial: 'pty:' needs a setting", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, HelpWithAMistakeBesideItIsStillTheHelp) {
  const SimRun run = run_sim({"--frobnicate", "--help"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("tavrel-sim: ")) << run.out;
}

// The help's sections, in order: each heading and the lines up to the next one.
std::vector<std::pair<std::string, std::vector<std::string>>> sections_of(const std::string& help) {
  std::vector<std::pair<std::string, std::vector<std::string>>> sections;
  for (const std::string& line : lines_of(help)) {
    if (!line.empty() && line.back() == ':' && line.front() != ' ') {
      sections.push_back({line.substr(0, line.size() - 1), {}});
    } else if (!sections.empty() && !line.empty()) {
      sections.back().second.push_back(line);
    }
  }
  return sections;
}

TEST(Cli, HelpGroupsTheOptionsNamesTheirValuesAndEndsWithStatusesAndExamples) {
  const SimRun run = run_sim({"--help"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  for (const std::string& line : lines_of(run.out)) {
    EXPECT_LT(line.size(), 100u) << line;
  }
  // CLI11's placeholders say nothing to a reader; an option missing from the layout shows them.
  EXPECT_FALSE(std::regex_search(run.out, std::regex(R"((TEXT|INT|UINT|FLOAT|BOOLEAN))")))
      << run.out;
  const auto sections = sections_of(run.out);
  std::vector<std::string> headings;
  for (const auto& [heading, lines] : sections) {
    headings.push_back(heading);
  }
  ASSERT_EQ(headings, (std::vector<std::string>{"Run", "Outputs", "Scenario", "Debug host", "About",
                                                "Exit status", "Examples"}))
      << run.out;
  // Each option under its group, in order, with what its value is: the left column of each line
  // that starts an option.
  const std::vector<std::vector<std::string>> groups{
      {"--duration TIME", "--speed SPEED", "--seed N", "--set KEY=VALUE", "--list-settings"},
      {"--serial SINK", "--serial-timestamps", "--stats[=verbose]", "--stats-json FILE",
       "--trace FILE", "--vcd FILE", "--vcd-window FROM..UNTIL", "--vcd-timescale UNIT",
       "--plot FILE", "--report FILE"},
      {"--scenario FILE|DIR", "--junit FILE", "-v,--verbose", "--check plausible"},
      {"--host-write TIME:NAME=VALUE", "--host-allow-write NAME[,NAME...]", "--watch PERIOD",
       "--watch-out FILE", "--dump-vars[=FILE]", "--host-socket PATH", "--allow-debugger"},
      {"-h,--help", "--version"}};
  for (std::size_t group = 0; group < groups.size(); ++group) {
    std::vector<std::string> listed;
    for (const std::string& line : sections[group].second) {
      if (line.starts_with("  -")) {
        listed.push_back(line.substr(2, line.find("  ", 2) - 2));
      }
    }
    EXPECT_EQ(listed, groups[group]) << headings[group];
  }
  // The exit statuses 0 to 5, one line each, as docs/command-line.md's table has them.
  const auto& statuses = sections[5].second;
  ASSERT_EQ(statuses.size(), 6u) << run.out;
  for (std::size_t status = 0; status < statuses.size(); ++status) {
    EXPECT_TRUE(statuses[status].starts_with("  " + std::to_string(status) + "  "))
        << statuses[status];
  }
  // Three examples, each a command line and what it does.
  const auto& examples = sections[6].second;
  ASSERT_EQ(examples.size(), 6u) << run.out;
  for (std::size_t i = 0; i < examples.size(); i += 2) {
    EXPECT_TRUE(examples[i].starts_with("  tavrel-sim --")) << examples[i];
    EXPECT_TRUE(examples[i + 1].starts_with("      ")) << examples[i + 1];
  }
}

TEST(Cli, HelpListsEveryOption) {
  const SimRun run = run_sim({"--help"});
  EXPECT_EQ(run.exit_status, 0);
  for (const char* option :
       {"--duration", "--speed", "--seed", "--set", "--list-settings", "--stats", "--trace"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
}

TEST(Cli, ListSettingsGivesEachKeyWithItsDefault) {
  const SimRun run = run_sim({"--list-settings"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_NE(run.out.find("kernel.heap_bytes (default 55832)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("cpu.pass_cost (default "), std::string::npos) << run.out;
  // Every bounded setting states its bounds.
  EXPECT_NE(run.out.find("[a time from 1ms to 1000h]"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[an integer from 0 to 1073741824]"), std::string::npos) << run.out;
}

TEST(Cli, TheLongestTimeRuns) {
  // The bound is what the time arithmetic holds: the longest time-out on a stuck device at the
  // far end of the longest run still ends its transfer.
  const SimRun run =
      run_sim({"--duration", "50ms", "--speed", "max", "--serial", "none", "--set",
               "i2c.timeout=1000h", "--set", "adc1.fault=stuck", "--seed", "18446744073709551615"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
}

TEST(Cli, VersionNamesTheBuild) {
  const SimRun run = run_sim({"--version"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(std::regex_match(
      run.out, std::regex("tavrel-sim [A-Za-z0-9._+-]+\n[A-Za-z]+ build \\(link-time "
                          "optimisation (on|off), profile-guided (on|off), sanitizers (on|off)\\), "
                          "context switching with (fcontext|ucontext)\n")))
      << run.out;
}

TEST(Cli, SummaryShowsSixTasksTakingTurns) {
  const SimRun run = run_sim({"--duration", "200ms", "--speed", "max", "--stats=verbose"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.err.find("duration reached"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("virtual time: 0.200000000s"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("idle task entered 0 times"), std::string::npos) << run.err;
  for (const char* task :
       {"loop ", "loopAdc1Data", "loopAdc2Data", "loopDisplayData", "loophdc1010", "loopopt3001"}) {
    EXPECT_NE(run.err.find(task), std::string::npos) << task;
  }
}

TEST(Cli, HeapTooSmallHaltsBeforeAnyTaskRunsNamingTheTask) {
  TempDir dir;
  const SimRun run = run_sim({"--duration", "1s", "--speed", "max", "--set",
                              "kernel.heap_bytes=6000", "--trace", dir.path("t.jsonl")});
  // Two tasks of 80 + 2048 bytes fit in 6000 bytes; the third, row 2, does not.
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_NE(run.err.find("halted"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("'loopAdc2Data'"), std::string::npos) << run.err;
  const std::string trace = read_file(dir.path("t.jsonl"));
  EXPECT_EQ(trace.find("task_first_run"), std::string::npos) << trace;
}

TEST(Cli, SameOptionsGiveTheSameTraceBytes) {
  TempDir dir;
  const std::vector<std::string> common{"--duration", "1500ms", "--speed", "max", "--seed", "7"};
  std::vector<std::string> first = common;
  first.insert(first.end(), {"--trace", dir.path("a.jsonl")});
  std::vector<std::string> second = common;
  second.insert(second.end(), {"--trace", dir.path("b.jsonl")});
  ASSERT_EQ(run_sim(first).exit_status, 0);
  ASSERT_EQ(run_sim(second).exit_status, 0);
  const std::string a = read_file(dir.path("a.jsonl"));
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, read_file(dir.path("b.jsonl")));
}

TEST(Cli, UnwritableTraceFileIsAnErrorNamingIt) {
  const SimRun run = run_sim({"--duration", "1s", "--trace", "/nonexistent-dir/t.jsonl"});
  EXPECT_NE(run.exit_status, 0);
  EXPECT_NE(run.err.find("/nonexistent-dir/t.jsonl"), std::string::npos) << run.err;
}

} // namespace
} // namespace tavrel::testing

namespace tavrel::testing {
namespace {

TEST(Cli, FastForwardGivesTheSameTraceAndSummaryCounts) {
  TempDir dir;
  const std::vector<std::string> common{"--duration", "2s", "--speed", "max", "--stats=verbose"};
  std::vector<std::string> on = common;
  on.insert(on.end(), {"--trace", dir.path("on.jsonl")});
  std::vector<std::string> off = common;
  off.insert(off.end(), {"--trace", dir.path("off.jsonl"), "--set", "kernel.fast_forward=off"});
  const SimRun with = run_sim(on);
  const SimRun without = run_sim(off);
  ASSERT_EQ(with.exit_status, 0) << with.err;
  ASSERT_EQ(without.exit_status, 0) << without.err;
  EXPECT_EQ(read_file(dir.path("on.jsonl")), read_file(dir.path("off.jsonl")));
  EXPECT_EQ(with.out, without.out);
  // Passes per task are the same: the summary's task lines agree.
  auto task_lines = [](const std::string& summary) {
    return summary.substr(summary.find("passes per task:"));
  };
  EXPECT_EQ(task_lines(with.err), task_lines(without.err));
}

} // namespace
} // namespace tavrel::testing

namespace tavrel::testing {
namespace {

class CliStopSignal : public ::testing::TestWithParam<int> {};

TEST_P(CliStopSignal, EndsAnOpenEndedRunCleanlyWithTheSummary) {
  const SimRun run =
      run_sim_then_signal({"--speed", "realtime", "--stats=verbose"}, 400, GetParam());
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.err.find("ended:        interrupted"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("loopopt3001"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(CtrlCAndTerm, CliStopSignal, ::testing::Values(SIGINT, SIGTERM));

} // namespace
} // namespace tavrel::testing

namespace tavrel::testing {
namespace {

// A hostile value in any option: the error is still one line of bounded length, with the value's
// control bytes escaped and a long value cut.
struct HostileValue {
  const char* name;
  std::vector<std::string> args;
  std::string named; // the option the line must name
};

class CliHostileValue : public ::testing::TestWithParam<HostileValue> {};

TEST_P(CliHostileValue, GetsOneShortLineWithTheValueEscaped) {
  const SimRun run = run_sim(GetParam().args);
  EXPECT_EQ(run.exit_status, 2) << run.err;
  ASSERT_EQ(count_lines(run.err), 1) << run.err;
  EXPECT_EQ(run.err.back(), '\n');
  EXPECT_NE(run.err.find(GetParam().named), std::string::npos) << run.err;
  // The bad value quoted is at most 40 bytes (a path at most 80), never the whole 300.
  EXPECT_LT(run.err.size(), 240U) << run.err;
  for (std::size_t i = 0; i + 1 < run.err.size(); ++i) {
    const auto byte = static_cast<unsigned char>(run.err[i]);
    EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << "raw byte " << int(byte) << " in " << run.err;
  }
  EXPECT_TRUE(run.out.empty()) << run.out;
}

const std::string kLong(300, 'v');

INSTANTIATE_TEST_SUITE_P(
    Options, CliHostileValue,
    ::testing::Values(
        HostileValue{"SeedWithALineBreak", {"--seed", "1\n2"}, "--seed"},
        HostileValue{"LongSeed", {"--seed", kLong}, "--seed"},
        HostileValue{"SerialWithALineBreak", {"--serial", "std\nout"}, "--serial"},
        HostileValue{"LongSerial", {"--serial", kLong}, "--serial"},
        HostileValue{"WindowWithALineBreak",
                     {"--duration", "1s", "--vcd", "w.vcd", "--vcd-window", "1s\n2s"},
                     "--vcd-window"},
        HostileValue{"LongWindow",
                     {"--duration", "1s", "--vcd", "w.vcd", "--vcd-window", kLong + "..2s"},
                     "--vcd-window"},
        HostileValue{"TimescaleWithALineBreak",
                     {"--duration", "1s", "--vcd", "w.vcd", "--vcd-timescale", "1\nns"},
                     "--vcd-timescale"},
        HostileValue{"PlotWithALineBreak", {"--duration", "1s", "--plot", "a\nb.pdf"}, "--plot"},
        HostileValue{"LongPlot", {"--duration", "1s", "--plot", kLong + ".pdf"}, "--plot"},
        HostileValue{"ScenarioThatCannotBeOpened",
                     {"--scenario", "/nonexistent/\n" + kLong + ".yaml"},
                     "--scenario"},
        HostileValue{"UnknownOptionWithALineBreak", {"--frob\nnicate"}, "--frob"},
        HostileValue{"LongUnknownOption", {"--" + kLong}, "unknown option"},
        HostileValue{"StrayArgument", {"--duration", "1s", "stray\x1b[2J"}, "stray"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tavrel::testing
