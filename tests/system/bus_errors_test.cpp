// The whole node when one bus transaction fails, as a user of tavrel-sim runs it: a refused write
// is sent again, a failed read leaves the published value, and no reading is ever made of bytes
// that were not that reading (a configuration word, the other register, a write's own bytes).
//
// Every window below is placed on a transaction by the firmware's documented timing: the
// converters' start-up writes at 0, 300, 600 and 900 ticks (the result pointer ends about
// 879 ms in), their reprogramming 300 ticks after a rate change, the humidity cycle's pointer
// writes 500 ticks apart from 300 ticks on, the light cycle's every 1000 ticks.
//
// Expected values are the documented conversions: code 0x1234 is 4660; raw temperature 0x6000 is
// 21.875 °C and 71.375 °F; raw humidity 0x7000 is 43.75 %; light register 0x49C9 is mantissa 2505
// at exponent 4, shifted right by 2: 626.
#include "run_sim.h"

#include "support/sensors.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

struct BusErrorCase {
  const char* name;
  std::vector<std::string> args; // besides --speed max, the watch and the dump
  int min_reports;
  // The texts every converter 1 reading on the serial line must be one of; empty: any.
  std::set<std::string> channel_1_readings;
  // Globals and every value each may hold at any sample of the run (every 1 ms).
  std::map<std::string, std::set<double>> watched;
  // Lines of the dump at the end.
  std::vector<std::string> at_end;
};

void PrintTo(const BusErrorCase& c, std::ostream* out) {
  *out << c.name;
}

class NodeUnderBusError : public ::testing::TestWithParam<BusErrorCase> {};

TEST_P(NodeUnderBusError, KeepsReportingAndPublishesOnlyItsOwnReadings) {
  const BusErrorCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> args = {"--speed",
                                   "max",
                                   "--watch",
                                   "1ms",
                                   "--watch-out",
                                   dir.path("watch.csv"),
                                   "--dump-vars=" + dir.path("dump")};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const SimRun run = run_sim(args);
  ASSERT_EQ(run.exit_status, 0) << run.err;

  EXPECT_GE(whole_reports_after_startup(run.out), c.min_reports) << run.out.substr(0, 300);
  if (!c.channel_1_readings.empty()) {
    for (const auto& [text, count] : channel_readings(run.out, "a")) {
      EXPECT_TRUE(c.channel_1_readings.count(text) == 1)
          << "converter 1 reported " << text << " " << count << " times";
    }
  }
  const auto columns = csv_columns(read_file(dir.path("watch.csv")));
  for (const auto& [global, allowed] : c.watched) {
    ASSERT_TRUE(columns.count(global) == 1) << global;
    std::set<double> taken(columns.at(global).begin(), columns.at(global).end());
    for (double value : taken) {
      EXPECT_TRUE(allowed.count(value) == 1) << global << " took " << value;
    }
  }
  const std::vector<std::string> dump = lines_of(read_file(dir.path("dump")));
  for (const std::string& line : c.at_end) {
    EXPECT_NE(std::find(dump.begin(), dump.end(), line), dump.end()) << line;
  }
}

const std::map<std::string, std::set<double>> kHumidityOnlyItsOwn = {
    {"tempC_g", {0.0, 21.875}}, {"tempF_g", {0.0, 71.375}}, {"humidity_g", {0.0, 43.75}}};
const std::vector<std::string> kHumidityRaws = {"--set", "hdc1010.temperature_raw=0x6000", "--set",
                                                "hdc1010.humidity_raw=0x7000"};

std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

INSTANTIATE_TEST_SUITE_P(
    Reproducers, NodeUnderBusError,
    ::testing::Values(
        // Without a new pointer every read returned the configuration word 0xC460 (-15264).
        BusErrorCase{"ConverterResultPointerRefusedAtStartUp",
                     {"--duration", "10s", "--set", "adc1.code=0x1234", "--set",
                      "adc1.fault=nack@878ms..879ms"},
                     500,
                     {"4660.00"},
                     {{"raw_adc_1", {0.0, 4660.0}}},
                     {"raw_adc_1 = 4660"}},
        // The same after a change to rate code 5 (0xC4A0, -15200).
        BusErrorCase{"ConverterResultPointerRefusedAfterARateChange",
                     {"--duration", "3s", "--set", "adc1.code=0x1234", "--host-write",
                      "1s:sps_samples=5", "--set", "adc1.fault=nack@1293ms..1294ms"},
                     200,
                     {"4660.00"},
                     {{"raw_adc_1", {0.0, 4660.0}}},
                     {"raw_adc_1 = 4660", "previous_SPS = 5"}},
        // A converter without its ready signal silenced every report for good.
        BusErrorCase{"ConverterHighThresholdRefused",
                     {"--duration", "3s", "--set", "adc1.fault=nack@292ms..294ms"},
                     50,
                     {},
                     {},
                     {}},
        // The threshold sent again moves the converter's pointer: the result pointer follows it,
        // so the readings are the result register's 0x1234, never the threshold's 0x8000
        // (-32768.00 in every report).
        BusErrorCase{"ConverterThresholdSentAgainThenTheResultPointer",
                     {"--duration", "3s", "--set", "adc1.code=0x1234", "--set",
                      "adc1.fault=nack@292ms..294ms"},
                     50,
                     {"4660.00"},
                     {{"raw_adc_1", {0.0, 4660.0}}},
                     {"raw_adc_1 = 4660"}},
        BusErrorCase{"ConverterConfigurationRefused",
                     {"--duration", "3s", "--set", "adc2.fault=nack@585ms..587ms"},
                     50,
                     {},
                     {},
                     {"previous_SPS = 3"}},
        // The first read fails for a second: the reading stays at its start value, never the
        // pointer byte a write left in the buffer (which reported 196.00).
        BusErrorCase{"ConverterReadsRefused",
                     {"--duration", "3s", "--set", "adc1.code=0x1234", "--set",
                      "adc1.fault=nack@879000us..2s"},
                     100,
                     {"0.00", "4660.00"},
                     {{"raw_adc_1", {0.0, 4660.0}}, {"data_adc_1[0]", {0.0, 0x12}}},
                     {"raw_adc_1 = 4660", "data_adc_1[0] = 18", "data_adc_1[1] = 52"}},
        // Humidity bytes read as a temperature gave 32.1875 °C.
        BusErrorCase{
            "HumidityPointerRefused",
            with({"--duration", "8s", "--set", "hdc1010.fault=nack@1.7s..5s"}, kHumidityRaws),
            100,
            {},
            kHumidityOnlyItsOwn,
            {"tempC_g = 21.875", "humidity_g = 43.75"}},
        // The sensor away for four seconds gave -39 °C while away and 42 °C after.
        BusErrorCase{
            "HumiditySensorAway",
            with({"--duration", "10s", "--set", "hdc1010.fault=nack@4s..8s"}, kHumidityRaws),
            100,
            {},
            kHumidityOnlyItsOwn,
            {"tempC_g = 21.875", "tempF_g = 71.375", "humidity_g = 43.75"}},
        // Failed reads after the pointer writes gave 0 % and -40 °C from the pointer bytes.
        BusErrorCase{
            "HumidityReadsRefused",
            with({"--duration", "3s", "--set", "hdc1010.fault=nack@2s..5s"}, kHumidityRaws),
            50,
            {},
            kHumidityOnlyItsOwn,
            {"tempC_g = 21.875", "tempF_g = 71.375", "humidity_g = 43.75"}},
        // The light cycle's read refused just after its pointer was taken: it gave 3.
        BusErrorCase{"LightReadRefused",
                     {"--duration", "3s", "--set", "opt3001.result_raw=0x49C9", "--set",
                      "opt3001.fault=nack@1953215us..1960ms"},
                     50,
                     {},
                     {{"light_reading", {0.0, 626.0}}},
                     {"light_reading = 626"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tavrel::testing
