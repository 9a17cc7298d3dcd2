// The humidity and light tasks side by side when one of their sensors fails: a sensor that NACKs
// or hangs its transfers costs its own task at most the bus time-out per transaction, and neither
// task stops; the healthy sensor's values keep arriving on time.
#include "sensor_node.h"

#include "board/i2c_controller.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

struct Sensor {
  const char* name;
  std::uint8_t address;
  int transactions_per_cycle;
  Picoseconds min_sleep; // per cycle
  Picoseconds max_sleep;
};

const Sensor kHumidity{"hdc1010", kHdc1010, 4, 3 * min_delay(500), 3 * max_delay(500)};
const Sensor kLight{"opt3001", kOpt3001, 2, min_delay(1000), max_delay(1000)};

constexpr Picoseconds kRun = 5 * kSecond;
constexpr Picoseconds kTimeout = I2cController::kDefaultTimeout;

// Every cycle of both tabs starts with the pointer write 0x00. The cycles follow each other at the
// sensor's sleep, plus at most a time-out per transaction (its own transfer hanging, or the bus
// lock held by the other task's hanging transfer), and they go on to the end of the run.
void expect_keeps_cycling(const SensorNode& s, const Sensor& sensor) {
  SCOPED_TRACE(sensor.name);
  std::vector<Picoseconds> starts;
  for (const BusEvent& e : only(s.node.bus_events(sensor.address), "write")) {
    if (e.bytes == Bytes({0x00})) {
      starts.push_back(e.start);
    }
  }
  const Picoseconds max_period =
      sensor.max_sleep + sensor.transactions_per_cycle * kTimeout + kMillisecond;
  ASSERT_GE(starts.size(), 2u);
  for (std::size_t k = 1; k < starts.size(); ++k) {
    EXPECT_GE(starts[k] - starts[k - 1], sensor.min_sleep);
    EXPECT_LE(starts[k] - starts[k - 1], max_period);
  }
  EXPECT_GE(starts.back(), kRun - max_period) << "the task stopped cycling";
}

struct FaultCase {
  const char* name;
  const char* setting;
  const Sensor* faulty;
  const Sensor* healthy;
  const char* error;
};

void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.name;
}

class SensorFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SensorFaults, FailingSensorStopsNeitherTask) {
  const FaultCase& c = GetParam();
  SensorNode s({"hdc1010.temperature_raw=0x6000", "hdc1010.humidity_raw=0x8000",
                "opt3001.result_raw=0x5AF0", c.setting});
  // In the launcher's order.
  s.add_humidity_task();
  s.add_light_task();
  s.node.run_until(kRun);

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
  if (c.healthy == &kLight) {
    EXPECT_EQ(light_reading, 1400u);
  } else {
    EXPECT_EQ(tempC_g, 21.875f);
    EXPECT_EQ(tempF_g, 71.375f);
    EXPECT_EQ(humidity_g, 50.0f);
  }
  // The light sensor's start-up lines go out either way.
  EXPECT_EQ(s.serial, std::string(kLightLine1) + kLightLine2);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SensorFaults,
    ::testing::Values(
        FaultCase{"HumidityNacks", "hdc1010.fault=nack", &kHumidity, &kLight, "nack"},
        FaultCase{"HumidityHangs", "hdc1010.fault=stuck", &kHumidity, &kLight, "timeout"},
        FaultCase{"LightNacks", "opt3001.fault=nack", &kLight, &kHumidity, "nack"},
        FaultCase{"LightHangs", "opt3001.fault=stuck", &kLight, &kHumidity, "timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tavrel::testing
