// The humidity and temperature tab (hdc1010) against the HDC1010 model: the values a raw register
// gives, the bus traffic of start-up and cycle, and the cycle's timing.
//
// Expected values are the datasheet's conversions, T = raw / 2^16 × 165 − 40 and
// RH = raw / 2^16 × 100, in the precision the firmware computes them: double-precision steps and
// one rounding to single precision, °F from the single-precision °C. Floats compare exactly.
#include "sensor_node.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

// --- register to value ---------------------------------------------------------------------------

struct ConversionCase {
  const char* name;
  unsigned temperature_raw;
  float celsius;
  float fahrenheit;
  unsigned humidity_raw; // paired with a different temperature in each row, so a swap shows
  float humidity;
};

void PrintTo(const ConversionCase& c, std::ostream* out) {
  *out << c.name;
}

class Hdc1010TabConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Hdc1010TabConversion, FirstCyclePublishesTheRegistersItRead) {
  const ConversionCase& c = GetParam();
  SensorNode s({"hdc1010.temperature_raw=" + hex16(c.temperature_raw),
                "hdc1010.humidity_raw=" + hex16(c.humidity_raw)});
  s.add_humidity_task();
  // The first cycle ends about 1.27 s in (300 + 500 + 500 ticks); the second not before 2.7 s.
  s.node.run_until(1500 * kMillisecond);

  EXPECT_EQ(tempC_g, c.celsius);
  EXPECT_EQ(tempF_g, c.fahrenheit);
  EXPECT_EQ(humidity_g, c.humidity);
  // The values came from these bytes, high byte first.
  const auto reads = only(s.node.bus_events(kHdc1010), "read");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].bytes, Bytes({static_cast<std::uint8_t>(c.temperature_raw >> 8),
                                   static_cast<std::uint8_t>(c.temperature_raw & 0xFF)}));
  EXPECT_EQ(reads[1].bytes, Bytes({static_cast<std::uint8_t>(c.humidity_raw >> 8),
                                   static_cast<std::uint8_t>(c.humidity_raw & 0xFF)}));
}

INSTANTIATE_TEST_SUITE_P(
    Registers, Hdc1010TabConversion,
    ::testing::Values(ConversionCase{"Zero", 0x0000, -40.0f, -40.0f, 0xFFFF, 99.99847412109375f},
                      ConversionCase{"ThreeEighths", 0x6000, 21.875f, 71.375f, 0x0000, 0.0f},
                      ConversionCase{"Half", 0x8000, 42.5f, 108.5f, 0x61A8, 38.14697265625f},
                      ConversionCase{"Full", 0xFFFF, 124.99748229980469f, 256.9954833984375f,
                                     0x8000, 50.0f},
                      // Bytes 0x61 then 0xA8 (25000) in both registers.
                      ConversionCase{"Bytes61A8", 0x61A8, 22.9425048828125f, 73.2965087890625f,
                                     0x61A8, 38.14697265625f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hdc1010TabCycle, TemperaturesWaitForTheCyclesEndAndLandWithItsHumidity) {
  SensorNode s({"hdc1010.temperature_raw=0x6000", "hdc1010.humidity_raw=0x8000"});
  s.add_humidity_task();
  // The temperature is read about 0.78 s in and the humidity about 1.27 s in.
  float at_one_second[3] = {-1, -1, -1};
  s.node.at(1000 * kMillisecond, [&] {
    at_one_second[0] = tempC_g;
    at_one_second[1] = tempF_g;
    at_one_second[2] = humidity_g;
  });
  s.node.run_until(1500 * kMillisecond);
  const auto reads = only(s.node.bus_events(kHdc1010), "read");
  ASSERT_EQ(reads.size(), 2u);
  ASSERT_LT(reads[0].end, 1000 * kMillisecond);
  ASSERT_GT(reads[1].start, 1000 * kMillisecond);
  EXPECT_EQ(at_one_second[0], 0.0f);
  EXPECT_EQ(at_one_second[1], 0.0f);
  EXPECT_EQ(at_one_second[2], 0.0f);
  EXPECT_EQ(tempC_g, 21.875f);
  EXPECT_EQ(tempF_g, 71.375f);
  EXPECT_EQ(humidity_g, 50.0f);
}

// --- traffic and timing --------------------------------------------------------------------------

TEST(Hdc1010TabTraffic, OneConfigurationWriteThenFourTransactionsPerCycleInOrder) {
  SensorNode s({"hdc1010.temperature_raw=0x6000", "hdc1010.humidity_raw=0x8000"});
  s.add_humidity_task();
  s.node.run_until(5 * kSecond);

  const auto events = s.node.bus_events(kHdc1010);
  ASSERT_GE(events.size(), 1u + 3 * 4) << "three whole cycles fit in 5 s";
  EXPECT_EQ(events[0].op, "write");
  EXPECT_EQ(events[0].bytes, Bytes({0x02, 0x30}));
  struct Step {
    const char* op;
    Bytes bytes;
  };
  const Step cycle[4] = {
      {"write", {0x00}}, {"read", {0x60, 0x00}}, {"write", {0x01}}, {"read", {0x80, 0x00}}};
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("transaction " + std::to_string(i));
    EXPECT_TRUE(events[i].ok);
    EXPECT_EQ(events[i].task, "loophdc1010");
    if (i > 0) {
      const Step& step = cycle[(i - 1) % 4];
      EXPECT_EQ(events[i].op, step.op);
      EXPECT_EQ(events[i].bytes, step.bytes);
    }
  }
  // The configuration is written once only, and nothing else talks to the sensor.
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_NE(events[i].bytes, Bytes({0x02, 0x30}));
  }
}

TEST(Hdc1010TabTraffic, EachWaitIsItsDelayAndACycleSleepsAbout1Point46Seconds) {
  SensorNode s;
  s.add_humidity_task();
  s.node.run_until(5 * kSecond);
  const auto events = s.node.bus_events(kHdc1010);
  ASSERT_GE(events.size(), 1u + 3 * 4);

  // Between one transaction's end and the next one's start there is only the delay of the step
  // and the calls around it.
  const auto gap = [&](std::size_t i) { return events[i].start - events[i - 1].end; };
  EXPECT_GE(gap(1), min_delay(300));
  EXPECT_LE(gap(1), max_delay(300) + kTaskSlack);
  for (std::size_t i = 2; i < events.size(); ++i) {
    SCOPED_TRACE("transaction " + std::to_string(i));
    // Writes to reads: 500 ticks each; a read to the next write: none inside a cycle, the
    // cycle's closing 500 ticks between cycles.
    const bool after_read = events[i - 1].op == "read";
    const bool ends_cycle = after_read && (i - 1) % 4 == 0;
    if (after_read && !ends_cycle) {
      EXPECT_LE(gap(i), kTaskSlack);
    } else {
      EXPECT_GE(gap(i), min_delay(500));
      EXPECT_LE(gap(i), max_delay(500) + kTaskSlack);
    }
  }
  // Cycle to cycle: three delays of 500 ticks, 1.4619 to 1.4648 s, plus bus and call time, to the
  // end of the run.
  expect_cadence(cycle_starts(events), kHumidityCycle.min_sleep,
                 kHumidityCycle.max_sleep + kTaskSlack, 5 * kSecond);
}

// --- bus errors ----------------------------------------------------------------------------------

// One transaction as the trace shows it, for comparing whole sequences.
std::vector<std::string> steps_of(const std::vector<BusEvent>& events) {
  std::vector<std::string> steps;
  for (const BusEvent& e : events) {
    std::string step = e.op;
    for (std::uint8_t byte : e.bytes) {
      step += " " + hex16(byte);
    }
    steps.push_back(step + (e.ok ? "" : " refused"));
  }
  return steps;
}

// Cycle 1 runs from 300 to 1800 ticks, cycle 2 from 1800 ticks (1.758 s) to 3300 ticks: a window
// from 1.7 s to 1.76 s holds cycle 2's temperature pointer write and nothing else.
TEST(Hdc1010TabBusErrors, RefusedPointerSkipsItsReadAndKeepsThePublishedTemperature) {
  SensorNode s({"hdc1010.temperature_raw=0x6000", "hdc1010.humidity_raw=0x7000",
                "hdc1010.fault=nack@1.7s..1.76s"});
  s.add_humidity_task();
  s.node.run_until(3000 * kMillisecond);

  auto events = s.node.bus_events(kHdc1010);
  ASSERT_GE(events.size(), 1u + 4 + 3);
  events.erase(events.begin(), events.begin() + 5); // configuration and cycle 1
  // The sensor's pointer stayed on humidity: a read now would give 0x7000 as a temperature
  // (32.1875 °C). Cycle 2 reads humidity only.
  EXPECT_EQ(steps_of(events), std::vector<std::string>(
                                  {"write 0x0000 refused", "write 0x0001", "read 0x0070 0x0000"}));
  EXPECT_EQ(tempC_g, 21.875f);
  EXPECT_EQ(tempF_g, 71.375f);
  EXPECT_EQ(humidity_g, 43.75f);
}

TEST(Hdc1010TabBusErrors, RefusedConfigurationIsSentAgainAtTheNextCycleWhoseTimingStays) {
  SensorNode s({"hdc1010.temperature_raw=0x6000", "hdc1010.humidity_raw=0x8000",
                "hdc1010.fault=nack@0s..1ms"});
  s.add_humidity_task();
  s.node.run_until(1500 * kMillisecond);

  const auto events = s.node.bus_events(kHdc1010);
  EXPECT_EQ(steps_of(events),
            std::vector<std::string>({"write 0x0002 0x0030 refused", "write 0x0002 0x0030",
                                      "write 0x0000", "read 0x0060 0x0000", "write 0x0001",
                                      "read 0x0080 0x0000"}));
  ASSERT_EQ(events.size(), 6u);
  // The retry opens cycle 1 after the start-up's pause, and the pointer follows it at once.
  EXPECT_GE(events[1].start - events[0].end, min_delay(300));
  EXPECT_LE(events[1].start - events[0].end, max_delay(300) + kTaskSlack);
  EXPECT_LE(events[2].start - events[1].end, kTaskSlack);
  EXPECT_EQ(tempC_g, 21.875f);
  EXPECT_EQ(humidity_g, 50.0f);
}

} // namespace
} // namespace tavrel::testing
