// The humidity and light sensors in the whole node, as a user of tavrel-sim sees them: their bus
// traffic and cadence in the trace, the light sensor's start-up lines ahead of the reports, and a
// failing sensor that stops nothing else.
#include "run_sim.h"

#include "board/time.h"
#include "support/sensors.h"
#include "support/timing.h"
#include "support/trace.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

constexpr Picoseconds kRun = 5 * kSecond;

bool is_write(const BusEvent& e, const Bytes& bytes) {
  return e.op == "write" && e.bytes == bytes;
}

TEST(NodeSensors, FiveSecondsShowEachSensorsTrafficAndTheStartupLinesAheadOfTheReports) {
  TempDir dir;
  const SimRun run =
      run_sim({"--duration", "5s", "--speed", "max", "--set", "hdc1010.temperature_raw=0x6000",
               "--set", "opt3001.result_raw=0x5AF0", "--trace", dir.path("t.jsonl")});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_GT(whole_reports_after_startup(run.out), 0) << run.out.substr(0, 200);
  const Trace trace = Trace::read(dir.path("t.jsonl"));

  // Humidity: one configuration write, then write 0x00, read 2, write 0x01, read 2 per cycle.
  const auto humidity = trace.bus(kHdc1010);
  ASSERT_GE(humidity.size(), 1u + 3 * 4);
  EXPECT_TRUE(is_write(humidity[0], {0x02, 0x30}));
  for (std::size_t i = 0; i < humidity.size(); ++i) {
    SCOPED_TRACE("hdc1010 transaction " + std::to_string(i));
    EXPECT_EQ(humidity[i].task, "loophdc1010");
    EXPECT_TRUE(humidity[i].ok);
    if (i == 0) {
      continue;
    }
    switch ((i - 1) % 4) {
    case 0:
      EXPECT_TRUE(is_write(humidity[i], {0x00}));
      break;
    case 1:
      EXPECT_EQ(humidity[i].op, "read");
      EXPECT_EQ(humidity[i].bytes, Bytes({0x60, 0x00}));
      break;
    case 2:
      EXPECT_TRUE(is_write(humidity[i], {0x01}));
      break;
    case 3:
      EXPECT_EQ(humidity[i].op, "read");
      EXPECT_EQ(humidity[i].bytes.size(), 2u);
      break;
    }
  }
  // About 1.46 s of sleep per cycle.
  expect_cadence(cycle_starts(humidity), kHumidityCycle.min_sleep,
                 kHumidityCycle.max_sleep + kNodeSlack, kRun);

  // Light: one configuration write, then the pointer 0x00 and a two-byte read per cycle.
  const auto light = trace.bus(kOpt3001);
  ASSERT_GE(light.size(), 1u + 5 * 2);
  EXPECT_TRUE(is_write(light[0], {0x01, 0xCC, 0x10}));
  for (std::size_t i = 0; i < light.size(); ++i) {
    SCOPED_TRACE("opt3001 transaction " + std::to_string(i));
    EXPECT_EQ(light[i].task, "loopopt3001");
    EXPECT_TRUE(light[i].ok);
    if (i == 0) {
      continue;
    }
    if (i % 2 == 1) {
      EXPECT_TRUE(is_write(light[i], {0x00}));
    } else {
      EXPECT_EQ(light[i].op, "read");
      // The first conversion ends 800 ms after the configuration; from then on the reads carry it.
      if (light[i].start > 800 * kMillisecond + kNodeSlack) {
        EXPECT_EQ(light[i].bytes, Bytes({0x5A, 0xF0}));
      }
    }
  }
  // A value about every 0.98 s.
  expect_cadence(cycle_starts(light), kLightCycle.min_sleep, kLightCycle.max_sleep + kNodeSlack,
                 kRun);

  // The first line was on the wire before the configuration's transfer began; the second was
  // handed over after it, so it cannot start before the transfer's end.
  const auto serial = trace.serial();
  ASSERT_GE(serial.size(), 2u);
  EXPECT_EQ(serial[0].text, kLightLine1);
  EXPECT_EQ(serial[1].text, kLightLine2);
  EXPECT_LT(serial[0].first, light[0].start);
  EXPECT_GE(serial[1].first, light[0].end);
}

// The same faults as the tabs' unit tests, now in the whole node with the converters and the
// report beside the sensor tasks.
class NodeSensorFaults : public ::testing::TestWithParam<SensorFault> {};

TEST_P(NodeSensorFaults, SensorThatFailsStopsNoTask) {
  const SensorFault& c = GetParam();
  TempDir dir;
  std::vector<std::string> args{"--duration", "5s",      "--speed",
                                "max",        "--trace", dir.path("t.jsonl")};
  append_settings(args, {c.setting});
  const SimRun run = run_sim(args);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // The converters and the report go on: reports follow the start-up lines throughout the run.
  EXPECT_GT(whole_reports_after_startup(run.out), 0) << run.out.substr(0, 200);
  const Trace trace = Trace::read(dir.path("t.jsonl"));
  const auto serial = trace.serial();
  ASSERT_FALSE(serial.empty());
  EXPECT_GE(serial.back().last, kRun - kSecond);

  for (const BusEvent& e : trace.bus(c.faulty->address)) {
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.error, c.error);
  }
  // Both sensor tasks keep their cycles, each slowed by at most a time-out per transaction.
  for (const SensorCycle* sensor : {c.faulty, c.healthy}) {
    SCOPED_TRACE(sensor->name);
    expect_cadence(cycle_starts(trace.bus(sensor->address)), sensor->min_sleep,
                   sensor->max_period_under_faults(kNodeSlack), kRun);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, NodeSensorFaults, ::testing::ValuesIn(kSensorFaults),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tavrel::testing
