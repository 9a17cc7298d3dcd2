// The humidity and light sensors in the whole node, as a user of tavrel-sim sees them: their bus
// traffic and cadence in the trace, the light sensor's start-up lines ahead of the reports, and a
// failing sensor that stops nothing else.
#include "run_sim.h"

#include "board/time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

using Bytes = std::vector<int>;

constexpr int kHdc1010 = 0x40;
constexpr int kOpt3001 = 0x44;
constexpr Picoseconds kRun = 5 * kSecond;
// Bus time, waits for the lock behind the converters' transactions and for a turn among six tasks.
constexpr Picoseconds kSlack = 2 * kMillisecond;
constexpr Picoseconds kTimeout = 25 * kMillisecond; // the bus time-out's default

const std::string kLine1 = "before ending transmission\r\n";
const std::string kLine2 = "return to life\r\n";

constexpr Picoseconds min_delay(int ticks) {
  return (ticks - 1) * kTickPeriod;
}
constexpr Picoseconds max_delay(int ticks) {
  return ticks * kTickPeriod;
}

struct Trace {
  std::vector<nlohmann::json> i2c;    // in trace order
  std::vector<nlohmann::json> serial; // one per line

  std::vector<nlohmann::json> of(int addr) const {
    std::vector<nlohmann::json> mine;
    for (const nlohmann::json& e : i2c) {
      if (e["addr"] == addr) {
        mine.push_back(e);
      }
    }
    return mine;
  }
};

Trace parse_trace(const std::string& text) {
  Trace trace;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    nlohmann::json event = nlohmann::json::parse(line);
    if (event["ev"] == "i2c") {
      trace.i2c.push_back(std::move(event));
    } else if (event["ev"] == "serial") {
      trace.serial.push_back(std::move(event));
    }
  }
  return trace;
}

bool is_write(const nlohmann::json& e, const Bytes& bytes) {
  return e["op"] == "write" && e["bytes"].get<Bytes>() == bytes;
}

// Start times of a sensor's cycles, each opened by the pointer write 0x00.
std::vector<Picoseconds> cycle_starts(const std::vector<nlohmann::json>& events) {
  std::vector<Picoseconds> starts;
  for (const nlohmann::json& e : events) {
    if (is_write(e, {0x00})) {
      starts.push_back(e["t_ps"].get<Picoseconds>());
    }
  }
  return starts;
}

// Cycles follow each other within [min, max] and go on to the end of the run.
void expect_cadence(const std::vector<Picoseconds>& starts, Picoseconds min, Picoseconds max) {
  ASSERT_GE(starts.size(), 3u);
  for (std::size_t k = 1; k < starts.size(); ++k) {
    EXPECT_GE(starts[k] - starts[k - 1], min) << "cycle " << k;
    EXPECT_LE(starts[k] - starts[k - 1], max) << "cycle " << k;
  }
  EXPECT_GE(starts.back(), kRun - max) << "the task stopped";
}

// The output after the start-up lines is whole reports: "a", a reading, "b", a reading.
int whole_reports_after_startup(const std::string& out) {
  static const std::regex report("a\r\n-?[0-9]+\\.[0-9]{2}\r\nb\r\n-?[0-9]+\\.[0-9]{2}\r\n");
  if (out.compare(0, kLine1.size() + kLine2.size(), kLine1 + kLine2) != 0) {
    return -1;
  }
  std::string rest = out.substr(kLine1.size() + kLine2.size());
  int reports = 0;
  std::smatch match;
  while (!rest.empty()) {
    if (!std::regex_search(rest, match, report, std::regex_constants::match_continuous)) {
      return -1;
    }
    rest = match.suffix();
    ++reports;
  }
  return reports;
}

TEST(NodeSensors, FiveSecondsShowEachSensorsTrafficAndTheStartupLinesAheadOfTheReports) {
  TempDir dir;
  const SimRun run =
      run_sim({"--duration", "5s", "--speed", "max", "--set", "hdc1010.temperature_raw=0x6000",
               "--set", "opt3001.result_raw=0x5AF0", "--trace", dir.path("t.jsonl")});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_GT(whole_reports_after_startup(run.out), 0) << run.out.substr(0, 200);
  const Trace trace = parse_trace(read_file(dir.path("t.jsonl")));

  // Humidity: one configuration write, then write 0x00, read 2, write 0x01, read 2 per cycle.
  const auto humidity = trace.of(kHdc1010);
  ASSERT_GE(humidity.size(), 1u + 3 * 4);
  EXPECT_TRUE(is_write(humidity[0], {0x02, 0x30}));
  for (std::size_t i = 0; i < humidity.size(); ++i) {
    SCOPED_TRACE("hdc1010 transaction " + std::to_string(i));
    EXPECT_EQ(humidity[i]["task"], "loophdc1010");
    EXPECT_TRUE(humidity[i]["ok"].get<bool>());
    if (i == 0) {
      continue;
    }
    switch ((i - 1) % 4) {
    case 0:
      EXPECT_TRUE(is_write(humidity[i], {0x00}));
      break;
    case 1:
      EXPECT_EQ(humidity[i]["op"], "read");
      EXPECT_EQ(humidity[i]["bytes"].get<Bytes>(), Bytes({0x60, 0x00}));
      break;
    case 2:
      EXPECT_TRUE(is_write(humidity[i], {0x01}));
      break;
    case 3:
      EXPECT_EQ(humidity[i]["op"], "read");
      EXPECT_EQ(humidity[i]["bytes"].size(), 2u);
      break;
    }
  }
  // About 1.46 s of sleep per cycle.
  expect_cadence(cycle_starts(humidity), 3 * min_delay(500), 3 * max_delay(500) + kSlack);

  // Light: one configuration write, then the pointer 0x00 and a two-byte read per cycle.
  const auto light = trace.of(kOpt3001);
  ASSERT_GE(light.size(), 1u + 5 * 2);
  EXPECT_TRUE(is_write(light[0], {0x01, 0xCC, 0x10}));
  for (std::size_t i = 0; i < light.size(); ++i) {
    SCOPED_TRACE("opt3001 transaction " + std::to_string(i));
    EXPECT_EQ(light[i]["task"], "loopopt3001");
    EXPECT_TRUE(light[i]["ok"].get<bool>());
    if (i == 0) {
      continue;
    }
    if (i % 2 == 1) {
      EXPECT_TRUE(is_write(light[i], {0x00}));
    } else {
      EXPECT_EQ(light[i]["op"], "read");
      // The first conversion ends 800 ms after the configuration; from then on the reads carry it.
      if (light[i]["t_ps"].get<Picoseconds>() > 800 * kMillisecond + kSlack) {
        EXPECT_EQ(light[i]["bytes"].get<Bytes>(), Bytes({0x5A, 0xF0}));
      }
    }
  }
  // A value about every 0.98 s.
  expect_cadence(cycle_starts(light), min_delay(1000), max_delay(1000) + kSlack);

  // The first line was on the wire before the configuration's transfer began; the second was
  // handed over after it, so it cannot start before the transfer's end.
  ASSERT_GE(trace.serial.size(), 2u);
  EXPECT_EQ(trace.serial[0]["text"], kLine1);
  EXPECT_EQ(trace.serial[1]["text"], kLine2);
  EXPECT_LT(trace.serial[0]["first_ps"].get<Picoseconds>(), light[0]["t_ps"].get<Picoseconds>());
  EXPECT_GE(trace.serial[1]["first_ps"].get<Picoseconds>(), light[0]["end_ps"].get<Picoseconds>());
}

struct FaultCase {
  const char* name;
  const char* setting;
  int faulty;
  const char* error;
};

void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.name;
}

class NodeSensorFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(NodeSensorFaults, SensorThatFailsStopsNoTask) {
  const FaultCase& c = GetParam();
  TempDir dir;
  const SimRun run = run_sim(
      {"--duration", "5s", "--speed", "max", "--set", c.setting, "--trace", dir.path("t.jsonl")});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // The converters and the report go on: reports follow the start-up lines throughout the run.
  EXPECT_GT(whole_reports_after_startup(run.out), 0) << run.out.substr(0, 200);
  const Trace trace = parse_trace(read_file(dir.path("t.jsonl")));
  ASSERT_FALSE(trace.serial.empty());
  EXPECT_GE(trace.serial.back()["t_ps"].get<Picoseconds>(), kRun - kSecond);

  for (const nlohmann::json& e : trace.of(c.faulty)) {
    EXPECT_FALSE(e["ok"].get<bool>());
    EXPECT_EQ(e.value("error", std::string()), c.error);
  }
  // Both sensor tasks keep their cycles, each slowed by at most a time-out per transaction.
  expect_cadence(cycle_starts(trace.of(kHdc1010)), 3 * min_delay(500),
                 3 * max_delay(500) + 4 * kTimeout + kSlack);
  expect_cadence(cycle_starts(trace.of(kOpt3001)), min_delay(1000),
                 max_delay(1000) + 2 * kTimeout + kSlack);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NodeSensorFaults,
    ::testing::Values(FaultCase{"HumidityNacks", "hdc1010.fault=nack", kHdc1010, "nack"},
                      FaultCase{"HumidityHangs", "hdc1010.fault=stuck", kHdc1010, "timeout"},
                      FaultCase{"LightNacks", "opt3001.fault=nack", kOpt3001, "nack"},
                      FaultCase{"LightHangs", "opt3001.fault=stuck", kOpt3001, "timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tavrel::testing
