// The node's device assembly: settings declaration and validation, addresses, ready-line wiring,
// and settings reaching the models.

#include "node/devices.h"

#include "device_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tavrel::node {

using namespace tavrel::devices;
namespace {

using testing::Bytes;
using testing::Edge;
using testing::EdgeLog;
using testing::read_bytes;
using testing::read_register;
using testing::write_bytes;
using testing::write_register;

// The numbering runs against the addresses: adc1 has the higher one and drives pin 32, adc2 the
// lower one and pin 31. Lists sorted by address therefore show adc2 first.
constexpr std::uint8_t kAdc1 = 0x49;
constexpr std::uint8_t kAdc2 = 0x48;
// One second is 10^12 ps; divided by 860 that is 1,162,790,697.67, rounded to the nearest
// picosecond.
constexpr Picoseconds kPeriod860 = 1'162'790'698;

class NodeDeviceAssembly : public ::testing::Test {
protected:
  // The keys are declared after settings has been built on the registry, and before any test body
  // assigns a value.
  NodeDeviceAssembly() { register_device_settings(registry); }

  // A failing ASSERT leaves this helper and not the calling test, which goes on with the old value
  // after the failure is recorded.
  void set(const std::string& key, const std::string& value) {
    std::string error;
    ASSERT_TRUE(settings.assign(key, value, &error)) << error;
  }

  // Settings must be assigned before this call for the models to start with them. Each pin asked
  // for gets its own EdgeLog in lines, and a second request for the same pin is reported as a
  // failure.
  node::NodeDevices build(std::uint64_t seed = 1) {
    return build_node_devices(settings, timeline, seed, [this](int pin) -> LineDriver {
      auto [entry, fresh] = lines.try_emplace(pin, timeline);
      EXPECT_TRUE(fresh) << "pin " << pin << " wired twice";
      return entry->second.driver();
    });
  }

  // Conversion-ready mode at 860/s, as the node runs its converters.
  static void run_converter(I2cDevice& adc) {
    // The two threshold registers are written before 0x01, after which conversions run. The tests
    // expect the first ready edge one period after this call.
    ASSERT_EQ(write_register(adc, 0x02, 0x0000), BusResponse::ack);
    ASSERT_EQ(write_register(adc, 0x03, 0x8000), BusResponse::ack);
    ASSERT_EQ(write_register(adc, 0x01, 0xC4E0), BusResponse::ack);
  }

  // The order of these members matters: settings is built from registry, and lines is destroyed
  // before the timeline its logs were given.
  SettingsRegistry registry;
  Settings settings{registry};
  Timeline timeline;
  std::map<int, EdgeLog> lines;
};

TEST_F(NodeDeviceAssembly, DeclaresEachKeyWithAValidDefault) {
  // Sorted, as the registry lists them.
  const std::vector<std::string> expected = {"adc1.code",
                                             "adc1.fault",
                                             "adc2.code",
                                             "adc2.fault",
                                             "hdc1010.fault",
                                             "hdc1010.humidity_pct",
                                             "hdc1010.humidity_raw",
                                             "hdc1010.temperature_c",
                                             "hdc1010.temperature_raw",
                                             "opt3001.fault",
                                             "opt3001.lux",
                                             "opt3001.result_raw"};
  std::vector<std::string> declared;
  for (const SettingSpec* entry : registry.all()) {
    declared.push_back(entry->key);
    EXPECT_FALSE(entry->meaning.empty()) << entry->key;
    // A validator returns nullopt for a good value and a message otherwise, so a failure here
    // prints the reason that the default was refused.
    EXPECT_EQ(entry->validate(entry->default_value), std::nullopt) << entry->key;
  }
  // The comparison is ordered and exact, so a new key has to be added to the expected list at its
  // sorted place.
  EXPECT_EQ(declared, expected);
}

TEST_F(NodeDeviceAssembly, BadValuesAreRejectedNamingKeyAndProblem) {
  // The numeric rows sit at or beyond the edges: 0x10000 is one past sixteen bits and -32769 one
  // below the signed minimum. The raw keys take no negative values, so -1 is already out of range
  // there.
  const struct {
    const char* key;
    const char* value;
    const char* message;
  } cases[] = {
      {"adc1.code", "sine:amp=banana", "amp 'banana' is not a number"},
      {"adc1.code", "0x10000", "out of range"},
      {"adc2.code", "-32769", "out of range"},
      {"adc2.code", "", "empty value"},
      {"adc1.fault", "nak", "'nak' is not a fault"},
      {"hdc1010.fault", "quiet", "'quiet' is not a fault"},
      {"opt3001.fault", "stuck@2s..1s", "ends before it starts"},
      {"hdc1010.temperature_c", "warm", "'warm' is not a number or a signal"},
      {"hdc1010.humidity_raw", "-1", "out of range (0..0xFFFF)"},
      {"opt3001.result_raw", "70000", "out of range (0..0xFFFF)"},
      {"opt3001.lux", "csv:/nonexistent/tavrel/lux.csv", "cannot read"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(settings.assign(c.key, c.value, &error)) << c.key << "=" << c.value;
    // The key and the problem are searched for separately, so the wording around them may change
    // without breaking the test.
    EXPECT_NE(error.find(c.key), std::string::npos) << error;
    EXPECT_NE(error.find(c.message), std::string::npos)
        << "error: " << error << "\nwanted: " << c.message;
  }
}

TEST_F(NodeDeviceAssembly, BuildsTheFourPartsAndWiresEachReadyLine) {
  auto devices = build();
  std::vector<std::uint8_t> addresses;
  for (const auto& [address, device] : devices.by_address) {
    addresses.push_back(address);
  }
  EXPECT_EQ(addresses, (std::vector<std::uint8_t>{0x40, 0x44, 0x48, 0x49}));
  // Two pins for four parts: the converters have ready lines, and the other two devices ask for
  // none.
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_TRUE(lines.contains(31));
  ASSERT_TRUE(lines.contains(32));

  EXPECT_EQ(read_register(*devices.by_address.at(0x40), 0xFF), 0x1000);
  EXPECT_EQ(read_register(*devices.by_address.at(0x44), 0x7F), 0x3001);

  // Only 0x49 runs: its pulses appear on pin 32 and nowhere else.
  run_converter(*devices.by_address.at(kAdc1));
  // Ten microseconds past the first conversion is enough to see both edges of its pulse, low at
  // the period and high again 8 µs later, and too early for the next one.
  timeline.advance_to(kPeriod860 + 10 * kMicrosecond);
  EXPECT_EQ(lines.at(32).edges(),
            (std::vector<Edge>{{kPeriod860, false}, {kPeriod860 + 8 * kMicrosecond, true}}));
  EXPECT_TRUE(lines.at(31).edges().empty());

  const Picoseconds second = timeline.now();
  run_converter(*devices.by_address.at(kAdc2));
  // The clock stops exactly on the falling edge, so the rising edge 8 µs later is not in the log
  // yet.
  timeline.advance_to(second + kPeriod860);
  EXPECT_EQ(lines.at(31).edges(), (std::vector<Edge>{{second + kPeriod860, false}}));
}

TEST_F(NodeDeviceAssembly, SettingsReachTheModels) {
  set("adc1.code", "0xFB2E");
  set("adc2.code", "0x8000");
  set("hdc1010.temperature_c", "25");
  set("hdc1010.temperature_raw", "0x1234"); // wins over temperature_c
  set("hdc1010.humidity_pct", "45");
  set("opt3001.lux", "500");
  auto devices = build();
  for (std::uint8_t adc : {kAdc1, kAdc2}) {
    run_converter(*devices.by_address.at(adc));
  }
  I2cDevice& hdc = *devices.by_address.at(0x40);
  ASSERT_EQ(write_bytes(hdc, {0x02, 0x30}), BusResponse::ack);
  // Writing the bare pointer 0x00 starts a measurement; the four bytes read at the end come from
  // the second trigger below.
  ASSERT_EQ(write_bytes(hdc, {0x00}), BusResponse::ack);
  I2cDevice& opt = *devices.by_address.at(0x44);
  ASSERT_EQ(write_register(opt, 0x01, 0xCC10), BusResponse::ack);

  timeline.advance_to(800 * kMillisecond);
  EXPECT_EQ(read_register(*devices.by_address.at(kAdc1), 0x00), 0xFB2E);
  EXPECT_EQ(read_register(*devices.by_address.at(kAdc2), 0x00), 0x8000);
  ASSERT_EQ(write_bytes(hdc, {0x00}), BusResponse::ack); // re-trigger, then wait again
  timeline.advance_to(900 * kMillisecond);
  // Temperature comes first and is the raw 0x1234, not a code for 25 degrees. Humidity is 45% of
  // 65536, which is 29491.2 and is cut to 29491, or 0x7333.
  EXPECT_EQ(read_bytes(hdc, 4).bytes, (Bytes{0x12, 0x34, 0x73, 0x33}));
  // The top four bits are the exponent 4 and the rest, 0xC35, is 3125. At 0.01 lux a step, 3125 ×
  // 0.01 × 2^4 gives 500.
  EXPECT_EQ(read_register(opt, 0x00), 0x4C35); // 500 lux
}

TEST_F(NodeDeviceAssembly, FaultSettingsApplyPerDevice) {
  set("opt3001.fault", "nack");
  set("hdc1010.fault", "stuck@1s..");
  set("adc2.fault", "quiet");
  auto devices = build();
  EXPECT_EQ(write_bytes(*devices.by_address.at(0x44), {0x7F}), BusResponse::nack);
  // The window has a start and no end: the device acknowledges at time 0 and is stuck from 1 s on,
  // with the first instant included.
  EXPECT_EQ(write_bytes(*devices.by_address.at(0x40), {0xFF}), BusResponse::ack);
  EXPECT_EQ(write_bytes(*devices.by_address.at(kAdc1), {0x00}), BusResponse::ack);

  run_converter(*devices.by_address.at(kAdc2));
  timeline.advance_to(kSecond);
  EXPECT_EQ(write_bytes(*devices.by_address.at(0x40), {0xFF}), BusResponse::stuck);
  EXPECT_TRUE(lines.at(31).edges().empty()) << "adc2 is quiet";
  // A quiet converter still answers on the bus, both to the register writes above and to this
  // read; what it withholds is the ready pulse.
  EXPECT_EQ(read_bytes(*devices.by_address.at(kAdc2), 2).response, BusResponse::ack);
}

TEST_F(NodeDeviceAssembly, NoiseFollowsTheSeedAndDiffersPerKey) {
  set("adc1.code", "noise:amp=20000,step=1ms");
  set("adc2.code", "noise:amp=20000,step=1ms");
  // Results of both converters after a few conversions, for a given seed.
  const auto results = [this](std::uint64_t seed) {
    // Each call gets a fresh timeline and fresh devices, so the seed is the one thing that differs
    // between two calls. No ready lines are wanted, hence the null wiring.
    Timeline local;
    const auto devices = build_node_devices(settings, local, seed, nullptr);
    std::vector<std::uint16_t> values;
    for (std::uint8_t adc : {kAdc1, kAdc2}) {
      run_converter(*devices.by_address.at(adc));
    }
    for (int k = 1; k <= 4; ++k) {
      // Readings are 10 ms apart, while the noise steps every 1 ms and a conversion takes about
      // 1.16 ms, so new noise has been converted by each reading.
      local.advance_to(k * 10 * kMillisecond);
      for (std::uint8_t adc : {kAdc1, kAdc2}) {
        values.push_back(read_register(*devices.by_address.at(adc), 0x00));
      }
    }
    return values;
  };
  const auto first = results(5);
  EXPECT_EQ(results(5), first);
  EXPECT_NE(results(6), first);
  bool channels_differ = false;
  // The values alternate adc1, adc2, so each step compares one pair taken at the same time. One
  // differing pair is enough, since two independent sources may agree now and then.
  for (std::size_t i = 0; i + 1 < first.size(); i += 2) {
    channels_differ = channels_differ || first[i] != first[i + 1];
  }
  EXPECT_TRUE(channels_differ) << "adc1 and adc2 draw from different salts";
}

} // namespace
} // namespace tavrel::node
