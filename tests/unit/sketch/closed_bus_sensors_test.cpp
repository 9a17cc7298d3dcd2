// The humidity and light tasks on a bus that could not be opened: their reads receive nothing, and
// neither publishes invented values nor stops.
#include "sensor_node.h"

#include "support/sensors.h"
#include "support/task_bodies.h"
#include "support/timing.h"
#include "support/trace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tavrel::testing {
namespace {

TEST(ClosedBusSensors, HumidityTaskKeepsItsStartValuesInsteadOfDecodingNothing) {
  SensorNode s(
      {"i2c.open_fault=fail", "hdc1010.temperature_raw=0x6000", "hdc1010.humidity_raw=0x8000"});
  s.add_humidity_task();
  EXPECT_EQ(s.node.run_until(4 * kSecond), RunEnd::duration); // two whole cycles
  // Decoding zero bytes would read -40 °C, -40 °F and 0 %; an unread value stays as it was.
  EXPECT_EQ(tempC_g, 0.0f);
  EXPECT_EQ(tempF_g, 0.0f);
  EXPECT_EQ(humidity_g, 0.0f);
}

// The light driver waits for a read's two bytes by polling, without yielding. On a closed bus they
// never come: a wait without its bound would hold the CPU in the task's first cycle for good, and
// the run, whose end cannot stop a task that never gives way, would never return. The watchdog
// makes that a failure here; the bound must end the wait, so the task closes its passes and tries
// the bus again every cycle.
TEST(ClosedBusSensors, LightTaskGivesUpItsWaitAndKeepsItsCycle) {
  constexpr Picoseconds kRun = 3 * kSecond;
  // The bounded wait is about a millisecond of polls; a hundred times that is a stall.
  constexpr Picoseconds kStall = 100 * kMillisecond;
  SensorNode s({"i2c.open_fault=fail", "opt3001.result_raw=0x5AF0"});
  kernel::Task* light = s.add_light_task();
  ASSERT_NE(light, nullptr);
  fail_on_stall(s.node.kernel(), *light, kStall);
  EXPECT_EQ(s.node.run_until(kRun), RunEnd::duration);

  // The bounded wait ends without two bytes: the reading is 0, never the sensor's 1400.
  EXPECT_EQ(light_reading, 0u);
  EXPECT_EQ(s.serial, std::string(kLightLine1) + kLightLine2);

  // Every cycle tries the bus again and finds it closed, at the cycle's own pace: a wait costs the
  // task's own polls, inside the slack, not a cycle.
  const auto events = s.node.bus_events(kOpt3001);
  for (const BusEvent& e : events) {
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.error, "closed");
  }
  expect_cadence(cycle_starts(events), kLightCycle.min_sleep, kLightCycle.max_sleep + kTaskSlack,
                 kRun);
  // And it closes a pass every cycle: as many as whole cycles fit in the run.
  EXPECT_GE(light->passes, static_cast<std::uint64_t>(kRun / (kLightCycle.max_sleep + kTaskSlack)));
}

} // namespace
} // namespace tavrel::testing
