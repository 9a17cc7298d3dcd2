// The two converter channels (tabs Adc1Data and Adc2Data) on a node with fake converters: the
// reading a result code gives, the handshake flag, the start-up sequence, and how a new rate code
// from the host reaches both converters.
#include "sketch_state.h"
#include "support/timing.h"

#include <Energia.h>
#include <Wire.h>

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

void setupAdc1Data();
void loopAdc1Data();
void setupAdc2Data();
void loopAdc2Data();
extern volatile int sent_sps_adc_1;
extern volatile int sent_sps_adc_2;

namespace tavrel::testing {
namespace {

struct Channel {
  const char* name;
  const char* task;
  std::uint8_t address;
  int pin;
  void (*setup)();
  void (*loop)();
  volatile int* flag;
  volatile unsigned int* data;
  volatile float* raw;
  volatile int* sent;
};

const Channel kChannel1{"Adc1",       "loopAdc1Data",   0x49,       32,         setupAdc1Data,
                        loopAdc1Data, &interrupt_adc_1, data_adc_1, &raw_adc_1, &sent_sps_adc_1};
const Channel kChannel2{"Adc2",       "loopAdc2Data",   0x48,       31,         setupAdc2Data,
                        loopAdc2Data, &interrupt_adc_2, data_adc_2, &raw_adc_2, &sent_sps_adc_2};

void PrintTo(const Channel* channel, std::ostream* out) {
  *out << channel->name;
}

const Channel& other(const Channel& channel) {
  return channel.address == kChannel1.address ? kChannel2 : kChannel1;
}

// The sketch's globals at their start values; with `started`, each channel's record of the code it
// sent is what its start-up would have left (the start value 3).
void reset_channels(bool started) {
  reset_shared_state();
  sent_sps_adc_1 = started ? 3 : 0;
  sent_sps_adc_2 = started ? 3 : 0;
}

// A channel's task on an open bus, after start-up: it makes passes and nothing else.
void add_started_channel(NodeFixture& node, const Channel& channel) {
  node.add_task(
      channel.task, [] { Wire.begin(); }, channel.loop);
}

// --- code to reading -----------------------------------------------------------------------------

struct ReadingCase {
  const char* name;
  std::uint8_t high;
  std::uint8_t low;
  float reading; // two's complement of the 16-bit code
};

void PrintTo(const ReadingCase& c, std::ostream* out) {
  *out << c.name;
}

class AdcChannelReading : public ::testing::TestWithParam<std::tuple<const Channel*, ReadingCase>> {
};

TEST_P(AdcChannelReading, ReadyPassReadsTwoBytesAndStoresTheSignedValueFromItsOwnBytes) {
  const Channel& channel = *std::get<0>(GetParam());
  const ReadingCase& c = std::get<1>(GetParam());
  reset_channels(true);
  NodeFixture node;
  node.add_device(channel.address).reply = {c.high, c.low};
  // The other channel holds bytes of its own that must not leak into this reading.
  other(channel).data[0] = 0x80;
  other(channel).data[1] = 0x00;
  *other(channel).raw = 7;
  *channel.flag = 1;
  add_started_channel(node, channel);
  node.run_until(5 * kMillisecond);

  EXPECT_EQ(*channel.raw, c.reading);
  EXPECT_EQ(channel.data[0], c.high);
  EXPECT_EQ(channel.data[1], c.low);
  EXPECT_EQ(*channel.flag, 2);
  EXPECT_EQ(*other(channel).raw, 7);
  EXPECT_EQ(other(channel).data[0], 0x80u);
  const auto events = node.bus_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].addr, channel.address);
  EXPECT_EQ(events[0].op, "read");
  EXPECT_EQ(events[0].bytes, Bytes({c.high, c.low}));
  EXPECT_EQ(events[0].task, channel.task);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, AdcChannelReading,
    ::testing::Combine(::testing::Values(&kChannel1, &kChannel2),
                       ::testing::Values(ReadingCase{"Zero", 0x00, 0x00, 0.0f},
                                         ReadingCase{"One", 0x00, 0x01, 1.0f},
                                         ReadingCase{"Largest", 0x7F, 0xFF, 32767.0f},
                                         ReadingCase{"Smallest", 0x80, 0x00, -32768.0f},
                                         ReadingCase{"AboveSmallest", 0x80, 0x01, -32767.0f},
                                         ReadingCase{"MinusTwo", 0xFF, 0xFE, -2.0f},
                                         ReadingCase{"MinusOne", 0xFF, 0xFF, -1.0f},
                                         ReadingCase{"HighByteFirst", 0x12, 0x34, 4660.0f},
                                         ReadingCase{"LowByteZero", 0xFF, 0x00, -256.0f})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param)->name) + "_" + std::get<1>(info.param).name;
    });

// --- the handshake flag --------------------------------------------------------------------------

class AdcChannelIdleFlag : public ::testing::TestWithParam<std::tuple<const Channel*, int>> {};

TEST_P(AdcChannelIdleFlag, PassWithoutAReadyFlagMakesNoTrafficAndChangesNothing) {
  const Channel& channel = *std::get<0>(GetParam());
  const int flag = std::get<1>(GetParam());
  reset_channels(true);
  NodeFixture node;
  FakeDevice& converter = node.add_device(channel.address);
  converter.reply = {0x55, 0x55};
  channel.data[0] = 0x12;
  channel.data[1] = 0x34;
  *channel.raw = 4660;
  *channel.flag = flag;
  add_started_channel(node, channel);
  node.run_until(5 * kMillisecond);
  EXPECT_TRUE(node.bus_events().empty());
  EXPECT_TRUE(converter.seen.empty());
  EXPECT_EQ(*channel.flag, flag);
  EXPECT_EQ(channel.data[0], 0x12u);
  EXPECT_EQ(channel.data[1], 0x34u);
  EXPECT_EQ(*channel.raw, 4660.0f);
}

INSTANTIATE_TEST_SUITE_P(Flags, AdcChannelIdleFlag,
                         ::testing::Combine(::testing::Values(&kChannel1, &kChannel2),
                                            ::testing::Values(0, 2)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)->name) + "_Flag" +
                                  std::to_string(std::get<1>(info.param));
                         });

class AdcChannelHandshake : public ::testing::TestWithParam<const Channel*> {};

TEST_P(AdcChannelHandshake, FailedReadKeepsTheReadingAndTakesTheFlag) {
  const Channel& channel = *GetParam();
  reset_channels(true);
  NodeFixture node;
  FakeDevice& converter = node.add_device(channel.address);
  converter.reply = {0x12, 0x34};
  *channel.flag = 1;
  add_started_channel(node, channel);
  // After the first read the converter stops answering, and it is marked ready again.
  node.at(2 * kMillisecond, [&] {
    converter.response = devices::BusResponse::nack;
    converter.reply = {0x99, 0x99};
    *channel.flag = 1;
  });
  node.run_until(5 * kMillisecond);
  const auto events = node.bus_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].ok);
  EXPECT_FALSE(events[1].ok);
  EXPECT_EQ(channel.data[0], 0x12u);
  EXPECT_EQ(channel.data[1], 0x34u);
  EXPECT_EQ(*channel.raw, 4660.0f);
  EXPECT_EQ(*channel.flag, 2);
}

TEST_P(AdcChannelHandshake, FirstReadFailingTakesNoByteFromTheEmptyReceiveBuffer) {
  const Channel& channel = *GetParam();
  reset_channels(true);
  NodeFixture node;
  FakeDevice& converter = node.add_device(channel.address);
  converter.response = devices::BusResponse::nack;
  // What the channel last published; its task has never received a byte.
  channel.data[0] = 0x12;
  channel.data[1] = 0x34;
  *channel.raw = 4660;
  *channel.flag = 1;
  add_started_channel(node, channel);
  node.run_until(5 * kMillisecond);
  const auto events = node.bus_events(channel.address);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].ok);
  EXPECT_EQ(channel.data[0], 0x12u);
  EXPECT_EQ(channel.data[1], 0x34u);
  EXPECT_EQ(*channel.raw, 4660.0f);
  EXPECT_EQ(*channel.flag, 2);
}

TEST_P(AdcChannelHandshake, ReadyEdgeWhileTakenMarksReadyAgainAndTheNextPassReplacesTheReading) {
  const Channel& channel = *GetParam();
  reset_channels(false);
  NodeFixture node;
  FakeDevice& converter = node.add_device(channel.address);
  node.add_task(channel.task, channel.setup, channel.loop);
  const auto ready_pulse = [&](Picoseconds when) {
    node.at(when, [&] { node.gpio().drive(channel.pin, false); });
    node.at(when + 8 * kMicrosecond, [&] { node.gpio().drive(channel.pin, true); });
  };
  // Start-up is over before 0.9 s.
  converter.reply = {0x01, 0x00};
  ready_pulse(1000 * kMillisecond);
  int flag_before_edge = -1;
  int flag_at_edge = -1;
  node.at(1100 * kMillisecond, [&] {
    converter.reply = {0xFF, 0xFE};
    flag_before_edge = *channel.flag;
  });
  ready_pulse(1200 * kMillisecond);
  node.at(1200 * kMillisecond, [&] { flag_at_edge = *channel.flag; }); // right after the edge
  float reading_at_edge = 0;
  node.at(1200 * kMillisecond, [&] { reading_at_edge = *channel.raw; });
  node.run_until(1300 * kMillisecond);
  EXPECT_EQ(flag_before_edge, 2);
  EXPECT_EQ(flag_at_edge, 1);
  EXPECT_EQ(reading_at_edge, 256.0f);
  EXPECT_EQ(*channel.raw, -2.0f);
  EXPECT_EQ(*channel.flag, 2);
  const auto reads = node.bus_events(channel.address);
  ASSERT_EQ(reads.size(), 6u); // four start-up writes, two reads
  EXPECT_EQ(reads[4].op, "read");
  EXPECT_EQ(reads[5].op, "read");
  EXPECT_GT(reads[5].start, 1200 * kMillisecond);
}

INSTANTIATE_TEST_SUITE_P(Channels, AdcChannelHandshake, ::testing::Values(&kChannel1, &kChannel2),
                         [](const auto& info) { return std::string(info.param->name); });

// --- the node's converter tasks together ---------------------------------------------------------

// Rows 0 to 2 of the node, with both converters faked; rows 0's tab does nothing.
class AdcChannelNode : public ::testing::Test {
protected:
  AdcChannelNode() {
    reset_channels(false);
    converter_1_ = &node_.add_device(0x49);
    converter_2_ = &node_.add_device(0x48);
  }

  void add_rows(bool with_channel_2 = true) {
    node_.add_task(
        "loop", [] {}, [] {});
    node_.add_task(kChannel1.task, kChannel1.setup, kChannel1.loop);
    if (with_channel_2) {
      node_.add_task(kChannel2.task, kChannel2.setup, kChannel2.loop);
    }
  }

  void host_writes_sps(Picoseconds when, int code) {
    node_.at(when, [code] { sps_samples = code; });
  }

  // A converter's bus events after its four start-up transactions.
  std::vector<BusEvent> after_start_up(std::uint8_t address) const {
    auto events = node_.bus_events(address);
    EXPECT_GE(events.size(), 4u);
    events.erase(events.begin(), events.begin() + std::min<std::size_t>(4, events.size()));
    return events;
  }

  static std::vector<Bytes> bytes_of(const std::vector<BusEvent>& events) {
    std::vector<Bytes> all;
    for (const BusEvent& e : events) {
      all.push_back(e.bytes);
    }
    return all;
  }

  // delay(300): more than 299 and at most 300 tick periods, then the wait for a turn and the bus.
  static void expect_pause(const BusEvent& before, const BusEvent& after) {
    const Picoseconds gap = after.start - before.end;
    EXPECT_GT(gap, min_delay(300));
    EXPECT_LT(gap, max_delay(300) + kTaskSlack);
  }

  NodeFixture node_;
  FakeDevice* converter_1_ = nullptr;
  FakeDevice* converter_2_ = nullptr;
};

TEST_F(AdcChannelNode, StartUpSendsThresholdsConfigurationAndPointerWithPausesToEachConverter) {
  add_rows();
  node_.run_until(1500 * kMillisecond);
  const std::vector<Bytes> expected{
      {0x02, 0x00, 0x00}, {0x03, 0x80, 0x00}, {0x01, 0xC4, 0x60}, {0x00}};
  for (std::uint8_t address : {0x49, 0x48}) {
    SCOPED_TRACE(address);
    const auto events = node_.bus_events(address);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(bytes_of(events), expected);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(events[i].op, "write");
      EXPECT_TRUE(events[i].ok);
      expect_pause(events[i], events[i + 1]);
    }
  }
  EXPECT_EQ(previous_SPS, 3);
  EXPECT_EQ(node_.gpio().level(32), 1); // pulled up, nothing driving it
  EXPECT_EQ(node_.gpio().level(31), 1);
}

TEST_F(AdcChannelNode, StartUpTransactionsOfRowsOneTwoFourAndFiveGetTheLockInThatOrder) {
  node_.add_device(0x40);
  node_.add_device(0x44);
  add_rows();
  // Stand-ins for the report, humidity and light tabs, as far as their start-up uses the bus.
  node_.add_task(
      "loopDisplayData", [] {}, [] {});
  const auto sensor_start = [](int address) {
    return [address] {
      Wire.begin();
      Wire.beginTransmission(address);
      Wire.write(0x02);
      Wire.write(0x10);
      Wire.write(0x00);
      Wire.endTransmission();
      delay(15);
    };
  };
  node_.add_task("loophdc1010", sensor_start(0x40), [] {});
  node_.add_task("loopopt3001", sensor_start(0x44), [] {});
  node_.run_until(10 * kMillisecond);
  std::vector<std::string> first_four;
  for (const BusEvent& e : node_.bus_events()) {
    if (first_four.size() < 4) {
      first_four.push_back(e.task);
    }
  }
  EXPECT_EQ(first_four, std::vector<std::string>(
                            {"loopAdc1Data", "loopAdc2Data", "loophdc1010", "loopopt3001"}));
}

struct RateCase {
  const char* name;
  int code;
  std::uint8_t rate_byte; // bits 7..5: the code's three low bits
};

class AdcChannelRate : public AdcChannelNode, public ::testing::WithParamInterface<RateCase> {};

TEST_P(AdcChannelRate, HostCodeReachesBothConvertersOnceEvenWithTheFlagsIdle) {
  add_rows();
  host_writes_sps(1500 * kMillisecond, GetParam().code);
  node_.run_until(3000 * kMillisecond);
  for (std::uint8_t address : {0x49, 0x48}) {
    SCOPED_TRACE(address);
    const auto events = after_start_up(address);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(bytes_of(events), std::vector<Bytes>({{0x01, 0xC4, GetParam().rate_byte}, {0x00}}));
    EXPECT_GE(events[0].start, 1500 * kMillisecond);
    expect_pause(events[0], events[1]);
  }
  EXPECT_EQ(previous_SPS, GetParam().code);
  EXPECT_EQ(interrupt_adc_1, 0);
  EXPECT_EQ(interrupt_adc_2, 0);
}

INSTANTIATE_TEST_SUITE_P(Codes, AdcChannelRate,
                         ::testing::Values(RateCase{"Five", 5, 0xA0}, RateCase{"Eight", 8, 0x00},
                                           RateCase{"Nine", 9, 0x20},
                                           RateCase{"MinusOne", -1, 0xE0}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(AdcChannelNode, HostWriteDuringThePauseIsSentToBothConvertersAfterwards) {
  add_rows();
  host_writes_sps(1500 * kMillisecond, 5);
  // Both converters are inside their 300-tick pause now.
  host_writes_sps(1600 * kMillisecond, 6);
  // Between the end of the configurations with 5 (about 1.79 s) and the end of those with 6.
  int recorded_meanwhile = 0;
  node_.at(1950 * kMillisecond, [&] { recorded_meanwhile = previous_SPS; });
  node_.run_until(3000 * kMillisecond);
  EXPECT_EQ(recorded_meanwhile, 5);
  for (std::uint8_t address : {0x49, 0x48}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(bytes_of(after_start_up(address)),
              std::vector<Bytes>({{0x01, 0xC4, 0xA0}, {0x00}, {0x01, 0xC4, 0xC0}, {0x00}}));
  }
  EXPECT_EQ(previous_SPS, 6);
}

TEST_F(AdcChannelNode, ChangeReachesAConverterWhoseTaskSleptThroughTheOthersReprogramming) {
  add_rows(false);
  // Channel 2's task is away for 800 ticks after its start-up, longer than channel 1's whole
  // reprogramming: it never sees previous_SPS differ from sps_samples.
  node_.add_task(
      kChannel2.task,
      [] {
        setupAdc2Data();
        delay(800);
      },
      kChannel2.loop);
  host_writes_sps(1000 * kMillisecond, 5);
  node_.run_until(3000 * kMillisecond);
  for (std::uint8_t address : {0x49, 0x48}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(bytes_of(after_start_up(address)), std::vector<Bytes>({{0x01, 0xC4, 0xA0}, {0x00}}));
  }
  // Channel 1 had finished before channel 2 woke up.
  EXPECT_LT(after_start_up(0x49).back().end, after_start_up(0x48).front().start);
  EXPECT_EQ(previous_SPS, 5);
}

} // namespace
} // namespace tavrel::testing

namespace tavrel::testing {
namespace {

// --- writes the converter refused ----------------------------------------------------------------

// A converter that refuses (NACKs) the first write of exactly `refused` and takes everything else;
// reads return `reply`.
class RefusesOneWrite final : public devices::I2cDevice {
public:
  RefusesOneWrite(Bytes refused, Bytes reply)
      : refused_(std::move(refused)), reply_(std::move(reply)) {}

  devices::BusResponse write(std::span<const std::uint8_t> bytes) override {
    if (!refused_once_ && Bytes(bytes.begin(), bytes.end()) == refused_) {
      refused_once_ = true;
      return devices::BusResponse::nack;
    }
    return devices::BusResponse::ack;
  }

  devices::BusResponse read(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = reply_[i % reply_.size()];
    }
    return devices::BusResponse::ack;
  }

private:
  Bytes refused_;
  Bytes reply_;
  bool refused_once_ = false;
};

// One transaction as the trace shows it: a write's bytes or a read's, and whether it was taken.
struct Transaction {
  std::string op;
  Bytes bytes;
  bool ok;
  bool operator==(const Transaction&) const = default;
};

void PrintTo(const Transaction& t, std::ostream* out) {
  *out << t.op << " " << ::testing::PrintToString(t.bytes) << (t.ok ? " ok" : " refused");
}

std::vector<Transaction> transactions_of(const std::vector<BusEvent>& events) {
  std::vector<Transaction> all;
  for (const BusEvent& e : events) {
    all.push_back({e.op, e.bytes, e.ok});
  }
  return all;
}

const Transaction kLowThreshold{"write", {0x02, 0x00, 0x00}, true};
const Transaction kHighThreshold{"write", {0x03, 0x80, 0x00}, true};
const Transaction kConfiguration{"write", {0x01, 0xC4, 0x60}, true};
const Transaction kResultPointer{"write", {0x00}, true};
const Transaction kResultRead{"read", {0x12, 0x34}, true};

Transaction refused(Transaction t) {
  t.ok = false;
  return t;
}

struct RefusedWriteCase {
  const char* name;
  Transaction refused;
  // Everything the converter sees up to and including the read after one ready edge.
  std::vector<Transaction> expected;
};

void PrintTo(const RefusedWriteCase& c, std::ostream* out) {
  *out << c.name;
}

class AdcChannelRefusedWrite
    : public ::testing::TestWithParam<std::tuple<const Channel*, RefusedWriteCase>> {};

// A refused threshold or configuration write is sent again at the next pass, and a refused result
// pointer before the next read: whichever start-up write a converter missed, the channel's first
// reading is the converter's result, never its configuration word, and comes at all. A threshold
// write sent again moves the converter's pointer to that register, so the result pointer follows
// it before the read (the converter answers a read from the register its pointer selects).
TEST_P(AdcChannelRefusedWrite, IsSentAgainAndTheReadAfterItIsTheResult) {
  const Channel& channel = *std::get<0>(GetParam());
  const RefusedWriteCase& c = std::get<1>(GetParam());
  reset_channels(false);
  RefusesOneWrite converter(c.refused.bytes, {0x12, 0x34});
  NodeFixture node;
  node.i2c().attach(channel.address, &converter);
  node.add_task(channel.task, channel.setup, channel.loop);
  // Start-up and any retry with its pause are over by 1.3 s (four pauses of 300 ticks).
  node.at(1500 * kMillisecond, [&] { node.gpio().drive(channel.pin, false); });
  node.at(1500 * kMillisecond + 8 * kMicrosecond, [&] { node.gpio().drive(channel.pin, true); });
  node.run_until(2000 * kMillisecond);

  EXPECT_EQ(transactions_of(node.bus_events(channel.address)), c.expected);
  EXPECT_EQ(*channel.raw, 4660.0f);
  EXPECT_EQ(*channel.flag, 2);
  EXPECT_EQ(previous_SPS, 3);
  EXPECT_EQ(*channel.sent, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, AdcChannelRefusedWrite,
    ::testing::Combine(
        ::testing::Values(&kChannel1, &kChannel2),
        ::testing::Values(
            RefusedWriteCase{"LowThreshold",
                             kLowThreshold,
                             {refused(kLowThreshold), kHighThreshold, kConfiguration,
                              kResultPointer, kLowThreshold, kResultPointer, kResultRead}},
            RefusedWriteCase{"HighThreshold",
                             kHighThreshold,
                             {kLowThreshold, refused(kHighThreshold), kConfiguration,
                              kResultPointer, kHighThreshold, kResultPointer, kResultRead}},
            RefusedWriteCase{"Configuration",
                             kConfiguration,
                             {kLowThreshold, kHighThreshold, refused(kConfiguration),
                              kResultPointer, kConfiguration, kResultPointer, kResultRead}},
            RefusedWriteCase{"ResultPointer",
                             kResultPointer,
                             {kLowThreshold, kHighThreshold, kConfiguration,
                              refused(kResultPointer), kResultPointer, kResultRead}})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param)->name) + "_" + std::get<1>(info.param).name;
    });

TEST(AdcChannelRefusedRate, IsRecordedOnlyOnceTheConverterTookIt) {
  reset_channels(false);
  RefusesOneWrite converter(Bytes{0x01, 0xC4, 0xA0}, {0x00, 0x01});
  NodeFixture node;
  node.i2c().attach(0x49, &converter);
  node.add_device(0x48);
  node.add_task(kChannel1.task, kChannel1.setup, kChannel1.loop);
  node.add_task(kChannel2.task, kChannel2.setup, kChannel2.loop);
  node.at(1500 * kMillisecond, [] { sps_samples = 5; });
  // Inside the pause after the refused write.
  int sent_between = -1;
  node.at(1700 * kMillisecond, [&] { sent_between = sent_sps_adc_1; });
  node.run_until(3000 * kMillisecond);

  const Transaction rate{"write", {0x01, 0xC4, 0xA0}, true};
  const auto after_start_up = [&](int address) {
    std::vector<Transaction> all = transactions_of(node.bus_events(address));
    EXPECT_GE(all.size(), 4u);
    all.erase(all.begin(), all.begin() + std::min<std::size_t>(4, all.size()));
    return all;
  };
  EXPECT_EQ(after_start_up(0x49),
            std::vector<Transaction>({refused(rate), kResultPointer, rate, kResultPointer}));
  // Channel 2's converter took the code the first time and is not sent it again.
  EXPECT_EQ(after_start_up(0x48), std::vector<Transaction>({rate, kResultPointer}));
  EXPECT_EQ(sent_between, 3);
  EXPECT_EQ(sent_sps_adc_1, 5);
  EXPECT_EQ(previous_SPS, 5);
}

} // namespace
} // namespace tavrel::testing
