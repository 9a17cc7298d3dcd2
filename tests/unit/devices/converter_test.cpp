// The 16-bit converter model: registers, conversion timing, ready pulses, input coding, faults.

#include "devices/converter.h"
#include "devices/fault.h"
#include "devices/signal.h"

#include "support/devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::devices {
namespace {

using testing::Bytes;
using testing::Edge;
using testing::EdgeLog;
using testing::read_bytes;
using testing::read_register;
using testing::ready_pulses;
using testing::write_bytes;
using testing::write_register;

constexpr std::uint8_t kResult = 0x00;
constexpr std::uint8_t kConfig = 0x01;
constexpr std::uint8_t kLow = 0x02;
constexpr std::uint8_t kHigh = 0x03;

// The node's configuration: OS=1, MUX=100, PGA=010, MODE=0 (continuous), comparator bits 0.
constexpr std::uint16_t continuous_config(unsigned rate_code) {
  return static_cast<std::uint16_t>(0xC400 | rate_code << 5);
}
// OS=1, MODE=1: one conversion at 128/s; comparator queue 00 so the ready line may pulse.
constexpr std::uint16_t kSingleShot128 = 0x8380;
// MODE=1, OS=0: power-down, nothing starts; comparator queue 00.
constexpr std::uint16_t kIdleReady = 0x0580;

constexpr Picoseconds kPeriod8 = 125 * kMillisecond;
constexpr Picoseconds kPeriod128 = 7'812'500'000;
constexpr Picoseconds kPeriod860 = 1'162'790'698; // 10^12 / 860 = 1,162,790,697.67 -> nearest

// Input code = elapsed milliseconds: shows exactly when the input was sampled.
SignalSource milliseconds_input() {
  return SignalSource([](Picoseconds t) { return static_cast<double>(t / kMillisecond); });
}

class ConverterModel : public ::testing::Test {
protected:
  Converter& make(SignalSource input, FaultPlan faults = {}) {
    converter_ =
        std::make_unique<Converter>(timeline, std::move(input), line.driver(), std::move(faults));
    return *converter_;
  }
  // Thresholds as the node sets them: conversion-ready mode.
  void ready_mode(Converter& adc) {
    ASSERT_EQ(write_register(adc, kLow, 0x0000), BusResponse::ack);
    ASSERT_EQ(write_register(adc, kHigh, 0x8000), BusResponse::ack);
  }

  Timeline timeline;
  EdgeLog line{timeline};

private:
  std::unique_ptr<Converter> converter_;
};

TEST_F(ConverterModel, RegistersHoldResetValues) {
  Converter& adc = make(SignalSource::constant(0));
  const struct {
    std::uint8_t reg;
    std::uint16_t value;
  } cases[] = {{kResult, 0x0000}, {kConfig, 0x8583}, {kLow, 0x8000}, {kHigh, 0x7FFF}};
  for (const auto& c : cases) {
    EXPECT_EQ(read_register(adc, c.reg), c.value) << "register " << int(c.reg);
  }
}

TEST_F(ConverterModel, WrittenRegistersReadBackAndPointerPersists) {
  Converter& adc = make(SignalSource::constant(0));
  const struct {
    std::uint8_t reg;
    std::uint16_t written;
    std::uint16_t read;
  } cases[] = {
      // Single-shot, OS written 0: nothing runs, so OS reads 1.
      {kConfig, 0x0385, 0x8385},
      {kLow, 0x1234, 0x1234},
      {kHigh, 0xFEDC, 0xFEDC},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(write_register(adc, c.reg, c.written), BusResponse::ack);
    // No pointer write in between: both reads use the pointer the register write left.
    for (int read = 0; read < 2; ++read) {
      const auto got = read_bytes(adc, 2);
      ASSERT_EQ(got.response, BusResponse::ack);
      EXPECT_EQ(got.bytes, (Bytes{static_cast<std::uint8_t>(c.read >> 8),
                                  static_cast<std::uint8_t>(c.read & 0xFF)}))
          << "register " << int(c.reg) << " read " << read;
    }
  }
}

TEST_F(ConverterModel, ReadLengthsAndIgnoredWrites) {
  Converter& adc = make(SignalSource::constant(0));
  ASSERT_EQ(write_register(adc, kHigh, 0xA1B2), BusResponse::ack);
  EXPECT_EQ(read_bytes(adc, 1).bytes, (Bytes{0xA1}));
  EXPECT_EQ(read_bytes(adc, 4).bytes, (Bytes{0xA1, 0xB2, 0xA1, 0xB2}));

  // The result register is read-only; a lone data byte writes nothing.
  EXPECT_EQ(write_register(adc, kResult, 0x1234), BusResponse::ack);
  EXPECT_EQ(read_register(adc, kResult), 0x0000);
  EXPECT_EQ(write_bytes(adc, {kLow, 0x55}), BusResponse::ack);
  EXPECT_EQ(read_register(adc, kLow), 0x8000);
}

TEST_F(ConverterModel, PointerNamingNoRegisterIsNackedAndKeepsThePointer) {
  Converter& adc = make(SignalSource::constant(0));
  ASSERT_EQ(write_bytes(adc, {kLow}), BusResponse::ack);
  EXPECT_EQ(write_bytes(adc, {0x04}), BusResponse::nack);
  EXPECT_EQ(write_bytes(adc, {0x81, 0x00, 0x00}), BusResponse::nack);
  const auto got = read_bytes(adc, 2);
  EXPECT_EQ(got.bytes, (Bytes{0x80, 0x00})) << "still the low threshold";
  EXPECT_EQ(read_register(adc, kConfig), 0x8583) << "the rejected write changed nothing";
}

struct RateCase {
  unsigned code;
  int rate;
  Picoseconds period; // 10^12 ps / rate, rounded to nearest
};

class ConverterRate : public ConverterModel, public ::testing::WithParamInterface<RateCase> {};

TEST_P(ConverterRate, ConversionsEndEveryPeriodAfterTheConfigurationWrite) {
  const RateCase c = GetParam();
  EXPECT_EQ(Converter::conversion_period(c.code), c.period);
  Converter& adc = make(SignalSource::constant(0));
  ready_mode(adc);
  const Picoseconds written = 3 * kMillisecond + 17;
  timeline.advance_to(written);
  ASSERT_EQ(write_register(adc, kConfig, continuous_config(c.code)), BusResponse::ack);
  timeline.advance_to(written + 3 * c.period + 10 * kMicrosecond);
  // Each pulse: low at the conversion end, high again exactly 8 us later.
  EXPECT_EQ(line.edges(), ready_pulses(written + c.period, c.period, 3, 8 * kMicrosecond));
}

INSTANTIATE_TEST_SUITE_P(
    ConverterModel, ConverterRate,
    ::testing::Values(RateCase{0, 8, 125'000'000'000}, RateCase{1, 16, 62'500'000'000},
                      RateCase{2, 32, 31'250'000'000}, RateCase{3, 64, 15'625'000'000},
                      RateCase{4, 128, 7'812'500'000}, RateCase{5, 250, 4'000'000'000},
                      // 2,105,263,157.89 -> 2,105,263,158
                      RateCase{6, 475, 2'105'263'158},
                      // 1,162,790,697.67 -> 1,162,790,698
                      RateCase{7, 860, 1'162'790'698}),
    [](const auto& info) { return std::to_string(info.param.rate) + "sps"; });

TEST_F(ConverterModel, ResultIsTheInputAtEachConversionEnd) {
  Converter& adc = make(milliseconds_input());
  ASSERT_EQ(write_register(adc, kConfig, continuous_config(0)), BusResponse::ack);
  const struct {
    Picoseconds at;
    std::uint16_t result;
  } cases[] = {
      {kPeriod8 - 1, 0x0000},                          // nothing converted yet
      {kPeriod8, 125},        {2 * kPeriod8 - 1, 125}, // held between conversions
      {2 * kPeriod8, 250},    {5 * kPeriod8, 625},
  };
  for (const auto& c : cases) {
    timeline.advance_to(c.at);
    EXPECT_EQ(read_register(adc, kResult), c.result) << "at " << c.at << "ps";
  }
}

TEST_F(ConverterModel, ResultIsTheTwosComplementOfTheRoundedClampedInput) {
  const struct {
    double input;
    std::uint16_t result;
  } cases[] = {
      {0, 0x0000},      {1, 0x0001},     {-1, 0xFFFF},     {32767, 0x7FFF},
      {-32768, 0x8000}, {40000, 0x7FFF}, {-40000, 0x8000}, {-1206, 0xFB4A},
      {1000.4, 0x03E8}, {2.5, 0x0003},   {-2.5, 0xFFFD}, // halves away from zero
  };
  for (const auto& c : cases) {
    Converter& adc = make(SignalSource::constant(c.input));
    const Picoseconds start = timeline.now();
    ASSERT_EQ(write_register(adc, kConfig, kSingleShot128), BusResponse::ack);
    timeline.advance_to(start + kPeriod128);
    EXPECT_EQ(read_register(adc, kResult), c.result) << "input " << c.input;
  }
}

TEST_F(ConverterModel, CodeSettingTextBecomesTheResult) {
  const struct {
    const char* text;
    std::uint16_t result;
  } cases[] = {
      {"0x8000", 0x8000}, {"0xFB2E", 0xFB2E},  {"0xffff", 0xFFFF},
      {"0", 0x0000},      {"40000", 0x9C40}, // an integer 0..0xFFFF is the register value itself
      {"-1", 0xFFFF},     {"-32768", 0x8000},  {"32767", 0x7FFF},
      {"1000.4", 0x03E8}, {"-1000.6", 0xFC17}, // a non-integer is a constant signal: -1001
  };
  for (const auto& c : cases) {
    std::string error;
    const auto input = parse_raw_or_signal(c.text, RawForm::signed_code, NoiseSeed{}, &error);
    ASSERT_TRUE(input) << c.text << ": " << error;
    Converter& adc = make(*input);
    const Picoseconds start = timeline.now();
    ASSERT_EQ(write_register(adc, kConfig, kSingleShot128), BusResponse::ack);
    timeline.advance_to(start + kPeriod128);
    EXPECT_EQ(read_register(adc, kResult), c.result) << c.text;
  }
}

TEST_F(ConverterModel, SingleShotConvertsOnceAndReportsBusyInOs) {
  Converter& adc = make(milliseconds_input());
  ready_mode(adc);
  timeline.advance_to(2 * kMillisecond);
  ASSERT_EQ(write_register(adc, kConfig, kSingleShot128), BusResponse::ack);
  EXPECT_EQ(read_register(adc, kConfig), 0x0380) << "OS reads 0 while converting";
  const Picoseconds end = 2 * kMillisecond + kPeriod128;
  timeline.advance_to(end - 1);
  EXPECT_EQ(read_register(adc, kConfig), 0x0380);
  timeline.advance_to(end);
  EXPECT_EQ(read_register(adc, kConfig), 0x8380) << "OS reads 1 once the conversion is done";
  EXPECT_EQ(read_register(adc, kResult), 9) << "sampled at 9.81 ms";
  timeline.advance_to(1 * kSecond);
  EXPECT_EQ(line.edges(), ready_pulses(end, 0, 1, 8 * kMicrosecond)) << "one conversion only";
  EXPECT_EQ(read_register(adc, kResult), 9);
}

TEST_F(ConverterModel, ConfigurationWriteRestartsTheCycle) {
  Converter& adc = make(SignalSource::constant(0));
  ready_mode(adc);
  ASSERT_EQ(write_register(adc, kConfig, continuous_config(0)), BusResponse::ack);
  // Reconfigured before the first 8/s conversion (due at 125 ms) could end; watched past 125 ms,
  // the line shows the 860/s cycle only: 100 ms + k × 1.1628 ms for k = 1..25 (k = 26 is 130.23).
  const Picoseconds second_write = 100 * kMillisecond;
  timeline.advance_to(second_write);
  ASSERT_EQ(write_register(adc, kConfig, continuous_config(7)), BusResponse::ack);
  timeline.advance_to(130 * kMillisecond);
  EXPECT_EQ(line.edges(),
            ready_pulses(second_write + kPeriod860, kPeriod860, 25, 8 * kMicrosecond));

  // Power-down stops the cycle. The comparator queue stays 00, so a stray conversion would pulse.
  const auto before = line.edges();
  ASSERT_EQ(write_register(adc, kConfig, kIdleReady), BusResponse::ack);
  timeline.advance_to(2 * kSecond);
  EXPECT_EQ(line.edges(), before);
}

TEST_F(ConverterModel, ReadyLinePulsesOnlyInConversionReadyMode) {
  const struct {
    std::uint16_t low;
    std::uint16_t high;
    unsigned queue; // configuration bits 1..0
    bool pulses;
  } cases[] = {
      {0x0000, 0x8000, 0, true},  // the node's values
      {0x7FFF, 0xFFFF, 2, true},  // only the MSBs matter
      {0x0000, 0x8000, 3, false}, // comparator disabled
      {0x8000, 0x7FFF, 0, false}, // reset thresholds: comparator mode
      {0x0000, 0x7FFF, 0, false}, {0x8000, 0x8000, 0, false},
  };
  for (const auto& c : cases) {
    EdgeLog log(timeline);
    Converter adc(timeline, SignalSource::constant(0), log.driver());
    ASSERT_EQ(write_register(adc, kLow, c.low), BusResponse::ack);
    ASSERT_EQ(write_register(adc, kHigh, c.high), BusResponse::ack);
    const Picoseconds start = timeline.now();
    ASSERT_EQ(write_register(adc, kConfig, continuous_config(4) | c.queue), BusResponse::ack);
    timeline.advance_to(start + 2 * kPeriod128 + 10 * kMicrosecond);
    const auto expected = c.pulses
                              ? ready_pulses(start + kPeriod128, kPeriod128, 2, 8 * kMicrosecond)
                              : std::vector<Edge>{};
    EXPECT_EQ(log.edges(), expected)
        << std::hex << "lo " << c.low << " hi " << c.high << " queue " << c.queue;
  }
}

TEST_F(ConverterModel, QuietFaultSilencesTheLineButNotTheConversions) {
  std::string error;
  // Quiet from 100 ms to 300 ms: the 125 ms and 250 ms pulses go missing, 375 ms comes back.
  const auto plan = FaultPlan::parse("quiet@100ms..300ms", FaultKinds::bus_and_ready_line, &error);
  ASSERT_TRUE(plan) << error;
  Converter& adc = make(milliseconds_input(), *plan);
  ready_mode(adc);
  ASSERT_EQ(write_register(adc, kConfig, continuous_config(0)), BusResponse::ack);
  timeline.advance_to(kPeriod8);
  EXPECT_EQ(read_register(adc, kResult), 125);
  timeline.advance_to(2 * kPeriod8);
  EXPECT_EQ(read_register(adc, kResult), 250);
  EXPECT_TRUE(line.edges().empty());
  timeline.advance_to(3 * kPeriod8 + 10 * kMicrosecond);
  EXPECT_EQ(line.edges(), ready_pulses(3 * kPeriod8, 0, 1, 8 * kMicrosecond));
}

TEST_F(ConverterModel, NackAndStuckFaultsHideTheConverterFromTheBus) {
  for (const Fault fault : {Fault::nack, Fault::stuck}) {
    const BusResponse expected = fault == Fault::nack ? BusResponse::nack : BusResponse::stuck;
    EdgeLog log(timeline);
    FaultOverlay adc(std::make_unique<Converter>(timeline, SignalSource::constant(5), log.driver(),
                                                 FaultPlan(fault)),
                     FaultPlan(fault), timeline);
    EXPECT_EQ(write_register(adc, kLow, 0x0000), expected);
    EXPECT_EQ(write_register(adc, kHigh, 0x8000), expected);
    EXPECT_EQ(write_register(adc, kConfig, continuous_config(7)), expected);
    EXPECT_EQ(read_bytes(adc, 2).response, expected);
    EXPECT_EQ(read_bytes(adc, 2).bytes, (Bytes{0xEE, 0xEE})) << "buffer left alone";
    timeline.advance_to(timeline.now() + 100 * kMillisecond);
    EXPECT_TRUE(log.edges().empty()) << "the configuration never reached the converter";
  }
}

FaultPlan plan_of(const char* text) {
  std::string error;
  auto plan = FaultPlan::parse(text, FaultKinds::bus_and_ready_line, &error);
  EXPECT_TRUE(plan) << text << ": " << error;
  return plan.value_or(FaultPlan());
}

// Pulses of width 8 us starting at each of `starts`, which are far enough apart not to merge.
std::vector<Edge> pulses_at(std::vector<Picoseconds> starts) {
  std::sort(starts.begin(), starts.end());
  std::vector<Edge> edges;
  for (const Picoseconds start : starts) {
    edges.push_back(Edge{start, false});
    edges.push_back(Edge{start + 8 * kMicrosecond, true});
  }
  return edges;
}

TEST(StormGrid, InstantsAreComputedFromTheStartSoTheyNeverDrift) {
  // 10^12 / 3 = 333,333,333,333.3 ps and 2·10^12 / 3 = 666,666,666,666.7 ps, rounded to nearest.
  EXPECT_EQ(ReadyOutput::storm_instant(kSecond, 3, 1), kSecond + 333'333'333'333);
  EXPECT_EQ(ReadyOutput::storm_instant(kSecond, 3, 2), kSecond + 666'666'666'667);
  EXPECT_EQ(ReadyOutput::storm_instant(kSecond, 3, 3), 2 * kSecond);
  // After 1000 h of 7 edges a second the grid is still exactly on the second.
  EXPECT_EQ(ReadyOutput::storm_instant(250 * kMillisecond, 7, 7LL * 3'600'000),
            250 * kMillisecond + 1000 * kHour);
  EXPECT_EQ(ReadyOutput::storm_instant(0, 1'000'000, 3'600'000'000'001LL),
            1000 * kHour + kMicrosecond);
}

TEST_F(ConverterModel, StormPulsesOnItsGridOnlyInsideItsWindow) {
  // No configuration written: the converter never converts, so every edge is the storm's.
  make(SignalSource::constant(0), plan_of("storm:3@1s..2s"));
  EXPECT_EQ(timeline.next_time(), kSecond) << "nothing is scheduled before the window";
  timeline.advance_to(3 * kSecond);
  EXPECT_EQ(line.edges(),
            pulses_at({kSecond, kSecond + 333'333'333'333, kSecond + 666'666'666'667}));
  EXPECT_EQ(timeline.next_time(), std::nullopt) << "nothing is scheduled after it";
}

TEST_F(ConverterModel, StormPulsesCloserThanTheirWidthMergeWithoutGlitches) {
  const struct {
    const char* plan;
    Picoseconds rise; // the only rise: 8 us after the last pulse started
  } cases[] = {
      // 5 us grid: starts at 1000, 1005, 1010, 1015 us.
      {"storm:200000@1ms..1020us", 1023 * kMicrosecond},
      // 8 us grid: each pulse starts the instant the previous one would end.
      {"storm:125000@1ms..1032us", 1032 * kMicrosecond},
  };
  for (const auto& c : cases) {
    Timeline local;
    EdgeLog log(local);
    Converter adc(local, SignalSource::constant(0), log.driver(), plan_of(c.plan));
    local.advance_to(2 * kMillisecond);
    EXPECT_EQ(log.edges(), (std::vector<Edge>{{kMillisecond, false}, {c.rise, true}})) << c.plan;
  }
}

TEST_F(ConverterModel, QuietAndStormShareTheLineByWindowOrder) {
  // Conversions at k × 125 ms pulse unless quiet; the storm's 200 ms grid from 500 ms adds its
  // own pulses where its window is the one in force.
  const struct {
    const char* plan;
    std::vector<Picoseconds> starts; // in ms
  } cases[] = {
      // Quiet wins until 1 s: the storm's 500, 700 and 900 ms pulses go too.
      {"quiet@0s..1s,storm:5@500ms..1500ms", {1000, 1100, 1125, 1250, 1300, 1375}},
      // The storm wins from 500 ms: conversions pulse there again; 500 ms is both.
      {"storm:5@500ms..1500ms,quiet@0s..1s",
       {500, 625, 700, 750, 875, 900, 1000, 1100, 1125, 1250, 1300, 1375}},
  };
  for (const auto& c : cases) {
    Timeline local;
    EdgeLog log(local);
    Converter adc(local, SignalSource::constant(0), log.driver(), plan_of(c.plan));
    ASSERT_EQ(write_register(adc, kLow, 0x0000), BusResponse::ack);
    ASSERT_EQ(write_register(adc, kHigh, 0x8000), BusResponse::ack);
    ASSERT_EQ(write_register(adc, kConfig, continuous_config(0)), BusResponse::ack);
    local.advance_to(1400 * kMillisecond);
    std::vector<Picoseconds> starts;
    for (const Picoseconds ms : c.starts) {
      starts.push_back(ms * kMillisecond);
    }
    EXPECT_EQ(log.edges(), pulses_at(starts)) << c.plan;
  }
}

TEST_F(ConverterModel, FaultsChangedMidRunActFromThenOn) {
  Converter& adc = make(milliseconds_input());
  ready_mode(adc);
  ASSERT_EQ(write_register(adc, kConfig, continuous_config(0)), BusResponse::ack);

  // A storm of 1000/s on the run's own grid (whole milliseconds), switched on at 10.3 ms and off
  // at 13.5 ms: pulses at 11, 12 and 13 ms only, and nothing left pending but the conversion.
  timeline.advance_to(10'300 * kMicrosecond);
  adc.set_faults(plan_of("storm:1000"));
  timeline.advance_to(13'500 * kMicrosecond);
  adc.set_faults(FaultPlan());
  timeline.advance_to(100 * kMillisecond);
  EXPECT_EQ(line.edges(), pulses_at({11 * kMillisecond, 12 * kMillisecond, 13 * kMillisecond}));
  EXPECT_EQ(timeline.next_time(), kPeriod8) << "only the conversion is pending";

  // Quiet switched on during the 125 ms pulse lets that pulse end; the 250 ms one is silent.
  timeline.advance_to(kPeriod8 + 4 * kMicrosecond);
  adc.set_faults(plan_of("quiet"));
  timeline.advance_to(3 * kPeriod8 - 1);
  const auto edges = line.edges();
  ASSERT_EQ(edges.size(), 8u);
  EXPECT_EQ(edges[6], (Edge{kPeriod8, false}));
  EXPECT_EQ(edges[7], (Edge{kPeriod8 + 8 * kMicrosecond, true}));

  // A new input is sampled from the next conversion end on.
  EXPECT_EQ(read_register(adc, kResult), 250);
  adc.set_input(SignalSource::constant(-2));
  EXPECT_EQ(read_register(adc, kResult), 250);
  timeline.advance_to(3 * kPeriod8);
  EXPECT_EQ(read_register(adc, kResult), 0xFFFE);
}

} // namespace
} // namespace tavrel::devices
