// The light-sensor driver (class opt3001) and its tab against the OPT3001 model: the scaling of
// the result register, the start-up transaction and its two serial lines, each cycle's traffic and
// timing, the register reads, and the bounded wait for a read's bytes.
//
// Register values and reset contents are the datasheet's: lux = 0.01 × 2^E × R; manufacturer ID
// 0x5449, device ID 0x3001, low limit 0xC000, high limit 0xBFFF.
#include "sensor_node.h"

#include <OPT3001.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

extern class opt3001 opt3001;

namespace tavrel::testing {
namespace {

// The model's first conversion ends 800 ms after the configuration; the cycle after it reads it.
constexpr Picoseconds kAfterSecondCycle = 1500 * kMillisecond;

// --- result register to light value --------------------------------------------------------------

struct ScalingCase {
  const char* name;
  unsigned raw;
  std::uint32_t light;
};

void PrintTo(const ScalingCase& c, std::ostream* out) {
  *out << c.name;
}

class Opt3001DriverScaling : public ::testing::TestWithParam<ScalingCase> {};

TEST_P(Opt3001DriverScaling, CycleStoresTheResultScaledByItsExponent) {
  const ScalingCase& c = GetParam();
  SensorNode s({"opt3001.result_raw=" + hex16(c.raw)});
  s.add_light_task();
  s.node.run_until(kAfterSecondCycle);

  EXPECT_EQ(light_reading, c.light);
  const auto reads = only(s.node.bus_events(kOpt3001), "read");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].bytes, Bytes({static_cast<std::uint8_t>(c.raw >> 8),
                                   static_cast<std::uint8_t>(c.raw & 0xFF)}));
}

INSTANTIATE_TEST_SUITE_P(Results, Opt3001DriverScaling,
                         ::testing::Values(ScalingCase{"Empty", 0x0000, 0},
                                           ScalingCase{"Exponent0Full", 0x0FFF, 63},
                                           ScalingCase{"Exponent1One", 0x1001, 0},
                                           ScalingCase{"Exponent5", 0x5AF0, 1400},
                                           ScalingCase{"Exponent6Unscaled", 0x6FFF, 4095},
                                           ScalingCase{"Exponent7One", 0x7001, 2},
                                           ScalingCase{"Exponent11Largest", 0xBFFF, 131040},
                                           ScalingCase{"Exponent12NotScaled", 0xC123, 291},
                                           ScalingCase{"Exponent15Empty", 0xF000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- start-up ------------------------------------------------------------------------------------

// Passes every transaction on to the model and notes how many bytes the serial port had been
// handed when the sensor saw a write (the end of its transfer).
class SerialTap final : public devices::I2cDevice {
public:
  SerialTap(std::unique_ptr<devices::I2cDevice> inner, Uart& uart)
      : inner_(std::move(inner)), uart_(&uart) {}

  devices::BusResponse write(std::span<const std::uint8_t> bytes) override {
    queued_at_writes.push_back(uart_->stats().bytes_queued);
    return inner_->write(bytes);
  }
  devices::BusResponse read(std::span<std::uint8_t> out) override { return inner_->read(out); }

  std::vector<std::uint64_t> queued_at_writes;

private:
  std::unique_ptr<devices::I2cDevice> inner_;
  Uart* uart_;
};

TEST(Opt3001DriverStartup, OneConfigurationWriteBetweenTheTwoLines) {
  SensorNode s;
  auto tap = std::make_unique<SerialTap>(std::move(s.node.node().devices().by_address.at(kOpt3001)),
                                         s.uart());
  SerialTap& seen = *tap;
  s.node.node().devices().by_address[kOpt3001] = std::move(tap);
  s.node.i2c().attach(kOpt3001, &seen);
  s.add_light_task();
  s.node.run_until(10 * kMillisecond);

  const std::string line1 = kLightLine1;
  const std::string line2 = kLightLine2;
  EXPECT_EQ(s.serial, line1 + line2);

  const auto writes = only(s.node.bus_events(kOpt3001), "write");
  ASSERT_GE(writes.size(), 1u);
  EXPECT_EQ(writes[0].bytes, Bytes({0x01, 0xCC, 0x10}));
  EXPECT_TRUE(writes[0].ok);
  EXPECT_EQ(writes[0].task, "loopopt3001");
  for (std::size_t i = 1; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].bytes, Bytes({0x00})) << "only the pointer after start-up";
  }

  // When the configuration reached the sensor, the first line had been handed to the port and the
  // second not yet.
  ASSERT_GE(seen.queued_at_writes.size(), 1u);
  EXPECT_EQ(seen.queued_at_writes[0], line1.size());
  // And the first line was on the wire before the configuration's transfer began.
  const auto lines = s.node.trace_events("serial");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["text"], line1);
  EXPECT_LT(lines[0]["first_ps"].get<Picoseconds>(), writes[0].start);
}

TEST(Opt3001DriverStartup, LinesAreWrittenWhenTheSensorDoesNotAnswer) {
  SensorNode s({"opt3001.fault=nack"});
  s.add_light_task();
  s.node.run_until(10 * kMillisecond);
  EXPECT_EQ(s.serial, std::string(kLightLine1) + kLightLine2);
  const auto writes = only(s.node.bus_events(kOpt3001), "write");
  ASSERT_GE(writes.size(), 1u);
  EXPECT_EQ(writes[0].bytes, Bytes({0x01, 0xCC, 0x10}));
  EXPECT_FALSE(writes[0].ok);
}

// Alone on the bus, the configuration's 38 bits end about 95 us in and its retry's about 95 us
// later: the window refuses the first only.
TEST(Opt3001DriverStartup, RefusedConfigurationIsSentAgainAtTheFirstCycleWithoutTheLines) {
  SensorNode s({"opt3001.result_raw=0x49C9", "opt3001.fault=nack@0s..150us"});
  s.add_light_task();
  s.node.run_until(1500 * kMillisecond);
  EXPECT_EQ(s.serial, std::string(kLightLine1) + kLightLine2);
  const auto writes = only(s.node.bus_events(kOpt3001), "write");
  ASSERT_EQ(writes.size(), 4u); // two configurations, then the pointer of cycles 1 and 2
  EXPECT_EQ(writes[0].bytes, Bytes({0x01, 0xCC, 0x10}));
  EXPECT_FALSE(writes[0].ok);
  EXPECT_EQ(writes[1].bytes, Bytes({0x01, 0xCC, 0x10}));
  EXPECT_TRUE(writes[1].ok);
  EXPECT_EQ(writes[2].bytes, Bytes({0x00}));
  EXPECT_EQ(writes[3].bytes, Bytes({0x00}));
}

// --- the cycle -----------------------------------------------------------------------------------

// Cycle 2's pointer write goes out 1000 ticks (976.6 ms) after cycle 1's: the window holds it
// alone. Its read is skipped, so the reading stays what cycle 1 published until cycle 3.
TEST(Opt3001DriverCycle, RefusedPointerSkipsTheReadAndKeepsTheReading) {
  SensorNode s({"opt3001.result_raw=0x49C9", "opt3001.fault=nack@970ms..980ms"});
  s.add_light_task();
  std::uint32_t after_cycle_1 = 1;
  std::uint32_t after_cycle_2 = 2;
  s.node.at(900 * kMillisecond, [&] { after_cycle_1 = light_reading; });
  s.node.at(1900 * kMillisecond, [&] { after_cycle_2 = light_reading; });
  s.node.run_until(2500 * kMillisecond);

  const auto events = s.node.bus_events(kOpt3001);
  ASSERT_EQ(events.size(), 1u + 2 + 1 + 2);
  EXPECT_EQ(events[3].bytes, Bytes({0x00}));
  EXPECT_FALSE(events[3].ok);
  EXPECT_EQ(events[4].op, "write") << "no read after the refused pointer";
  EXPECT_EQ(after_cycle_2, after_cycle_1);
  // 0x49C9: exponent 4, mantissa 2505, shifted right by 2.
  EXPECT_EQ(light_reading, 626u);
}

TEST(Opt3001DriverCycle, PointerThenTwoByteReadAboutEvery0Point98Seconds) {
  SensorNode s({"opt3001.result_raw=0x5AF0"});
  s.add_light_task();
  s.node.run_until(5 * kSecond);

  const auto events = s.node.bus_events(kOpt3001);
  // The configuration, then a pair per cycle: five whole cycles start within 5 s.
  ASSERT_GE(events.size(), 1u + 5 * 2);
  for (std::size_t i = 1; i < events.size(); ++i) {
    SCOPED_TRACE("transaction " + std::to_string(i));
    EXPECT_TRUE(events[i].ok);
    EXPECT_EQ(events[i].task, "loopopt3001");
    if (i % 2 == 1) {
      EXPECT_EQ(events[i].op, "write");
      EXPECT_EQ(events[i].bytes, Bytes({0x00}));
    } else {
      EXPECT_EQ(events[i].op, "read");
      EXPECT_EQ(events[i].bytes.size(), 2u);
      // The read follows its pointer at once.
      EXPECT_LE(events[i].start - events[i - 1].end, kTaskSlack);
    }
  }
  // A new value every 1000 ticks (975.6 to 976.6 ms) plus the bus and call time.
  const auto reads = only(events, "read");
  for (std::size_t k = 1; k < reads.size(); ++k) {
    const Picoseconds period = reads[k].end - reads[k - 1].end;
    EXPECT_GE(period, kLightCycle.min_sleep);
    EXPECT_LE(period, kLightCycle.max_sleep + kTaskSlack);
  }
  EXPECT_EQ(light_reading, 1400u);
}

// --- register reads ------------------------------------------------------------------------------

struct RegisterCase {
  const char* name;
  std::uint16_t (opt3001::*read)();
  std::uint8_t pointer;
  std::uint16_t value; // after the configuration, before the first conversion ends
};

void PrintTo(const RegisterCase& c, std::ostream* out) {
  *out << c.name;
}

class Opt3001DriverRegisters : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(Opt3001DriverRegisters, ReadSelectsItsRegisterAndReturnsItHighByteFirst) {
  const RegisterCase& c = GetParam();
  SensorNode s;
  int value = -1;
  s.node.add_script("reader", [&] {
    Serial.begin(115200);
    opt3001.begin();
    value = (opt3001.*c.read)();
  });
  s.node.run_until(10 * kMillisecond);

  EXPECT_EQ(value, c.value);
  const auto events = s.node.bus_events(kOpt3001);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].op, "write");
  EXPECT_EQ(events[1].bytes, Bytes({c.pointer}));
  EXPECT_EQ(events[2].op, "read");
  EXPECT_EQ(events[2].bytes, Bytes({static_cast<std::uint8_t>(c.value >> 8),
                                    static_cast<std::uint8_t>(c.value & 0xFF)}));
}

INSTANTIATE_TEST_SUITE_P(
    Registers, Opt3001DriverRegisters,
    ::testing::Values(RegisterCase{"ManufacturerId", &opt3001::readManufacturerId, 0x7E, 0x5449},
                      RegisterCase{"DeviceId", &opt3001::readDeviceId, 0x7F, 0x3001},
                      RegisterCase{"Configuration", &opt3001::readConfigReg, 0x01, 0xCC10},
                      RegisterCase{"LowLimit", &opt3001::readLowLimitReg, 0x02, 0xC000},
                      RegisterCase{"HighLimit", &opt3001::readHighLimitReg, 0x03, 0xBFFF}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the bounded wait ----------------------------------------------------------------------------

// A byte source whose count reaches its final value only after a number of polls.
class LateBytes final : public Stream {
public:
  LateBytes(int polls_before, int count_before, int count_after)
      : polls_before_(polls_before), count_before_(count_before), count_after_(count_after) {}

  int available() override { return polls++ < polls_before_ ? count_before_ : count_after_; }
  int read() override {
    ++reads;
    return 0;
  }
  int peek() override { return -1; }
  size_t write(uint8_t) override { return 0; }
  using Print::write;

  int polls = 0;
  int reads = 0;

private:
  int polls_before_;
  int count_before_;
  int count_after_;
};

struct WaitCase {
  const char* name;
  int polls_before; // polls that report count_before
  int count_before;
  int count_after;
  bool arrives;
  int polls; // made in all
};

void PrintTo(const WaitCase& c, std::ostream* out) {
  *out << c.name;
}

constexpr int kBound = opt3001::kMaxPolls;

class Opt3001DriverWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(Opt3001DriverWait, PollsAtMostTheBoundAndTakesNoByte) {
  const WaitCase& c = GetParam();
  LateBytes source(c.polls_before, c.count_before, c.count_after);
  EXPECT_EQ(opt3001::waitForBytes(source, 2), c.arrives);
  EXPECT_EQ(source.polls, c.polls);
  EXPECT_EQ(source.reads, 0);
}

INSTANTIATE_TEST_SUITE_P(Counts, Opt3001DriverWait,
                         ::testing::Values(WaitCase{"AtOnce", 0, 0, 2, true, 1},
                                           WaitCase{"MoreThanAsked", 0, 0, 3, true, 1},
                                           WaitCase{"AfterFourPolls", 4, 1, 2, true, 5},
                                           WaitCase{"AtTheLastPoll", kBound - 1, 0, 2, true,
                                                    kBound},
                                           WaitCase{"OnePollTooLate", kBound, 1, 2, false, kBound},
                                           WaitCase{"OneByteOnly", 0, 0, 1, false, kBound},
                                           WaitCase{"NoByte", 0, 0, 0, false, kBound}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tavrel::testing
