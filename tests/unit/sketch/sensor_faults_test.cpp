// The humidity and light tasks side by side when one of their sensors fails: a sensor that NACKs
// or hangs its transfers costs its own task at most the bus time-out per transaction, and neither
// task stops; the healthy sensor's values keep arriving on time. The faults are the shared table
// the whole-node runs go through as well (support/sensors.h).
#include "sensor_node.h"

#include "support/sensors.h"
#include "support/timing.h"
#include "support/trace.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::testing {
namespace {

constexpr Picoseconds kRun = 5 * kSecond;

// Every cycle of both tabs starts with the pointer write 0x00. The cycles follow each other at the
// sensor's sleep, plus at most a time-out per transaction (its own transfer hanging, or the bus
// lock held by the other task's hanging transfer), and they go on to the end of the run.
void expect_keeps_cycling(const SensorNode& s, const SensorCycle& sensor) {
  SCOPED_TRACE(sensor.name);
  expect_cadence(cycle_starts(s.node.bus_events(sensor.address)), sensor.min_sleep,
                 sensor.max_period_under_faults(kTaskSlack), kRun);
}

class SensorFaults : public ::testing::TestWithParam<SensorFault> {};

TEST_P(SensorFaults, FailingSensorStopsNeitherTask) {
  const SensorFault& c = GetParam();
  SensorNode s({"hdc1010.temperature_raw=0x6000", "hdc1010.humidity_raw=0x8000",
                "opt3001.result_raw=0x5AF0", c.setting});
  // In the launcher's order.
  s.add_humidity_task();
  s.add_light_task();
  EXPECT_EQ(s.node.run_until(kRun), RunEnd::duration);

  for (const BusEvent& e : s.node.bus_events(c.faulty->address)) {
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.error, c.error);
  }
  for (const BusEvent& e : s.node.bus_events(c.healthy->address)) {
    EXPECT_TRUE(e.ok);
  }
  expect_keeps_cycling(s, *c.faulty);
  expect_keeps_cycling(s, *c.healthy);
  // The light sensor needs 800 ms for its first conversion; the later cycles all read it.
  if (c.healthy == &kLightCycle) {
    EXPECT_EQ(light_reading, 1400u);
  } else {
    EXPECT_EQ(tempC_g, 21.875f);
    EXPECT_EQ(tempF_g, 71.375f);
    EXPECT_EQ(humidity_g, 50.0f);
  }
  // The light sensor's start-up lines go out either way.
  EXPECT_EQ(s.serial, std::string(kLightLine1) + kLightLine2);
}

INSTANTIATE_TEST_SUITE_P(Faults, SensorFaults, ::testing::ValuesIn(kSensorFaults),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tavrel::testing
