// The OPT3001 model: identification, lux encoding, conversion timing and modes.

#include "devices/opt3001_model.h"

#include "support/devices.h"

#include <gtest/gtest.h>

namespace tavrel::devices {
namespace {

using testing::Bytes;
using testing::read_bytes;
using testing::read_register;
using testing::write_bytes;
using testing::write_register;

// The fixture takes the suite's name; the model is `Model`.
using Model = ::tavrel::devices::Opt3001Model;

constexpr std::uint8_t kResult = 0x00;
constexpr std::uint8_t kConfig = 0x01;
constexpr std::uint16_t kContinuous800 = 0xCC10; // the node's: automatic range, 800 ms, M=10
constexpr std::uint16_t kContinuous100 = 0xC410; // the same with CT=0
constexpr std::uint16_t kSingle800 = 0xCA10;     // M=01

Opt3001Inputs light(double lux) {
  return Opt3001Inputs{SignalSource::constant(lux), {}};
}

// Lux = elapsed time in seconds × 100: shows when the input was sampled.
Opt3001Inputs rising_light() {
  return Opt3001Inputs{SignalSource([](Picoseconds t) {
                         return 100.0 * static_cast<double>(t / kMillisecond) / 1000;
                       }),
                       {}};
}

class Opt3001Model : public ::testing::Test {
protected:
  Timeline timeline;
};

TEST_F(Opt3001Model, IdentificationAndResetRegisters) {
  Model opt(timeline, light(500));
  const struct {
    std::uint8_t reg;
    std::uint16_t value;
  } cases[] = {{0x7E, 0x5449}, {0x7F, 0x3001}, {0x00, 0x0000},
               {0x01, 0xC810}, {0x02, 0xC000}, {0x03, 0xBFFF}};
  for (const auto& c : cases) {
    EXPECT_EQ(read_register(opt, c.reg), c.value) << std::hex << "register " << int(c.reg);
  }
}

TEST_F(Opt3001Model, RegisterAccess) {
  Model opt(timeline, light(500));
  // Limits round-trip; the pointer persists; longer reads repeat the register.
  ASSERT_EQ(write_register(opt, 0x03, 0x5A5A), BusResponse::ack);
  EXPECT_EQ(read_bytes(opt, 4).bytes, (Bytes{0x5A, 0x5A, 0x5A, 0x5A}));
  EXPECT_EQ(read_bytes(opt, 1).bytes, (Bytes{0x5A}));
  // Read-only registers ignore data.
  EXPECT_EQ(write_register(opt, 0x7F, 0x1111), BusResponse::ack);
  EXPECT_EQ(read_register(opt, 0x7F), 0x3001);
  // A pointer naming no register is NACKed and leaves the pointer.
  for (std::uint8_t pointer : {0x04, 0x7D, 0x80, 0xFF}) {
    EXPECT_EQ(write_bytes(opt, {pointer}), BusResponse::nack) << int(pointer);
  }
  EXPECT_EQ(read_bytes(opt, 2).bytes, (Bytes{0x30, 0x01}));
}

TEST_F(Opt3001Model, LuxEncodingUsesTheSmallestExponentThatFits) {
  // lux = 0.01 × 2^E × R; R = round(lux × 100 / 2^E), halves away from zero.
  const struct {
    double lux;
    std::uint16_t result;
    bool overflow;
  } cases[] = {
      {0, 0x0000, false},       {-5, 0x0000, false}, {0.004, 0x0000, false}, // R = 0.4 -> 0
      {0.01, 0x0001, false},    {1, 0x0064, false},                          // R = 100
      {40.95, 0x0FFF, false},   // R = 4095 still fits E = 0
      {40.96, 0x1800, false},   // 4096 does not: E = 1, R = 2048
      {80, 0x1FA0, false},      // E = 1, R = 4000
      {500, 0x4C35, false},     // 50000 / 16 = 3125 at E = 4
      {1400, 0x688C, false},    // E = 5 gives 4375; E = 6 gives 2187.5 -> 2188
      {83865.6, 0xBFFF, false}, // 8386560 / 2048 = 4095: full scale
      {100000, 0xBFFF, true},   // beyond full scale: clipped
  };
  for (const auto& c : cases) {
    const auto encoded = Model::encode_lux(c.lux);
    EXPECT_EQ(encoded.result, c.result) << c.lux << " lux";
    EXPECT_EQ(encoded.overflow, c.overflow) << c.lux << " lux";
  }
}

TEST_F(Opt3001Model, FixedRangeEncoding) {
  const struct {
    unsigned range;
    double lux;
    std::uint16_t result;
    bool overflow;
  } cases[] = {
      {0, 50, 0x0FFF, true},     // R = 5000 clips at 4095
      {6, 1400, 0x688C, false},  // same as automatic
      {11, 0.01, 0xB000, false}, // 1 / 2048 rounds to 0
      {3, 500, 0x3FFF, true},    // 50000 / 8 = 6250 clips
  };
  for (const auto& c : cases) {
    const auto encoded = Model::encode_lux(c.lux, c.range);
    EXPECT_EQ(encoded.result, c.result) << "range " << c.range << ", " << c.lux << " lux";
    EXPECT_EQ(encoded.overflow, c.overflow) << "range " << c.range << ", " << c.lux << " lux";
  }
}

TEST_F(Opt3001Model, ResultIsZeroUntilTheFirstConversionEnds) {
  Model opt(timeline, light(500));
  const Picoseconds start = 3 * kMillisecond;
  timeline.advance_to(start);
  ASSERT_EQ(write_register(opt, kConfig, kContinuous800), BusResponse::ack);
  timeline.advance_to(start + 800 * kMillisecond - 1);
  EXPECT_EQ(read_register(opt, kResult), 0x0000);
  timeline.advance_to(start + 800 * kMillisecond);
  EXPECT_EQ(read_register(opt, kResult), 0x4C35);
}

TEST_F(Opt3001Model, ContinuousConversionsEndEveryConversionTime) {
  const struct {
    std::uint16_t config;
    Picoseconds at;
    std::uint16_t result;
  } cases[] = {
      {kContinuous800, 799 * kMillisecond, 0x0000},
      {kContinuous800, 800 * kMillisecond, 0x1FA0},  // 80 lux: E = 1, R = 4000
      {kContinuous800, 1599 * kMillisecond, 0x1FA0}, // held
      {kContinuous800, 1600 * kMillisecond, 0x2FA0}, // 160 lux: E = 2, R = 4000
      {kContinuous100, 100 * kMillisecond, 0x03E8},  // 10 lux: R = 1000
      {kContinuous100, 200 * kMillisecond, 0x07D0},  // 20 lux: R = 2000
      {kContinuous100, 299 * kMillisecond, 0x07D0},
  };
  for (const auto& c : cases) {
    Timeline fresh;
    Model opt(fresh, rising_light());
    ASSERT_EQ(write_register(opt, kConfig, c.config), BusResponse::ack);
    fresh.advance_to(c.at);
    EXPECT_EQ(read_register(opt, kResult), c.result)
        << std::hex << c.config << std::dec << " at " << c.at / kMillisecond << " ms";
  }
}

TEST_F(Opt3001Model, SingleConversionReturnsToShutdownAndFlagsReady) {
  Model opt(timeline, rising_light());
  ASSERT_EQ(write_register(opt, kConfig, kSingle800), BusResponse::ack);
  timeline.advance_to(800 * kMillisecond);
  EXPECT_EQ(read_register(opt, kResult), 0x1FA0);
  // M back to 00, CRF (bit 7) set; reading the configuration clears CRF.
  EXPECT_EQ(read_register(opt, kConfig), 0xC890);
  EXPECT_EQ(read_register(opt, kConfig), 0xC810);
  timeline.advance_to(5 * kSecond);
  EXPECT_EQ(read_register(opt, kResult), 0x1FA0) << "no further conversions";
}

TEST_F(Opt3001Model, ShutdownAndReconfiguration) {
  Model opt(timeline, rising_light());
  timeline.advance_to(5 * kSecond);
  EXPECT_EQ(read_register(opt, kResult), 0x0000) << "reset configuration is shutdown";

  ASSERT_EQ(write_register(opt, kConfig, kContinuous800), BusResponse::ack);
  // Rewritten 500 ms in: the cycle restarts, so nothing ends at 5.8 s.
  timeline.advance_to(5500 * kMillisecond);
  ASSERT_EQ(write_register(opt, kConfig, kContinuous800), BusResponse::ack);
  timeline.advance_to(6299 * kMillisecond);
  EXPECT_EQ(read_register(opt, kResult), 0x0000);
  timeline.advance_to(6300 * kMillisecond);
  EXPECT_EQ(read_register(opt, kResult), 0x4F62) << "630 lux: E = 4, R = 3937.5 -> 3938";

  ASSERT_EQ(write_register(opt, kConfig, 0xC810), BusResponse::ack);
  timeline.advance_to(10 * kSecond);
  EXPECT_EQ(read_register(opt, kResult), 0x4F62) << "shutdown keeps the last result";
}

TEST_F(Opt3001Model, OverflowFlagFollowsTheLastConversion) {
  Model opt(timeline,
            Opt3001Inputs{
                SignalSource([](Picoseconds t) { return t < kSecond ? 200000.0 : 500.0; }), {}});
  ASSERT_EQ(write_register(opt, kConfig, kContinuous800), BusResponse::ack);
  timeline.advance_to(800 * kMillisecond);
  EXPECT_EQ(read_register(opt, kConfig), 0xCD90) << "OVF and CRF";
  timeline.advance_to(1600 * kMillisecond);
  EXPECT_EQ(read_register(opt, kConfig), 0xCC90) << "OVF clear again";
}

TEST_F(Opt3001Model, RawResultWinsOverLux) {
  Opt3001Inputs inputs = light(500);
  inputs.result_raw = SignalSource::constant(0x1234);
  Model opt(timeline, inputs);
  ASSERT_EQ(write_register(opt, kConfig, kContinuous800), BusResponse::ack);
  timeline.advance_to(799 * kMillisecond);
  EXPECT_EQ(read_register(opt, kResult), 0x0000);
  timeline.advance_to(800 * kMillisecond);
  EXPECT_EQ(read_register(opt, kResult), 0x1234);
}

} // namespace
} // namespace tavrel::devices
