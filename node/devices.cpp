/*
 * Turns setting texts into simulated I2C parts in two passes over the same keys. Registration
 * gives each key a default and a validator; a build later parses the stored texts again and wires
 * the results into models. Both passes walk kSchematic for the converters and use fixed keys for
 * the two sensors. The flags that allow empty text or quiet faults are given separately in each
 * pass and must agree key by key.
 */
#include "node/devices.h"

#include "node/schematic.h"

#include "devices/fault.h"
#include "devices/hdc1010_model.h"
#include "devices/opt3001_model.h"
#include "devices/signal.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavrel::node {

using namespace tavrel::devices;

namespace {

// Defaults of each converter's input: slow, plausible and different from each other.
const char* default_code(const PartSite& site) {
  // Both defaults stay inside the signed 16-bit range, so neither clamps: the sine spans
  // -12000..12000, the triangle -4000..16000 with its top 22.5 s into each period.
  return site.address == 0x49 ? "sine:center=0,amp=12000,period=20s"
                              : "triangle:from=-4000,to=16000,period=45s";
}

// Returns the first site of the kind, so it suits parts that occur once; converters are walked in
// loops instead.
const PartSite& part(PartKind kind) {
  for (const PartSite& site : kSchematic) {
    if (site.kind == kind) {
      return site;
    }
  }
  throw std::logic_error("the schematic has no such part");
}

// A std::string, so that the meanings below can be joined with +. It is initialised at run time,
// so register_device_settings must not be called from another file's static initialiser, which
// might run first.
const std::string kSyntax(kSignalSyntax);

SettingValidator signal_validator() {
  return [](std::string_view value) { return signal_error(value); };
}

// empty_allowed has to match Reader::raw, which takes empty text as "not set" for register_value
// but hands it to the parser for signed_code.
SettingValidator raw_validator(RawForm form, bool empty_allowed) {
  return [form, empty_allowed](std::string_view value) -> std::optional<std::string> {
    if (empty_allowed && value.empty()) {
      return std::nullopt;
    }
    return raw_or_signal_error(value, form);
  };
}

// The same quiet_allowed must go to Reader::faults for the key; a stricter flag there would make a
// build throw on text that passed validation.
SettingValidator fault_validator(bool quiet_allowed) {
  return [quiet_allowed](std::string_view value) { return FaultPlan::check(value, quiet_allowed); };
}

std::string fault_meaning(bool quiet_allowed) {
  return std::string("injected bus fault: none | nack | stuck") +
         (quiet_allowed ? " | quiet (no ready pulses)" : "") +
         "; KIND@FROM..UNTIL limits it to a window, e.g. nack@1s..2s; several windows with ','";
}

// Reads settings for one build; every failure names its key.
class Reader {
public:
  Reader(const Settings& settings, std::uint64_t seed) : settings_(settings), seed_(seed) {}

  SignalSource signal(const std::string& key) const {
    std::string error;
    auto source = parse_signal(settings_.get(key), noise(key), &error);
    if (!source) {
      fail(key, error);
    }
    return std::move(*source);
  }

  // Empty register_value text yields nullopt, meaning no override. For signed_code the result is a
  // source or an exception, which lets build_node_devices dereference it unchecked.
  std::optional<SignalSource> raw(const std::string& key, RawForm form) const {
    const std::string text = settings_.get(key);
    if (text.empty() && form == RawForm::register_value) {
      return std::nullopt;
    }
    std::string error;
    auto source = parse_raw_or_signal(text, form, noise(key), &error);
    if (!source) {
      fail(key, error);
    }
    return source;
  }

  FaultPlan faults(const std::string& key, bool quiet_allowed) const {
    std::string error;
    auto plan = FaultPlan::parse(settings_.get(key), quiet_allowed, &error);
    if (!plan) {
      fail(key, error);
    }
    return std::move(*plan);
  }

private:
  // The key is hashed into the salt, so renaming a key changes the noise its input draws, even
  // with the same text and seed.
  NoiseSeed noise(const std::string& key) const { return NoiseSeed{seed_, noise_salt(key)}; }

  [[noreturn]] static void fail(const std::string& key, const std::string& error) {
    throw std::runtime_error("setting " + key + ": " + error);
  }

  const Settings& settings_;
  std::uint64_t seed_;
};

} // namespace

void register_device_settings(SettingsRegistry& registry) {
  for (const PartSite& site : kSchematic) {
    if (site.kind != PartKind::converter) {
      continue;
    }
    const std::string prefix = site.name;
    char where[48];
    std::snprintf(where, sizeof where, "converter 0x%02X (ready line on pin %d)", site.address,
                  site.ready.board_pin);
    registry.add({prefix + ".code", default_code(site),
                  std::string("input of ") + where +
                      ": raw register value 0..0xFFFF, signed code -32768..-1, or a signal in "
                      "signed code units, rounded and clamped: " +
                      kSyntax,
                  raw_validator(RawForm::signed_code, false)});
    registry.add({prefix + ".fault", "none", fault_meaning(true), fault_validator(true)});
  }

  registry.add({"hdc1010.temperature_c", "sine:center=22,amp=0.8,period=900s",
                "HDC1010 temperature in degrees Celsius: " + kSyntax, signal_validator()});
  // The phase shifts the start: at time 0 the value is 45 + 4·sin(2π·300/1300), about 48.97, not
  // the centre 45.
  registry.add({"hdc1010.humidity_pct", "sine:center=45,amp=4,period=1300s,phase=300s",
                "HDC1010 relative humidity in percent: " + kSyntax, signal_validator()});
  registry.add({"hdc1010.temperature_raw", "",
                "HDC1010 temperature register instead of temperature_c when not empty: raw value "
                "0..0xFFFF or a signal in register units: " +
                    kSyntax,
                raw_validator(RawForm::register_value, true)});
  registry.add({"hdc1010.humidity_raw", "",
                "HDC1010 humidity register instead of humidity_pct when not empty: raw value "
                "0..0xFFFF or a signal in register units: " +
                    kSyntax,
                raw_validator(RawForm::register_value, true)});
  registry.add({"hdc1010.fault", "none", fault_meaning(false), fault_validator(false)});

  registry.add({"opt3001.lux", "sine:center=400,amp=90,period=600s",
                "OPT3001 illuminance in lux: " + kSyntax, signal_validator()});
  registry.add({"opt3001.result_raw", "",
                "OPT3001 result register instead of lux when not empty: raw value 0..0xFFFF "
                "(exponent in bits 15..12) or a signal in register units: " +
                    kSyntax,
                raw_validator(RawForm::register_value, true)});
  registry.add({"opt3001.fault", "none", fault_meaning(false), fault_validator(false)});
}

NodeDevices build_node_devices(const Settings& settings, Timeline& timeline, std::uint64_t seed,
                               const std::function<LineDriver(int board_pin)>& ready_line) {
  const Reader reader(settings, seed);
  NodeDevices devices;
  // Wraps a model in its overlay and files it by address. emplace keeps an existing entry and
  // drops the new one, so addresses must be unique; a dropped overlay would take along the model
  // that `converters` points to.
  const auto install = [&](std::uint8_t address, std::unique_ptr<I2cDevice> model,
                           FaultPlan faults) {
    devices.by_address.emplace(
        address, std::make_unique<FaultOverlay>(std::move(model), std::move(faults), timeline));
  };

  for (const PartSite& site : kSchematic) {
    if (site.kind != PartKind::converter) {
      continue;
    }
    const std::string prefix = site.name;
    // The plan goes to the converter as well as to the overlay, as quiet concerns ready pulses. It
    // is const and so is copied, staying intact for the second use.
    const FaultPlan faults = reader.faults(prefix + ".fault", true);
    const auto code = reader.raw(prefix + ".code", RawForm::signed_code);
    auto converter = std::make_unique<Converter>(
        timeline, *code, ready_line ? ready_line(site.ready.board_pin) : LineDriver{}, faults);
    // The observer pointer has to be taken before the move below, which leaves `converter` null.
    devices.converters[site.address] = converter.get();
    install(site.address, std::move(converter), faults);
  }

  Hdc1010Inputs climate;
  // The physical signals are parsed even when a raw text overrides them, so a bad one still
  // throws.
  climate.temperature_c = reader.signal("hdc1010.temperature_c");
  climate.humidity_pct = reader.signal("hdc1010.humidity_pct");
  climate.temperature_raw = reader.raw("hdc1010.temperature_raw", RawForm::register_value);
  climate.humidity_raw = reader.raw("hdc1010.humidity_raw", RawForm::register_value);
  install(part(PartKind::hdc1010).address,
          std::make_unique<Hdc1010Model>(timeline, std::move(climate)),
          reader.faults("hdc1010.fault", false));

  Opt3001Inputs light;
  light.lux = reader.signal("opt3001.lux");
  light.result_raw = reader.raw("opt3001.result_raw", RawForm::register_value);
  install(part(PartKind::opt3001).address,
          std::make_unique<Opt3001Model>(timeline, std::move(light)),
          reader.faults("opt3001.fault", false));
  return devices;
}

std::vector<GpioPort::PinSite> ready_pins() {
  std::vector<GpioPort::PinSite> pins;
  for (const PartSite& site : kSchematic) {
    // A board_pin of 0 marks a part without a ready line. The test is on the pin, not the kind, so
    // any part with a pin is listed.
    if (site.ready.board_pin != 0) {
      pins.push_back({site.ready.board_pin, site.ready.port, site.ready.bit});
    }
  }
  return pins;
}

} // namespace tavrel::node
