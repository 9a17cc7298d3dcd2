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
  return site.address == 0x49 ? "sine:center=0,amp=12000,period=20s"
                              : "triangle:from=-4000,to=16000,period=45s";
}

const std::string kSyntax(kSignalSyntax);

SettingValidator signal_validator() {
  return [](std::string_view value) { return signal_error(value); };
}

SettingValidator raw_validator(RawForm form, bool empty_allowed) {
  return [form, empty_allowed](std::string_view value) -> std::optional<std::string> {
    if (empty_allowed && value.empty()) {
      return std::nullopt;
    }
    return raw_or_signal_error(value, form);
  };
}

FaultKinds fault_kinds(const PartSite& site) {
  return site.kind == PartKind::converter ? FaultKinds::bus_and_ready_line : FaultKinds::bus;
}

SettingValidator fault_validator(FaultKinds kinds) {
  return [kinds](std::string_view value) { return FaultPlan::check(value, kinds); };
}

std::string fault_meaning(FaultKinds kinds) {
  std::string meaning =
      "injected bus fault: none | nack | stuck | corrupt[:flip|:replace] (one bit flipped or one "
      "byte replaced in each read) | stale (reads answer the reading frozen before the fault)";
  if (kinds == FaultKinds::bus_and_ready_line) {
    meaning += " | quiet (no ready pulses) | storm[:RATE] (extra 8us ready pulses, RATE a second, "
               "1..1000000, default 10000)";
  }
  return meaning + "; KIND@FROM..UNTIL limits it to a window, e.g. nack@1s..2s; several windows "
                   "with ','";
}

// How a device input's text reads.
enum class InputForm {
  signal,            // a signal in physical units
  signed_code,       // a converter code: raw or signed integer, or a signal
  optional_register, // empty (absent), a raw register value or a signal in register units
};

// nullopt with *error empty: an empty optional register (the input is absent).
std::optional<SignalSource> parse_input(std::string_view text, InputForm form, NoiseSeed noise,
                                        std::string* error) {
  error->clear();
  switch (form) {
  case InputForm::signal:
    return parse_signal(text, noise, error);
  case InputForm::signed_code:
    return parse_raw_or_signal(text, RawForm::signed_code, noise, error);
  case InputForm::optional_register:
    if (text.empty()) {
      return std::nullopt;
    }
    return parse_raw_or_signal(text, RawForm::register_value, noise, error);
  }
  return std::nullopt;
}

// Reads settings for one build; every failure names its key.
class Reader {
public:
  Reader(const Settings& settings, std::uint64_t seed) : settings_(settings), seed_(seed) {}

  std::optional<SignalSource> input(const std::string& key, InputForm form) const {
    std::string error;
    auto source = parse_input(settings_.get(key), form, NoiseSeed{seed_, noise_salt(key)}, &error);
    if (!error.empty()) {
      fail(key, error);
    }
    return source;
  }

  FaultPlan faults(const std::string& key, FaultKinds kinds) const {
    std::string error;
    auto plan = FaultPlan::parse(settings_.get(key), kinds, &error);
    if (!plan) {
      fail(key, error);
    }
    return std::move(*plan);
  }

private:
  [[noreturn]] static void fail(const std::string& key, const std::string& error) {
    throw std::runtime_error("setting " + key + ": " + error);
  }

  const Settings& settings_;
  std::uint64_t seed_;
};

// The part a device key names, and the field after its prefix.
struct DeviceKey {
  const PartSite* site = nullptr;
  std::string_view field;
};

DeviceKey split_key(std::string_view key) {
  const std::size_t dot = key.find('.');
  if (dot == std::string_view::npos) {
    return {};
  }
  for (const PartSite& site : kSchematic) {
    if (key.substr(0, dot) == site.name) {
      return {&site, key.substr(dot + 1)};
    }
  }
  return {};
}

// The form of an input field of a part, or nullopt for a field that is no input.
std::optional<InputForm> input_form(const PartSite& site, std::string_view field) {
  switch (site.kind) {
  case PartKind::converter:
    if (field == "code") {
      return InputForm::signed_code;
    }
    break;
  case PartKind::hdc1010:
    if (field == "temperature_c" || field == "humidity_pct") {
      return InputForm::signal;
    }
    if (field == "temperature_raw" || field == "humidity_raw") {
      return InputForm::optional_register;
    }
    break;
  case PartKind::opt3001:
    if (field == "lux") {
      return InputForm::signal;
    }
    if (field == "result_raw") {
      return InputForm::optional_register;
    }
    break;
  }
  return std::nullopt;
}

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
    registry.add({prefix + ".fault", "none", fault_meaning(fault_kinds(site)),
                  fault_validator(fault_kinds(site))});
  }

  registry.add({"hdc1010.temperature_c", "sine:center=22,amp=0.8,period=900s",
                "HDC1010 temperature in degrees Celsius: " + kSyntax, signal_validator()});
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
  registry.add(
      {"hdc1010.fault", "none", fault_meaning(FaultKinds::bus), fault_validator(FaultKinds::bus)});

  registry.add({"opt3001.lux", "sine:center=400,amp=90,period=600s",
                "OPT3001 illuminance in lux: " + kSyntax, signal_validator()});
  registry.add({"opt3001.result_raw", "",
                "OPT3001 result register instead of lux when not empty: raw value 0..0xFFFF "
                "(exponent in bits 15..12) or a signal in register units: " +
                    kSyntax,
                raw_validator(RawForm::register_value, true)});
  registry.add(
      {"opt3001.fault", "none", fault_meaning(FaultKinds::bus), fault_validator(FaultKinds::bus)});
}

NodeDevices build_node_devices(const Settings& settings, Timeline& timeline, std::uint64_t seed,
                               const std::function<LineDriver(int board_pin)>& ready_line) {
  const Reader reader(settings, seed);
  NodeDevices devices;
  for (const PartSite& site : kSchematic) {
    const std::string prefix = site.name;
    const std::string fault_key = prefix + ".fault";
    FaultPlan faults = reader.faults(fault_key, fault_kinds(site));
    std::unique_ptr<I2cDevice> model;
    switch (site.kind) {
    case PartKind::converter: {
      auto converter = std::make_unique<Converter>(
          timeline, *reader.input(prefix + ".code", InputForm::signed_code),
          ready_line ? ready_line(site.ready.board_pin) : LineDriver{}, faults);
      devices.converters.emplace(prefix, converter.get());
      model = std::move(converter);
      break;
    }
    case PartKind::hdc1010: {
      Hdc1010Inputs climate;
      climate.temperature_c = *reader.input("hdc1010.temperature_c", InputForm::signal);
      climate.humidity_pct = *reader.input("hdc1010.humidity_pct", InputForm::signal);
      climate.temperature_raw =
          reader.input("hdc1010.temperature_raw", InputForm::optional_register);
      climate.humidity_raw = reader.input("hdc1010.humidity_raw", InputForm::optional_register);
      auto hdc = std::make_unique<Hdc1010Model>(timeline, std::move(climate));
      devices.hdc1010 = hdc.get();
      model = std::move(hdc);
      break;
    }
    case PartKind::opt3001: {
      Opt3001Inputs light;
      light.lux = *reader.input("opt3001.lux", InputForm::signal);
      light.result_raw = reader.input("opt3001.result_raw", InputForm::optional_register);
      auto opt = std::make_unique<Opt3001Model>(timeline, std::move(light));
      devices.opt3001 = opt.get();
      model = std::move(opt);
      break;
    }
    }
    auto overlay = std::make_unique<FaultOverlay>(std::move(model), std::move(faults), timeline,
                                                  NoiseSeed{seed, noise_salt(fault_key)});
    devices.overlays.emplace(prefix, overlay.get());
    devices.by_address.emplace(site.address, std::move(overlay));
  }
  return devices;
}

bool is_device_setting(std::string_view key) {
  const DeviceKey parts = split_key(key);
  return parts.site != nullptr &&
         (parts.field == "fault" || input_form(*parts.site, parts.field).has_value());
}

bool change_device_setting(NodeDevices& devices, std::string_view key, std::string_view value,
                           std::uint64_t seed, std::string* error) {
  const DeviceKey parts = split_key(key);
  const std::string name = parts.site != nullptr ? parts.site->name : "";
  const auto fail = [&](const std::string& problem) {
    *error = "setting " + std::string(key) + ": " + problem;
    return false;
  };
  if (!is_device_setting(key)) {
    return fail("not a device setting");
  }
  const auto overlay = devices.overlays.find(name);
  if (overlay == devices.overlays.end()) {
    return fail("the node was built without its devices");
  }
  std::string problem;
  if (parts.field == "fault") {
    auto plan = FaultPlan::parse(value, fault_kinds(*parts.site), &problem);
    if (!plan) {
      return fail(problem);
    }
    if (const auto converter = devices.converters.find(name);
        converter != devices.converters.end()) {
      converter->second->set_faults(*plan);
    }
    overlay->second->set_plan(std::move(*plan));
    return true;
  }
  const InputForm form = *input_form(*parts.site, parts.field);
  auto source = parse_input(value, form, NoiseSeed{seed, noise_salt(key)}, &problem);
  if (!problem.empty()) {
    return fail(problem);
  }
  if (parts.site->kind == PartKind::converter) {
    devices.converters.at(name)->set_input(std::move(*source));
  } else if (parts.site->kind == PartKind::hdc1010) {
    Hdc1010Inputs climate = devices.hdc1010->inputs();
    if (parts.field == "temperature_c") {
      climate.temperature_c = std::move(*source);
    } else if (parts.field == "humidity_pct") {
      climate.humidity_pct = std::move(*source);
    } else if (parts.field == "temperature_raw") {
      climate.temperature_raw = std::move(source);
    } else {
      climate.humidity_raw = std::move(source);
    }
    devices.hdc1010->set_inputs(std::move(climate));
  } else {
    Opt3001Inputs light = devices.opt3001->inputs();
    if (parts.field == "lux") {
      light.lux = std::move(*source);
    } else {
      light.result_raw = std::move(source);
    }
    devices.opt3001->set_inputs(std::move(light));
  }
  return true;
}

std::vector<GpioPort::PinSite> ready_pins() {
  std::vector<GpioPort::PinSite> pins;
  for (const PartSite& site : kSchematic) {
    if (site.ready.board_pin != 0) {
      pins.push_back({site.ready.board_pin, site.ready.port, site.ready.bit});
    }
  }
  return pins;
}

} // namespace tavrel::node
