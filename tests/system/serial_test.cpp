// The node's serial output as a user of tavrel-sim gets it: the --serial sinks, the trace's serial
// lines, the summary's counts, and the reports themselves.
#include "run_sim.h"

#include "board/time.h"
#include "support/sensors.h"
#include "support/timing.h"
#include "support/trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

// "a", converter 1's reading, "b", converter 2's reading, for inputs 0xFB2E (-1234) and 0x7FFF.
const std::string kReport = "a\r\n-1234.00\r\nb\r\n32767.00\r\n";
// What the light sensor's driver writes while it configures the sensor, before any report.
const std::string kLightStartup = std::string(kLightLine1) + kLightLine2;

const std::vector<std::string> kFixedReadings{"--speed",          "max",   "--set",
                                              "adc1.code=0xFB2E", "--set", "adc2.code=0x7FFF"};

std::vector<std::string> args(std::vector<std::string> more) {
  std::vector<std::string> all = kFixedReadings;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

int count_lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The reports in `out` after the optional start-up lines; -1 if anything else is there.
int whole_reports(const std::string& out) {
  std::string rest = out;
  if (rest.starts_with(kLightStartup)) {
    rest.erase(0, kLightStartup.size());
  }
  if (rest.size() % kReport.size() != 0) {
    return -1;
  }
  for (std::size_t i = 0; i < rest.size(); i += kReport.size()) {
    if (rest.compare(i, kReport.size(), kReport) != 0) {
      return -1;
    }
  }
  return static_cast<int>(rest.size() / kReport.size());
}

TEST(SerialCli, FileThatCannotBeOpenedStopsTheStartNamingIt) {
  const SimRun run = run_sim(args({"--duration", "1s", "--serial", "file:/nonexistent-dir/o.bin"}));
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(count_lines(run.err), 1) << run.err;
  EXPECT_NE(run.err.find("/nonexistent-dir/o.bin"), std::string::npos) << run.err;
}

TEST(SerialRun, ThreeSecondsOfFixedReadingsAreWholeReportsAtTheConverterRate) {
  TempDir dir;
  const SimRun run = run_sim(args({"--duration", "3s", "--serial", "file:" + dir.path("out.bin"),
                                   "--trace", dir.path("t.jsonl")}));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(run.out.empty()) << "file: sends nothing to stdout";
  const std::string out = read_file(dir.path("out.bin"));
  const int reports = whole_reports(out);
  ASSERT_GT(reports, 0) << out.substr(0, 400);

  // Each report needs a fresh conversion from both converters, which convert 64 times a second at
  // the node's rate code 3: consecutive reports are one conversion period apart, give or take the
  // polling and the bus reads. The first report may instead carry conversions that ended while the
  // channels were still being set up, so the rhythm is measured from the second on.
  std::vector<Picoseconds> report_starts;
  for (const SerialLine& line : Trace::read(dir.path("t.jsonl")).serial()) {
    if (line.text == "a\r\n") {
      report_starts.push_back(line.first);
    }
  }
  ASSERT_EQ(static_cast<int>(report_starts.size()), reports);
  constexpr Picoseconds kPeriod = kSecond / 64;
  ASSERT_GT(report_starts.size(), 100u) << "fewer reports than 1.5 s of conversions";
  for (std::size_t i = 2; i < report_starts.size(); ++i) {
    const Picoseconds gap = report_starts[i] - report_starts[i - 1];
    EXPECT_NEAR(gap, kPeriod, kTaskSlack) << "between reports " << i - 1 << " and " << i;
  }
}

TEST(SerialRun, EachReportIsFourUnbrokenLinesWithAFreshReadingFromBothChannels) {
  // Both inputs ramp by 10,000 codes a second, so every conversion gives a new value: a report
  // that repeated a reading would show it as a value that did not grow.
  const SimRun run = run_sim({"--duration", "3s", "--speed", "max", "--set",
                              "adc1.code=ramp:from=-15000,to=25000,period=4s", "--set",
                              "adc2.code=ramp:from=0,to=40000,period=4s"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::string rest = run.out;
  if (rest.starts_with(kLightStartup)) {
    rest.erase(0, kLightStartup.size());
  }
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < rest.size();) {
    const std::size_t end = rest.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "unterminated line at byte " << start;
    lines.push_back(rest.substr(start, end - start));
    start = end + 2;
  }
  ASSERT_EQ(lines.size() % 4, 0u);
  ASSERT_GT(lines.size(), 4u * 100);
  double previous1 = -1e9;
  double previous2 = -1e9;
  for (std::size_t i = 0; i < lines.size(); i += 4) {
    ASSERT_EQ(lines[i], "a") << "report " << i / 4;
    ASSERT_EQ(lines[i + 2], "b") << "report " << i / 4;
    for (const std::size_t value_line : {i + 1, i + 3}) {
      ASSERT_TRUE(lines[value_line].ends_with(".00")) << lines[value_line];
    }
    const double reading1 = std::stod(lines[i + 1]);
    const double reading2 = std::stod(lines[i + 3]);
    EXPECT_GT(reading1, previous1) << "report " << i / 4 << " repeats channel 1's reading";
    EXPECT_GT(reading2, previous2) << "report " << i / 4 << " repeats channel 2's reading";
    previous1 = reading1;
    previous2 = reading2;
  }
}

TEST(SerialRun, StdoutIsTheDefaultAndCarriesTheSameBytesAsAFile) {
  TempDir dir;
  const SimRun to_stdout = run_sim(args({"--duration", "1s"}));
  const SimRun to_file = run_sim(args({"--duration", "1s", "--serial", "file:" + dir.path("o")}));
  const SimRun to_none = run_sim(args({"--duration", "1s", "--serial", "none"}));
  ASSERT_EQ(to_stdout.exit_status, 0) << to_stdout.err;
  ASSERT_EQ(to_file.exit_status, 0) << to_file.err;
  ASSERT_EQ(to_none.exit_status, 0) << to_none.err;
  EXPECT_FALSE(to_stdout.out.empty());
  EXPECT_EQ(to_stdout.out, read_file(dir.path("o")));
  EXPECT_TRUE(to_none.out.empty());
}

TEST(SerialRun, TraceHoldsEveryByteLineByLineWithItsWireTime) {
  TempDir dir;
  const SimRun run = run_sim(args(
      {"--duration", "1s", "--serial", "file:" + dir.path("o"), "--trace", dir.path("t.jsonl")}));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const auto events = Trace::read(dir.path("t.jsonl")).serial();
  ASSERT_FALSE(events.empty());
  std::string joined;
  Picoseconds previous_end = -1;
  for (const SerialLine& e : events) {
    const std::string& text = e.text;
    joined += text;
    EXPECT_TRUE(text.ends_with("\n")) << text;
    const Picoseconds first = e.first;
    const Picoseconds last = e.last;
    EXPECT_GE(first, previous_end);
    // A line goes out unbroken: 10 bits a byte at 115200 baud, to within the picosecond rounding
    // of each end.
    const __int128 error = static_cast<__int128>(last - first) * 115200 -
                           static_cast<__int128>(text.size()) * 10 * 1'000'000'000'000;
    EXPECT_LE(error < 0 ? -error : error, 115200) << text;
    previous_end = last;
  }
  EXPECT_EQ(joined, read_file(dir.path("o")));
}

TEST(SerialRun, SummaryCountsTheBytesThatLeftTheWire) {
  TempDir dir;
  const SimRun run =
      run_sim(args({"--duration", "1s", "--serial", "file:" + dir.path("o"), "--stats"}));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string sent = std::to_string(read_file(dir.path("o")).size()) + " sent";
  EXPECT_NE(run.err.find("serial:       115200 baud"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(sent), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("0 of 1 opens failed"), std::string::npos) << run.err;
}

// A port whose opens fail: the first Serial.begin is the report task's, the second the humidity
// task's, so one failure is made good by the second begin and two leave the port closed for good.
struct OpenFailure {
  const char* name;
  const char* setting;
  bool reports;                        // whole reports reach the file; otherwise nothing does
  std::vector<std::string> in_summary; // what --stats says of the port
};

void PrintTo(const OpenFailure& c, std::ostream* out) {
  *out << c.name;
}

class SerialOpenFailure : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(SerialOpenFailure, SummarySaysHowManyOpensFailed) {
  const OpenFailure& c = GetParam();
  TempDir dir;
  std::vector<std::string> more{"--duration", "2s", "--serial", "file:" + dir.path("o"), "--stats"};
  append_settings(more, {c.setting});
  const SimRun run = run_sim(args(more));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string out = read_file(dir.path("o"));
  if (c.reports) {
    EXPECT_GT(whole_reports(out), 0);
  } else {
    EXPECT_TRUE(out.empty());
  }
  for (const std::string& said : c.in_summary) {
    EXPECT_NE(run.err.find(said), std::string::npos) << said << "\n" << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Opens, SerialOpenFailure,
                         ::testing::Values(OpenFailure{"FirstFailsHumidityTasksBeginOpensIt",
                                                       "serial.fail_opens=1",
                                                       true,
                                                       {"1 of 2 opens failed"}},
                                           OpenFailure{"BothFailNothingIsSent",
                                                       "serial.fail_opens=2",
                                                       false,
                                                       {"never opened", "2 of 2 opens failed"}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tavrel::testing
