// tavrel-sim --check plausible and a scenario's tracks and plausible: true on real runs: the
// shipped scenarios are plausible (but for two that silence a channel on purpose), and each way a
// reading goes wrong gets its one line in the node's terms.
#include "system/run_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

bool full_match(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// `text` as an expression that matches it alone.
std::string quoted(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
}

// The scenarios that silence a channel on purpose, and the checks that say so: the node cannot
// report a converter whose ready line is quiet (reports wait for both channels, so the other one
// goes out of reports too), nor anything when its serial port never opens (the firmware does not
// try to open it again).
struct Silenced {
  std::string scenario;
  std::vector<std::string> failures; // each failure line starts with one of these
};
const std::vector<Silenced> kSilenced = {
    {"quiet-ready-line.yaml",
     {"adc1 went into no report from ", "adc2 went into no report from ",
      "raw_adc_2 was "}}, // unchanged while adc2.code moves
    {"serial-never-opens.yaml",
     {"adc1 went into no report from 1.500000s to 3.000000s (",
      "adc2 went into no report from 1.500000s to 3.000000s ("}},
};

class ShippedScenario : public ::testing::TestWithParam<std::string> {};

TEST_P(ShippedScenario, IsPlausible) {
  const std::string& path = GetParam();
  const SimRun run = run_sim({"--scenario", path, "--serial", "none", "--check", "plausible"});
  const std::string name = std::filesystem::path(path).filename().string();
  const auto silenced = std::find_if(kSilenced.begin(), kSilenced.end(),
                                     [&](const Silenced& s) { return s.scenario == name; });
  if (silenced == kSilenced.end()) {
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.err.find(": passed ("), std::string::npos) << run.err;
    return;
  }
  EXPECT_EQ(run.exit_status, 1) << run.err;
  const auto lines = tool_lines_of(run.err);
  ASSERT_GE(lines.size(), 2U) << run.err;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string opening = "tavrel-sim: " + path + ": ";
    ASSERT_EQ(lines[i].rfind(opening, 0), 0U) << lines[i];
    const std::string said = lines[i].substr(opening.size());
    EXPECT_TRUE(std::any_of(silenced->failures.begin(), silenced->failures.end(),
                            [&](const std::string& f) { return said.rfind(f, 0) == 0; }))
        << said;
  }
}

INSTANTIATE_TEST_SUITE_P(Shipped, ShippedScenario, ::testing::ValuesIn(shipped_scenarios()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = std::filesystem::path(info.param).stem().string();
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// A run, and the one failure line --check plausible gives it (an expression matched against
// the whole line after "tavrel-sim: --check plausible: ").
struct Implausible {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> lines; // every failure, in the order printed
};

class ImplausibleRun : public ::testing::TestWithParam<Implausible> {};

TEST_P(ImplausibleRun, IsSaidInTheNodesTerms) {
  std::vector<std::string> args = {"--speed", "max", "--serial", "none", "--check", "plausible"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const SimRun run = run_sim(args);
  EXPECT_EQ(run.exit_status, 1) << run.err;
  const auto lines = tool_lines_of(run.err);
  ASSERT_EQ(lines.size(), GetParam().lines.size() + 1) << run.err;
  for (std::size_t i = 0; i < GetParam().lines.size(); ++i) {
    const std::string opening = "tavrel-sim: --check plausible: ";
    ASSERT_EQ(lines[i].rfind(opening, 0), 0U) << lines[i];
    EXPECT_TRUE(full_match(lines[i].substr(opening.size()), GetParam().lines[i]))
        << lines[i] << "\n  expected: " << GetParam().lines[i];
  }
  EXPECT_EQ(lines.back().rfind("tavrel-sim: scenario --check plausible: failed (", 0), 0U);
}

const std::string kTime = "[0-9]+\\.[0-9]{6}s";
const std::string kNumber = "-?[0-9.]+";

INSTANTIATE_TEST_SUITE_P(
    Cases, ImplausibleRun,
    ::testing::Values(
        // The firmware stands in for a bug by a host write: the humidity register 0x7000 taken
        // as a temperature is 32.1875 degrees, where the temperature register 0x6000 is 21.875.
        Implausible{"HumidityReadAsTemperature",
                    {"--duration", "6s", "--set", "hdc1010.temperature_raw=0x6000", "--set",
                     "hdc1010.humidity_raw=0x7000", "--host-allow-write", "tempC_g", "--host-write",
                     "4s:tempC_g=32.1875"},
                    {"tempC_g published 32\\.1875 at 4\\.000000s; hdc1010\\.temperature_raw was "
                     "24576 throughout the 3s before \\(21\\.875 as tempC_g\\) \\(tracks within "
                     "0\\.0026177\\)",
                     "tempC_g went from 21\\.875 to 32\\.1875 at 4\\.000000s; "
                     "hdc1010\\.temperature_raw moved it by at most 0 since " +
                         kTime + " \\(no jump beyond its input's\\)"}},
        // The converter's configuration word 0xC460 taken as a result, two's complement.
        Implausible{"ConverterAtItsConfigurationWord",
                    {"--duration", "5s", "--set", "adc1.code=0x1234", "--host-allow-write",
                     "raw_adc_1", "--host-write", "3s:raw_adc_1=-15264"},
                    {"raw_adc_1 published -15264 at 3\\.000000s; adc1\\.code was 4660 "
                     "throughout the 250ms before \\(tracks within 0\\.5\\)",
                     "raw_adc_1 went from 4660 to -15264 at 3\\.000000s; adc1\\.code moved it by "
                     "at most 0 since " +
                         kTime + " \\(no jump beyond its input's\\)"}},
        // The sensor answers its readings of before 3 s while the temperature rises 0.25 degrees
        // a second (and the humidity drifts): frozen readings, republished every cycle.
        Implausible{"AStaleSensor",
                    {"--duration", "20s", "--set",
                     "hdc1010.temperature_c=ramp:from=20,to=30,period=40s", "--set",
                     "hdc1010.fault=stale@3s..15s"},
                    {"humidity_g was " + kNumber + " from " + kTime + " to " + kTime +
                         "; hdc1010\\.humidity_pct went from " + kNumber + " to " + kNumber +
                         " in the 6s before \\(at most 6s old while its input moves\\)",
                     "tempC_g was 20\\.[0-9]+ from " + kTime + " to " + kTime +
                         "; hdc1010\\.temperature_c went from 2[01]\\.[0-9]+ to 2[12]\\.[0-9]+ "
                         "in the 6s before \\(at most 6s old while its input moves\\)",
                     "tempF_g was 6[89]\\.[0-9]+ from " + kTime + " to " + kTime +
                         "; hdc1010\\.temperature_c went from " + kNumber + " to " + kNumber +
                         " in the 6s before \\(" + kNumber + " to " + kNumber +
                         " as tempF_g\\) \\(at most 6s old while its input moves\\)"}},
        // The sensor leaves the bus for good at 3 s: nothing is read, the readings freeze while
        // the temperature (and the humidity) drift on.
        Implausible{"ASilentSensor",
                    {"--duration", "12s", "--set", "hdc1010.fault=nack@3s.."},
                    {"humidity_g was " + kNumber + " from " + kTime + " to " + kTime +
                         "; hdc1010\\.humidity_pct went from " + kNumber + " to " + kNumber +
                         " in the 6s before \\(at most 6s old while its input moves\\)",
                     "hdc1010 gave no reading from " + kTime +
                         " to 12\\.000000s \\(heard at least every 6s\\)",
                     "tempC_g was " + kNumber + " from " + kTime + " to " + kTime +
                         "; hdc1010\\.temperature_c went from " + kNumber + " to " + kNumber +
                         " in the 6s before \\(at most 6s old while its input moves\\)",
                     "tempF_g was " + kNumber + " from " + kTime + " to " + kTime +
                         "; hdc1010\\.temperature_c went from " + kNumber + " to " + kNumber +
                         " in the 6s before \\(" + kNumber + " to " + kNumber +
                         " as tempF_g\\) \\(at most 6s old while its input moves\\)"}},
        // A light level beyond the sensor's full scale reads as full scale: plausible. A
        // converter input switched to a constant far from where it was is followed: plausible.
        // Neither is here; a quiet ready line is: the channel goes out of reports.
        Implausible{"AQuietReadyLine",
                    {"--duration", "4s", "--set", "adc1.fault=quiet@2s.."},
                    {"raw_adc_1 was " + kNumber + " from " + kTime + " to " + kTime +
                         "; adc1\\.code went from " + kNumber + " to " + kNumber +
                         " in the 500ms before \\(at most 500ms old while its input moves\\)",
                     "adc1 went into no report from " + kTime +
                         " to 4\\.000000s \\(heard at least every 500ms\\)",
                     "adc2 went into no report from " + kTime +
                         " to 4\\.000000s \\(heard at least every 500ms\\)"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Plausible, AHealthyRunPassesEveryCheckOfEveryReading) {
  // Inputs that move, set while the run goes on, beyond a part's range, and a rate change.
  const SimRun run =
      run_sim({"--speed", "max", "--serial", "none", "--check", "plausible", "--duration", "30s",
               "--set", "opt3001.lux=sine:center=40000,amp=60000,period=7s", "--set",
               "hdc1010.temperature_c=triangle:from=-60,to=140,period=20s", "--set",
               "adc2.code=noise:amp=40000,step=3ms", "--host-write", "10s:sps_samples=7",
               "--host-write", "20s:sps_samples=0"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.err.find("tavrel-sim: scenario --check plausible: passed (28 expectations held)"),
            std::string::npos)
      << run.err;
}

TEST(Plausible, AScenariosTracksIsJudgedAtItsPlaceWithItsOwnLag) {
  TempDir dir;
  const std::string path = dir.path("t.yaml");
  // 60 %RH from 5 s while the sensor is away until 8 s: humidity_g keeps 50 until the first
  // cycle after, which a lag of 2 s does not allow and one of 6 s does.
  write_text(path, "run: {duration: 12s}\n"
                   "inputs: {hdc1010.humidity_pct: 50}\n"
                   "steps:\n"
                   "  - {at: 4s, fault: {hdc1010: nack}}\n"
                   "  - {at: 5s, set: {hdc1010.humidity_pct: 60}}\n"
                   "  - {at: 8s, fault: {hdc1010: none}}\n"
                   "expect:\n"
                   "  - {tracks: {global: humidity_g, within: 0.01, lag: 2s}}\n"
                   "  - {tracks: {global: humidity_g, input: hdc1010.humidity_pct, within: 0.01, "
                   "lag: 6s}}\n");
  const SimRun run = run_sim({"--scenario", path, "--serial", "none"});
  EXPECT_EQ(run.exit_status, 1) << run.err;
  const auto lines = tool_lines_of(run.err);
  ASSERT_EQ(lines.size(), 2U) << run.err;
  EXPECT_TRUE(full_match(lines[0], "tavrel-sim: " + quoted(path) + ":8:5: humidity_g was 50 at " +
                                       kTime + ", unchanged since " + kTime +
                                       "; hdc1010\\.humidity_pct was 60 throughout the 2s "
                                       "before \\(tracks within 0\\.01\\)"))
      << lines[0];
  EXPECT_EQ(lines[1], "tavrel-sim: scenario " + path + ": failed (1 problem, 2 expectations)");
}

TEST(Plausible, TheCheckIsRefusedWhenMisspelt) {
  const SimRun run = run_sim({"--check", "plausibel", "--duration", "1s"});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_NE(run.err.find("expected --check plausible, not 'plausibel'"), std::string::npos)
      << run.err;
}

} // namespace
} // namespace tavrel::testing
