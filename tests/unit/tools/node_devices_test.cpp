// The node's device assembly: settings declaration and validation, addresses, ready-line wiring,
// settings reaching the models, and settings changed while the devices run; and a part's own table
// of inputs as the one place that adds an input.

#include "node/devices.h"

#include "devices/pointer_register_device.h"
#include "support/devices.h"
#include "tools/tavrel-sim/cli/options.h"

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

constexpr std::uint8_t kAdc1 = 0x49;
constexpr std::uint8_t kAdc2 = 0x48;
// One conversion period at 860 per second, in picoseconds: 10^12 / 860 = 1,162,790,697.67, rounded
// up to the next whole one. Exact edge times are compared against it, so it has to match the
// models' own rounding.
constexpr Picoseconds kPeriod860 = 1'162'790'698;

// Parses the text first and applies it only if that worked. On a parse failure the && stops there,
// the devices stay untouched and the error is the registry's. The literal 1 is the seed argument,
// the same value build() uses by default.
bool change_with(const SettingsRegistry& registry, node::NodeDevices& devices, std::string_view key,
                 std::string_view text, std::string* error) {
  const std::optional<SettingValue> value = registry.parse(key, text, error);
  return value && change_device_setting(devices, key, *value, 1, error);
}

class NodeDeviceAssembly : public ::testing::Test {
protected:
  // The settings member is already bound to the registry when this body runs. The keys have to be
  // declared before a test assigns one.
  NodeDeviceAssembly() { register_device_settings(registry); }

  // An ASSERT returns from this helper alone, so after a failed assignment the calling test is
  // marked failed but still runs on.
  void set(const std::string& key, const std::string& value) {
    std::string error;
    ASSERT_TRUE(settings.assign(key, value, &error)) << error;
  }

  // Builds the default board on the fixture's timeline and gives each requested pin its own
  // EdgeLog. The devices it returns are locals of a test, so they are destroyed before the
  // timeline and the logs they were wired to.
  node::NodeDevices build(std::uint64_t seed = 1) {
    return build_node_devices(settings, timeline, seed, [this](int pin) -> LineDriver {
      // try_emplace creates a log only for a pin not seen before, so a second request for the same
      // pin shows up as fresh == false. std::map leaves its elements in place as more pins are
      // added, so an existing log never moves.
      auto [entry, fresh] = lines.try_emplace(pin, timeline);
      EXPECT_TRUE(fresh) << "pin " << pin << " wired twice";
      return entry->second.driver();
    });
  }

  // Conversion-ready mode at 860/s, as the node runs its converters.
  static void run_converter(I2cDevice& adc) {
    // The three writes happen at one instant of the timeline, since nothing advances it between
    // them. That is why the tests expect the first ready edge exactly one period after this call.
    ASSERT_EQ(write_register(adc, 0x02, 0x0000), BusResponse::ack);
    ASSERT_EQ(write_register(adc, 0x03, 0x8000), BusResponse::ack);
    ASSERT_EQ(write_register(adc, 0x01, 0xC4E0), BusResponse::ack);
  }

  SettingsRegistry registry;
  // Must stay below registry: members are initialised in order of declaration, and this one is
  // constructed from it.
  Settings settings{registry};

  // A change as the node makes one: parsed by the registry, then applied.
  bool change(node::NodeDevices& devices, std::string_view key, std::string_view text,
              std::string* error) const {
    return change_with(registry, devices, key, text, error);
  }
  Timeline timeline;
  // Keyed by pin number. The default board asks for two pins, 31 for adc2 and 32 for adc1.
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
  // Each default goes through its own validator, where nullopt means no complaint. This also
  // covers the raw inputs, for which an empty text is valid and means absent.
  for (const SettingDefinition* entry : registry.all()) {
    declared.push_back(entry->key);
    EXPECT_FALSE(entry->meaning.empty()) << entry->key;
    EXPECT_EQ(entry->validate(entry->default_value), std::nullopt) << entry->key;
    EXPECT_TRUE(is_device_setting(entry->key)) << entry->key << " cannot change during a run";
  }
  EXPECT_EQ(declared, expected);
}

TEST_F(NodeDeviceAssembly, BadValuesAreRejectedNamingKeyAndProblem) {
  // Several values sit just outside a limit: 0x10000 is one more than 16 bits hold, -32769 one
  // less than a signed 16-bit code, and a storm rate of 0 one below the minimum. Fault kinds
  // depend on the part: adc2 gets as far as the check of its storm rate, while opt3001 refuses
  // storm itself.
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
      {"hdc1010.fault", "quiet", "'quiet' is not a fault for this device"},
      {"opt3001.fault", "storm:10", "'storm' is not a fault for this device"},
      {"adc2.fault", "storm:0", "storm rate '0' is not an integer from 1 to 1000000"},
      {"adc1.fault", "corrupt:smudge", "corrupt takes flip or replace"},
      {"opt3001.fault", "stuck@2s..1s", "ends before it starts"},
      {"hdc1010.temperature_c", "warm", "'warm' is not a number or a signal"},
      {"hdc1010.humidity_raw", "-1", "out of range (0..0xFFFF)"},
      {"opt3001.result_raw", "70000", "out of range (0..0xFFFF)"},
      {"opt3001.lux", "csv:/nonexistent/tavrel/lux.csv", "cannot read"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(settings.assign(c.key, c.value, &error)) << c.key << "=" << c.value;
    // Both the key and the specific complaint must be in the message, so a refusal for some other
    // reason does not pass.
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
  // Two lines for four parts: the converters are the ones that ask for a pin, and the sensors at
  // 0x40 and 0x44 get none.
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_TRUE(lines.contains(31));
  ASSERT_TRUE(lines.contains(32));

  // These two registers hold the parts' device IDs, which shows that each address has the right
  // model behind it and not just some device.
  EXPECT_EQ(read_register(*devices.by_address.at(0x40), 0xFF), 0x1000);
  EXPECT_EQ(read_register(*devices.by_address.at(0x44), 0x7F), 0x3001);

  // Only 0x49 runs: its pulses appear on pin 32 and nowhere else.
  run_converter(*devices.by_address.at(kAdc1));
  // Ten microseconds past the first conversion is enough to see the whole pulse, low for 8 µs, and
  // far too early for the second conversion. Exactly two edges are therefore expected.
  timeline.advance_to(kPeriod860 + 10 * kMicrosecond);
  EXPECT_EQ(lines.at(32).edges(),
            (std::vector<Edge>{{kPeriod860, false}, {kPeriod860 + 8 * kMicrosecond, true}}));
  EXPECT_TRUE(lines.at(31).edges().empty());

  // The timeline is already past zero, so the second converter's edges are counted from here. The
  // advance stops at the very end of its first period: the falling edge due at that instant is
  // included, the rising edge 8 µs later is not.
  const Picoseconds second = timeline.now();
  run_converter(*devices.by_address.at(kAdc2));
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
  ASSERT_EQ(write_bytes(hdc, {0x00}), BusResponse::ack);
  I2cDevice& opt = *devices.by_address.at(0x44);
  // Started at time zero and read at 900 ms, which leaves room for the 800 ms conversion this
  // configuration selects. InputsChangedMidRunReachTheNextSample writes 0xC410 instead, for 100
  // ms.
  ASSERT_EQ(write_register(opt, 0x01, 0xCC10), BusResponse::ack);

  timeline.advance_to(800 * kMillisecond);
  EXPECT_EQ(read_register(*devices.by_address.at(kAdc1), 0x00), 0xFB2E);
  EXPECT_EQ(read_register(*devices.by_address.at(kAdc2), 0x00), 0x8000);
  ASSERT_EQ(write_bytes(hdc, {0x00}), BusResponse::ack); // re-trigger, then wait again
  timeline.advance_to(900 * kMillisecond);
  // The first pair is the raw temperature as set, not 25 degrees, which would read 0x64D9. The
  // second is 45 % humidity: 0.45 × 65536 = 29491.2, cut to 29491 = 0x7333.
  EXPECT_EQ(read_bytes(hdc, 4).bytes, (Bytes{0x12, 0x34, 0x73, 0x33}));
  // 500 lux is 50000 hundredths. Exponent 3 would need 6250, above the limit of 4095, so exponent
  // 4 is used with 50000 / 16 = 3125 = 0xC35, and the exponent goes in the top four bits: 0x4C35.
  EXPECT_EQ(read_register(opt, 0x00), 0x4C35); // 500 lux
}

TEST_F(NodeDeviceAssembly, FaultSettingsApplyPerDevice) {
  set("opt3001.fault", "nack");
  set("hdc1010.fault", "stuck@1s..");
  set("adc2.fault", "quiet");
  auto devices = build();
  EXPECT_EQ(write_bytes(*devices.by_address.at(0x44), {0x7F}), BusResponse::nack);
  // At time zero the stuck window has not opened yet, so this part still answers. The same write
  // after the advance to 1 s gets stuck, which shows that a window includes its start time.
  EXPECT_EQ(write_bytes(*devices.by_address.at(0x40), {0xFF}), BusResponse::ack);
  EXPECT_EQ(write_bytes(*devices.by_address.at(kAdc1), {0x00}), BusResponse::ack);

  run_converter(*devices.by_address.at(kAdc2));
  timeline.advance_to(kSecond);
  EXPECT_EQ(write_bytes(*devices.by_address.at(0x40), {0xFF}), BusResponse::stuck);
  EXPECT_TRUE(lines.at(31).edges().empty()) << "adc2 is quiet";
  // A quiet converter loses its ready pulses but still answers on the bus.
  EXPECT_EQ(read_bytes(*devices.by_address.at(kAdc2), 2).response, BusResponse::ack);
}

TEST_F(NodeDeviceAssembly, NoiseFollowsTheSeedAndDiffersPerKey) {
  set("adc1.code", "noise:amp=20000,step=1ms");
  set("adc2.code", "noise:amp=20000,step=1ms");
  // Results of both converters after a few conversions, for a given seed.
  const auto results = [this](std::uint64_t seed) {
    Timeline local;
    const auto devices = build_node_devices(settings, local, seed, nullptr);
    std::vector<std::uint16_t> values;
    for (std::uint8_t adc : {kAdc1, kAdc2}) {
      run_converter(*devices.by_address.at(adc));
    }
    // Samples at 10, 20, 30 and 40 ms. The spacing is longer than both the 1 ms noise step and the
    // conversion period, so each round reads a new conversion of a new noise value.
    for (int k = 1; k <= 4; ++k) {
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
  // The values alternate adc1, adc2, so each even index is compared with the one after it. One
  // differing pair is enough, because two independent noise signals may agree now and then.
  for (std::size_t i = 0; i + 1 < first.size(); i += 2) {
    channels_differ = channels_differ || first[i] != first[i + 1];
  }
  EXPECT_TRUE(channels_differ) << "adc1 and adc2 draw from different salts";
}

// What a part reports for one input, read the way its driver reads it: the converter's result
// after a conversion, the HDC1010's temperature or humidity register after a measurement
// triggered now, the OPT3001's result after a 100 ms conversion. Advances the timeline.
enum class Probe { adc1, hdc_temperature, hdc_humidity, opt_result };

// Checks inside use EXPECT, since ASSERT needs a function that returns void. The converter and the
// light sensor must have been started by the caller; the HDC1010 is triggered here.
std::uint16_t probe(node::NodeDevices& devices, Timeline& timeline, Probe what) {
  switch (what) {
  case Probe::adc1: {
    // Two periods hold at least one whole conversion wherever in a running one the call falls, so
    // the result read was sampled after the latest change.
    timeline.advance_to(timeline.now() + 2 * kPeriod860);
    return read_register(*devices.by_address.at(kAdc1), 0x00);
  }
  case Probe::hdc_temperature:
  case Probe::hdc_humidity: {
    I2cDevice& hdc = *devices.by_address.at(0x40);
    EXPECT_EQ(write_bytes(hdc, {0x00}), BusResponse::ack); // temperature then humidity
    timeline.advance_to(timeline.now() + 15 * kMillisecond);
    const Bytes both = read_bytes(hdc, 4).bytes;
    // The four bytes are temperature high, temperature low, humidity high, humidity low, so
    // humidity starts at offset 2.
    const std::size_t at = what == Probe::hdc_temperature ? 0 : 2;
    return static_cast<std::uint16_t>(both[at] << 8 | both[at + 1]);
  }
  case Probe::opt_result:
    // One picosecond beyond the 100 ms, so that the read does not fall on the conversion's end
    // itself.
    timeline.advance_to(timeline.now() + 100 * kMillisecond + 1);
    return read_register(*devices.by_address.at(0x44), 0x00);
  }
  return 0;
}

TEST_F(NodeDeviceAssembly, InputsChangedMidRunReachTheNextSample) {
  // Register values from the datasheets' formulas: temperature floor((T + 40) / 165 × 65536),
  // humidity floor(RH / 100 × 65536), light R × 2^E / 100 with the smallest E for R ≤ 4095.
  const struct {
    std::vector<std::pair<const char*, const char*>> initial;
    const char* key;
    const char* value;
    Probe what;
    std::uint16_t before;
    std::uint16_t after;
  } cases[] = {
      {{{"adc1.code", "0x0101"}}, "adc1.code", "-1234", Probe::adc1, 0x0101, 0xFB2E},
      {{{"hdc1010.temperature_c", "25"}},
       "hdc1010.temperature_c",
       "40",
       Probe::hdc_temperature,
       0x64D9,
       0x7C1F},
      {{{"hdc1010.humidity_pct", "45"}},
       "hdc1010.humidity_pct",
       "60",
       Probe::hdc_humidity,
       0x7333,
       0x9999},
      {{{"hdc1010.temperature_c", "25"}},
       "hdc1010.temperature_raw",
       "0x1234",
       Probe::hdc_temperature,
       0x64D9,
       0x1234},
      // An emptied raw input gives the physical one back.
      {{{"hdc1010.humidity_pct", "45"}, {"hdc1010.humidity_raw", "0x4321"}},
       "hdc1010.humidity_raw",
       "",
       Probe::hdc_humidity,
       0x4321,
       0x7333},
      {{{"opt3001.lux", "500"}}, "opt3001.lux", "100", Probe::opt_result, 0x4C35, 0x29C4},
      {{{"opt3001.lux", "500"}}, "opt3001.result_raw", "0xB0F0", Probe::opt_result, 0x4C35, 0xB0F0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // Settings, timeline and devices are new for each case, so a raw input set in one cannot hide
    // the physical input of the next. The registry holds just the declarations and is shared.
    Settings local_settings(registry);
    for (const auto& [key, value] : c.initial) {
      std::string error;
      ASSERT_TRUE(local_settings.assign(key, value, &error)) << error;
    }
    Timeline local;
    auto devices = build_node_devices(local_settings, local, 1, nullptr);
    run_converter(*devices.by_address.at(kAdc1));
    ASSERT_EQ(write_register(*devices.by_address.at(0x44), 0x01, 0xC410), BusResponse::ack);
    // Reading the old value first proves that the initial setting was in effect, so the second
    // reading can be put down to the change.
    EXPECT_EQ(probe(devices, local, c.what), c.before);
    std::string error;
    ASSERT_TRUE(change(devices, c.key, c.value, &error)) << error;
    EXPECT_EQ(probe(devices, local, c.what), c.after);
  }
}

TEST_F(NodeDeviceAssembly, AMeasurementUnderWayKeepsWhatItSampled) {
  set("hdc1010.temperature_c", "25");
  auto devices = build();
  I2cDevice& hdc = *devices.by_address.at(0x40);
  ASSERT_EQ(write_bytes(hdc, {0x00}), BusResponse::ack);
  // Three milliseconds after the trigger the measurement is still running. Had the model sampled
  // at its end, or at the read, the result would be 0x7C1F for 40 degrees.
  timeline.advance_to(3 * kMillisecond);
  std::string error;
  ASSERT_TRUE(change(devices, "hdc1010.temperature_c", "40", &error)) << error;
  timeline.advance_to(15 * kMillisecond);
  EXPECT_EQ(read_bytes(hdc, 2).bytes, (Bytes{0x64, 0xD9})) << "sampled at the trigger: 25 degrees";
}

TEST_F(NodeDeviceAssembly, FaultChangesReplaceThePlanOfOneDevice) {
  auto devices = build();
  I2cDevice& opt = *devices.by_address.at(0x44);
  I2cDevice& hdc = *devices.by_address.at(0x40);
  std::string error;
  timeline.advance_to(kSecond);
  // Window times are absolute: a window already over changes nothing.
  ASSERT_TRUE(change(devices, "opt3001.fault", "nack@0s..500ms", &error));
  EXPECT_EQ(write_bytes(opt, {0x7F}), BusResponse::ack);
  ASSERT_TRUE(change(devices, "opt3001.fault", "nack", &error));
  EXPECT_EQ(write_bytes(opt, {0x7F}), BusResponse::nack);
  EXPECT_EQ(write_bytes(hdc, {0xFF}), BusResponse::ack) << "the other parts keep their plans";
  ASSERT_TRUE(change(devices, "opt3001.fault", "none", &error));
  EXPECT_EQ(write_bytes(opt, {0x7F}), BusResponse::ack);

  // A converter's fault reaches its ready line as well as its overlay.
  run_converter(*devices.by_address.at(kAdc2));
  // The converter is already running, but its first conversion has not ended. Three periods would
  // bring three pulses if the new plan reached the bus side alone.
  ASSERT_TRUE(change(devices, "adc2.fault", "quiet", &error));
  timeline.advance_to(timeline.now() + 3 * kPeriod860);
  EXPECT_TRUE(lines.at(31).edges().empty());
}

TEST_F(NodeDeviceAssembly, ChangesThatCannotApplyAreRefusedNamingTheKey) {
  auto devices = build();
  const struct {
    const char* key;
    const char* value;
    const char* message;
  } cases[] = {
      {"hdc1010.fault", "quiet",
       "setting hdc1010.fault='quiet': 'quiet' is not a fault for this device"},
      {"opt3001.lux", "bright", "setting opt3001.lux='bright': 'bright'"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(change(devices, c.key, c.value, &error)) << c.key;
    EXPECT_TRUE(error.starts_with(c.message)) << error;
  }
  // Keys of other parts of the node, whatever their value.
  for (const char* key : {"adc1.gain", "serial.fail_opens"}) {
    std::string error;
    // The value is built by hand because the registry declares neither key and would fail at the
    // parse. This way the refusal comes from change_device_setting itself.
    EXPECT_FALSE(change_device_setting(devices, key, SettingValue{"1", {}}, 1, &error));
    EXPECT_EQ(error, std::string("setting ") + key + ": not a device setting");
  }
  // A value parsed for another key of the part is refused, not misread.
  std::string error;
  const std::optional<SettingValue> lux = registry.parse("opt3001.lux", "100", &error);
  ASSERT_TRUE(lux) << error;
  // Both the key and the value are valid on their own. The mismatch shows in the parsed content, a
  // signal where a fault plan is needed.
  EXPECT_FALSE(change_device_setting(devices, "opt3001.fault", *lux, 1, &error));
  EXPECT_EQ(error, "setting opt3001.fault: the value was not parsed as a fault plan");
  // An empty set of devices, as opposed to an unknown key: adc1.fault is a known setting with a
  // well parsed value, and the message has to tell the two cases apart.
  node::NodeDevices none;
  const std::optional<SettingValue> nack = registry.parse("adc1.fault", "nack", &error);
  ASSERT_TRUE(nack) << error;
  EXPECT_FALSE(change_device_setting(none, "adc1.fault", *nack, 1, &error));
  EXPECT_EQ(error, "setting adc1.fault: the node was built without its devices");
}

// A part of the tests' own: a gauge whose one register reads its level, or the raw register input
// instead when that is given. Its first table lacks the raw input; the second is the first with
// that one row added, and nothing else differs.
struct GaugeInputs {
  SignalSource level;
  std::optional<SignalSource> level_raw;
};

class Gauge final : public PointerRegisterDevice {
public:
  using Inputs = GaugeInputs;

  // Keeps a reference to the timeline, which must outlive the gauge, and takes over the inputs by
  // move.
  Gauge(Timeline& timeline, GaugeInputs inputs)
      : PointerRegisterDevice({{0x00, 0x0000}}), timeline_(timeline), inputs_(std::move(inputs)) {}

  const Inputs& inputs() const { return inputs_; }
  void set_inputs(Inputs inputs) { inputs_ = std::move(inputs); }

private:
  // Evaluates the source at the current time on each read and stores nothing. A changed input
  // therefore shows at once, without advancing the timeline, unlike in the parts that sample.
  std::uint16_t register_read(std::uint8_t) override {
    const SignalSource& source = inputs_.level_raw ? *inputs_.level_raw : inputs_.level;
    return round_to_register(source.value_at(timeline_.now()));
  }

  Timeline& timeline_;
  Inputs inputs_;
};

// Kept as a constant of its own so that both tables below hold the very same row. The {at} in the
// meaning is replaced by the part's address when the setting is declared.
constexpr InputRow kGaugeLevel = input<Gauge, &GaugeInputs::level>({.field = "level",
                                                                    .form = InputForm::signal,
                                                                    .default_value = "12",
                                                                    .meaning = "level at {at}"});
constexpr std::array<InputRow, 1> kGaugeInputs{kGaugeLevel};
// The raw row gives no default, so the listing says "(no default)" and the gauge reads its level
// until a raw value is assigned.
constexpr std::array<InputRow, 2> kGaugeInputsPlusRaw{
    kGaugeLevel,
    input<Gauge, &GaugeInputs::level_raw>({.field = "level_raw",
                                           .form = InputForm::optional_register,
                                           .meaning = "level register instead of level",
                                           .bounds = "a raw value from 0 to 0xFFFF"})};

constexpr PartType kGauge{FaultKinds::bus, kGaugeInputs, &build_with_default_inputs<Gauge>};
constexpr PartType kGaugePlusRaw{FaultKinds::bus, kGaugeInputsPlusRaw,
                                 &build_with_default_inputs<Gauge>};
// The name becomes the prefix of the part's keys, as in "gauge.level". The two boards differ in
// the part type they point to and in nothing else.
constexpr std::array<PartSite, 1> kGaugeBoard{{{"gauge", &kGauge, 0x21, {0, 0, 0}}}};
constexpr std::array<PartSite, 1> kGaugePlusRawBoard{{{"gauge", &kGaugePlusRaw, 0x21, {0, 0, 0}}}};

std::vector<std::string> keys_of(const SettingsRegistry& registry) {
  std::vector<std::string> keys;
  for (const SettingDefinition* entry : registry.all()) {
    keys.push_back(entry->key);
  }
  return keys;
}

TEST(APartsTableOfInputs, OneRowMoreIsOneSettingMoreListedWithItsMeaningAndBounds) {
  SettingsRegistry before;
  register_device_settings(before, kGaugeBoard);
  SettingsRegistry after;
  register_device_settings(after, kGaugePlusRawBoard);
  // The fault key has no row in the table: it is declared for the part as such, so one row yields
  // two keys and two rows yield three.
  EXPECT_EQ(keys_of(before), (std::vector<std::string>{"gauge.fault", "gauge.level"}));
  EXPECT_EQ(keys_of(after),
            (std::vector<std::string>{"gauge.fault", "gauge.level", "gauge.level_raw"}));
  EXPECT_FALSE(is_device_setting("gauge.level_raw", kGaugeBoard));
  EXPECT_TRUE(is_device_setting("gauge.level_raw", kGaugePlusRawBoard));

  const SettingDefinition* level = after.find("gauge.level");
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->default_value, "12");
  EXPECT_EQ(level->meaning, "level at 0x21: " + std::string(kSignalSyntax)) << "{at} is the place";
  // The listing names the signal grammar once, at its end, and puts the bounds after the meaning.
  const std::string listing = sim::describe_settings(after);
  EXPECT_NE(listing.find("gauge.level_raw (no default)\n"
                         "    level register instead of level: SIGNAL (below) "
                         "[a raw value from 0 to 0xFFFF]\n"),
            std::string::npos)
      << listing;

  // The row's form validates: a register value is 0..0xFFFF, and empty means absent.
  Settings settings(after);
  std::string error;
  // 0x10000 is the first value above the 16-bit range. Empty text is accepted for this form,
  // whereas adc2.code, which must have a value, rejects it.
  EXPECT_FALSE(settings.assign("gauge.level_raw", "0x10000", &error));
  EXPECT_NE(error.find("gauge.level_raw"), std::string::npos) << error;
  EXPECT_TRUE(settings.assign("gauge.level_raw", "", &error)) << error;
}

TEST(APartsTableOfInputs, TheAddedRowReachesTheModelAtBuildAndWhileItRuns) {
  SettingsRegistry registry;
  register_device_settings(registry, kGaugePlusRawBoard);
  Settings settings(registry);
  // The two values are far apart, 100 against 0x0321 = 801, so the first read shows which input
  // was used. The timeline stays at zero throughout this test.
  std::string error;
  ASSERT_TRUE(settings.assign("gauge.level", "100", &error)) << error;
  ASSERT_TRUE(settings.assign("gauge.level_raw", "0x0321", &error)) << error;
  Timeline timeline;
  auto devices = build_node_devices(settings, timeline, 1, nullptr, kGaugePlusRawBoard);
  ASSERT_EQ(devices.by_address.size(), 1u);
  I2cDevice& gauge = *devices.by_address.at(0x21);
  EXPECT_EQ(read_register(gauge, 0x00), 0x0321) << "the raw input, set from its setting";

  ASSERT_TRUE(change_with(registry, devices, "gauge.level_raw", "0x4321", &error)) << error;
  EXPECT_EQ(read_register(gauge, 0x00), 0x4321);
  ASSERT_TRUE(change_with(registry, devices, "gauge.level_raw", "", &error)) << error;
  // The level was never set again, so clearing the raw input must have left the level's own value
  // in place while it was hidden.
  EXPECT_EQ(read_register(gauge, 0x00), 100) << "emptied, the level is read again";
  ASSERT_TRUE(change_with(registry, devices, "gauge.level", "250", &error)) << error;
  EXPECT_EQ(read_register(gauge, 0x00), 250) << "the other input kept its own row";
  // This fails in the parse, before the devices are reached.
  EXPECT_FALSE(change_with(registry, devices, "gauge.level_raw", "bright", &error));
  EXPECT_TRUE(error.starts_with("setting gauge.level_raw='bright': 'bright'")) << error;
}

} // namespace
} // namespace tavrel::node
