// The humidity and light tasks on a bus that could not be opened: their reads receive nothing, and
// neither publishes invented values nor stops.
#include "sensor_node.h"

#include <gtest/gtest.h>

namespace tavrel::testing {
namespace {

TEST(ClosedBusSensors, HumidityTaskKeepsItsStartValuesInsteadOfDecodingNothing) {
  SensorNode s(
      {"i2c.open_fault=fail", "hdc1010.temperature_raw=0x6000", "hdc1010.humidity_raw=0x8000"});
  s.add_humidity_task();
  s.node.run_until(4 * kSecond); // two whole cycles
  // Decoding zero bytes would read -40 °C, -40 °F and 0 %; an unread value stays as it was.
  EXPECT_EQ(tempC_g, 0.0f);
  EXPECT_EQ(tempF_g, 0.0f);
  EXPECT_EQ(humidity_g, 0.0f);
}

TEST(ClosedBusSensors, LightTaskGivesUpItsWaitAndKeepsItsCycle) {
  SensorNode s({"i2c.open_fault=fail", "opt3001.result_raw=0x5AF0"});
  s.add_light_task();
  s.node.run_until(3 * kSecond);
  // The bounded wait ends without two bytes: the reading is 0, never the sensor's 1400, and the
  // task goes on to its next cycles instead of spinning for ever (the run would not end otherwise).
  EXPECT_EQ(light_reading, 0u);
  EXPECT_NE(s.serial.find("return to life\r\n"), std::string::npos);
}

} // namespace
} // namespace tavrel::testing
