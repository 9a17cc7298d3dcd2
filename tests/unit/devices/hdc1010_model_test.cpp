// The HDC1010 model: identification, configuration writes, measurement timing and raw coding.

#include "devices/hdc1010_model.h"

#include "support/devices.h"

#include <gtest/gtest.h>

namespace tavrel::devices {
namespace {

using testing::Bytes;
using testing::read_bytes;
using testing::read_register;
using testing::write_bytes;

// Writing this pointer or kHumidity alone also starts a measurement, unlike writing a pointer to
// the configuration or an ID register.
constexpr std::uint8_t kTemperature = 0x00;
constexpr std::uint8_t kHumidity = 0x01;
constexpr std::uint8_t kConfig = 0x02;

// Sequence measurement with 14-bit resolutions: 6.35 ms + 6.5 ms.
constexpr Picoseconds kSequence14 = 12'850 * kMicrosecond;

// The raw inputs stay unset, so the registers are coded from these physical values. With 25 °C and
// 45 %RH a finished measurement reads 0x64D9 and 0x7333.
Hdc1010Inputs climate(double celsius, double percent) {
  Hdc1010Inputs inputs;
  inputs.temperature_c = SignalSource::constant(celsius);
  inputs.humidity_pct = SignalSource::constant(percent);
  return inputs;
}

// The fixture takes the suite's name; the model is `Model`.
using Model = ::tavrel::devices::Hdc1010Model;

class Hdc1010Model : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture for each test, so time starts again, but several models made
  // within one test share this clock.
  Timeline timeline;
};

TEST_F(Hdc1010Model, IdentificationAndResetRegisters) {
  Model hdc(timeline, climate(25, 45));
  const struct {
    std::uint8_t reg;
    std::uint16_t value;
  } cases[] = {{0xFE, 0x5449}, {0xFF, 0x1000}, {kConfig, 0x1000}};
  for (const auto& c : cases) {
    EXPECT_EQ(read_register(hdc, c.reg), c.value) << std::hex << "register " << int(c.reg);
  }
  // The test fixes no value for the serial registers; it requires just that two reads in a row
  // agree.
  for (std::uint8_t serial : {0xFB, 0xFC, 0xFD}) {
    ASSERT_EQ(write_bytes(hdc, {serial}), BusResponse::ack);
    const auto first = read_bytes(hdc, 2);
    EXPECT_EQ(first.response, BusResponse::ack);
    EXPECT_EQ(read_bytes(hdc, 2).bytes, first.bytes) << "serial ID is fixed";
  }
}

// A valid pointer is set first so that a refused one has something to disturb. The final read
// still returns 0x5449, the content of 0xFE, high byte first.
TEST_F(Hdc1010Model, PointerNamingNoRegisterIsNacked) {
  Model hdc(timeline, climate(25, 45));
  ASSERT_EQ(write_bytes(hdc, {0xFE}), BusResponse::ack);
  for (std::uint8_t pointer : {0x03, 0x80, 0xFA}) {
    EXPECT_EQ(write_bytes(hdc, {pointer}), BusResponse::nack) << int(pointer);
  }
  EXPECT_EQ(read_bytes(hdc, 2).bytes, (Bytes{0x54, 0x49})) << "pointer unchanged";
}

// The first byte of a write is the pointer and the second is the high byte of the register. In the
// third row 0x0F loses bit 3, which is bit 11 of the register, and reads back as 0x07. In the last
// row 0xB6 has the top bit set, so its other bits are dropped and the reset value 0x1000 appears.
TEST_F(Hdc1010Model, ConfigurationWrites) {
  const struct {
    Bytes write;
    std::uint16_t reads;
  } cases[] = {
      {{kConfig, 0x30}, 0x3000},       // the node's write: one data byte sets the high byte
      {{kConfig, 0x14, 0xFF}, 0x1400}, // MSB first; the reserved low byte reads 0
      {{kConfig, 0x0F}, 0x0700},       // battery status (bit 11) is read-only
      {{kConfig, 0xB6}, 0x1000},       // bit 15: software reset to 0x1000
  };
  for (const auto& c : cases) {
    // A new model per row keeps one row's bits from showing up in the next.
    Model hdc(timeline, climate(25, 45));
    ASSERT_EQ(write_bytes(hdc, {kConfig, 0x36}), BusResponse::ack); // start from non-reset bits
    ASSERT_EQ(write_bytes(hdc, c.write), BusResponse::ack);
    EXPECT_EQ(read_register(hdc, kConfig), c.reads) << std::hex << int(c.write[1]);
  }
}

// The coding functions are static, so no model or clock takes part. The clamps matter at the upper
// ends: 125 °C and 100 %RH both give 65536, one more than a 16-bit register can hold.
TEST_F(Hdc1010Model, RawCodingAtDatasheetPoints) {
  // temperature raw = floor((T + 40) × 65536 / 165), humidity raw = floor(RH × 65536 / 100).
  const struct {
    double celsius;
    std::uint16_t raw;
  } temperatures[] = {
      {-40, 0x0000},    {0, 0x3E0F}, // 40 × 65536 / 165 = 15887.5
      {25, 0x64D9},                  // 65 × 65536 / 165 = 25817.2
      {42.5, 0x8000},                // 82.5 × 65536 / 165 = 32768 exactly
      {124.99, 0xFFFC},              // 164.99 × 65536 / 165 = 65532.03
      {125, 0xFFFF},                 // 65536 clamps to 65535
      {-50, 0x0000},                 // below range clamps to 0
  };
  for (const auto& c : temperatures) {
    EXPECT_EQ(Model::temperature_register(c.celsius), c.raw) << c.celsius;
  }
  const struct {
    double percent;
    std::uint16_t raw;
  } humidities[] = {
      {0, 0x0000},  {25, 0x4000},  {45, 0x7333}, // 45 × 655.36 = 29491.2
      {50, 0x8000}, {100, 0xFFFF},               // 65536 clamps
      {-3, 0x0000},
  };
  for (const auto& c : humidities) {
    EXPECT_EQ(Model::humidity_register(c.percent), c.raw) << c.percent;
  }
}

// The trigger comes at 40 ms and the sequence takes 12.85 ms, so data is ready at 52.85 ms and
// refused one picosecond earlier. The refused read does not disturb the measurement, and a
// successful read does not use up the result, as the late read returns the same bytes.
TEST_F(Hdc1010Model, SequenceMeasurementNacksUntilReadyThenReadsHighByteFirst) {
  Model hdc(timeline, climate(25, 45));
  ASSERT_EQ(write_bytes(hdc, {kConfig, 0x30}), BusResponse::ack);
  const Picoseconds start = 40 * kMillisecond;
  timeline.advance_to(start);
  ASSERT_EQ(write_bytes(hdc, {kTemperature}), BusResponse::ack);
  timeline.advance_to(start + kSequence14 - 1);
  EXPECT_EQ(read_bytes(hdc, 4).response, BusResponse::nack);
  timeline.advance_to(start + kSequence14);
  const Bytes expected{0x64, 0xD9, 0x73, 0x33}; // 25 °C, 45 %RH
  EXPECT_EQ(read_bytes(hdc, 4).bytes, expected);
  // The node's own wait before reading.
  timeline.advance_to(start + 488 * kMillisecond);
  const auto late = read_bytes(hdc, 4);
  EXPECT_EQ(late.response, BusResponse::ack);
  EXPECT_EQ(late.bytes, expected);
}

// In sequence mode the two conversion times add up. Config 0x16 is 0x10 for the sequence, 0x04 for
// 11-bit temperature and 0x02 for 8-bit humidity, which gives 3.65 ms + 2.5 ms = 6.15 ms.
TEST_F(Hdc1010Model, MeasurementTimeFollowsModeAndResolution) {
  const struct {
    std::uint8_t config_high;
    std::uint8_t trigger;
    Picoseconds duration;
  } cases[] = {
      {0x00, kTemperature, 6'350 * kMicrosecond}, // temperature only, 14-bit
      {0x00, kHumidity, 6'500 * kMicrosecond},
      {0x04, kTemperature, 3'650 * kMicrosecond}, // 11-bit temperature
      {0x01, kHumidity, 3'850 * kMicrosecond},    // 11-bit humidity
      {0x02, kHumidity, 2'500 * kMicrosecond},    // 8-bit humidity
      {0x10, kTemperature, kSequence14},
      {0x30, kTemperature, kSequence14},          // heater on changes nothing
      {0x16, kTemperature, 6'150 * kMicrosecond}, // sequence, 11-bit + 8-bit
      {0x10, kHumidity, 6'500 * kMicrosecond},    // pointer 0x01 measures humidity only
  };
  for (const auto& c : cases) {
    Model hdc(timeline, climate(25, 45));
    ASSERT_EQ(write_bytes(hdc, {kConfig, c.config_high}), BusResponse::ack);
    // The clock runs on from row to row, so the start is taken from the current time. The extra
    // millisecond separates the trigger from the configuration write, so the duration is seen to
    // count from the trigger.
    const Picoseconds start = timeline.now() + kMillisecond;
    timeline.advance_to(start);
    ASSERT_EQ(write_bytes(hdc, {c.trigger}), BusResponse::ack);
    timeline.advance_to(start + c.duration - 1);
    EXPECT_EQ(read_bytes(hdc, 2).response, BusResponse::nack)
        << std::hex << "config " << int(c.config_high) << " trigger " << int(c.trigger);
    timeline.advance_to(start + c.duration);
    EXPECT_EQ(read_bytes(hdc, 2).response, BusResponse::ack)
        << std::hex << "config " << int(c.config_high) << " trigger " << int(c.trigger);
  }
}

TEST_F(Hdc1010Model, TemperatureOnlyMeasurementLeavesHumidityAlone) {
  Model hdc(timeline, climate(25, 45));
  ASSERT_EQ(write_bytes(hdc, {kConfig, 0x00}), BusResponse::ack); // MODE 0: one quantity
  ASSERT_EQ(write_bytes(hdc, {kTemperature}), BusResponse::ack);
  timeline.advance_to(10 * kMillisecond);
  // The last two bytes are the humidity register, still zero because nothing has measured it on
  // this model.
  EXPECT_EQ(read_bytes(hdc, 4).bytes, (Bytes{0x64, 0xD9, 0x00, 0x00}));
  ASSERT_EQ(write_bytes(hdc, {kHumidity}), BusResponse::ack);
  // The trigger came at 10 ms and 14-bit humidity takes 6.5 ms, so the result is ready at 16.5 ms.
  timeline.advance_to(20 * kMillisecond);
  // Reading starts at the register the pointer names, so humidity comes first here.
  EXPECT_EQ(read_bytes(hdc, 2).bytes, (Bytes{0x73, 0x33}));
}

// The trigger at 4 ms is before the step in the inputs and the end at 16.85 ms is after it. The
// old values must be read, which rules out sampling at completion or at the read. The second
// trigger, at 100 ms, picks up the new ones: 42.5 °C and 50 %RH both code to 0x8000.
TEST_F(Hdc1010Model, ValuesAreLatchedAtTheStartOfTheMeasurement) {
  Hdc1010Inputs inputs;
  // 25 °C / 45 %RH until 5 ms, then 42.5 °C / 50 %RH.
  inputs.temperature_c =
      SignalSource([](Picoseconds t) { return t < 5 * kMillisecond ? 25 : 42.5; });
  inputs.humidity_pct = SignalSource([](Picoseconds t) { return t < 5 * kMillisecond ? 45 : 50; });
  Model hdc(timeline, inputs);
  ASSERT_EQ(write_bytes(hdc, {kConfig, 0x10}), BusResponse::ack);
  timeline.advance_to(4 * kMillisecond);
  ASSERT_EQ(write_bytes(hdc, {kTemperature}), BusResponse::ack);
  timeline.advance_to(100 * kMillisecond);
  EXPECT_EQ(read_bytes(hdc, 4).bytes, (Bytes{0x64, 0xD9, 0x73, 0x33}));
  ASSERT_EQ(write_bytes(hdc, {kTemperature}), BusResponse::ack);
  timeline.advance_to(200 * kMillisecond);
  EXPECT_EQ(read_bytes(hdc, 4).bytes, (Bytes{0x80, 0x00, 0x80, 0x00}));
}

TEST_F(Hdc1010Model, NewTriggerRestartsTheMeasurement) {
  Model hdc(timeline, climate(25, 45));
  ASSERT_EQ(write_bytes(hdc, {kConfig, 0x10}), BusResponse::ack);
  ASSERT_EQ(write_bytes(hdc, {kTemperature}), BusResponse::ack);
  timeline.advance_to(5 * kMillisecond);
  ASSERT_EQ(write_bytes(hdc, {kTemperature}), BusResponse::ack);
  // The first measurement would have finished now, at 12.85 ms. The second, started at 5 ms, needs
  // until 17.85 ms.
  timeline.advance_to(kSequence14);
  EXPECT_EQ(read_bytes(hdc, 4).response, BusResponse::nack) << "first measurement abandoned";
  timeline.advance_to(5 * kMillisecond + kSequence14);
  EXPECT_EQ(read_bytes(hdc, 4).response, BusResponse::ack);
}

// A raw input goes to the register without the physical coding: 0x1234 is read back as it is,
// where 25 °C would have given 0x64D9.
TEST_F(Hdc1010Model, RawInputsWinOverPhysicalOnes) {
  Hdc1010Inputs inputs = climate(25, 45);
  inputs.temperature_raw = SignalSource::constant(0x1234);
  inputs.humidity_raw = SignalSource::constant(70000); // clamps to 0xFFFF
  Model hdc(timeline, inputs);
  ASSERT_EQ(write_bytes(hdc, {kConfig, 0x10}), BusResponse::ack);
  ASSERT_EQ(write_bytes(hdc, {kTemperature}), BusResponse::ack);
  timeline.advance_to(kSequence14);
  EXPECT_EQ(read_bytes(hdc, 4).bytes, (Bytes{0x12, 0x34, 0xFF, 0xFF}));
}

} // namespace
} // namespace tavrel::devices
