/*
 * Derives settings from a schematic's tables and builds the simulated I2C parts from them.
 * Registration gives a key its default, meaning and validator; the validator turns text into a
 * FaultPlan or an InputValue held in a std::any. Building, and later changes during a run, take
 * those typed values back out and apply them through the functions in the part's type. The types
 * stored by the validators must therefore match the types read here. Signals stay unseeded until
 * they are applied, because the seed is not known at validation.
 */
#include "node/devices.h"

#include "devices/fault.h"
#include "devices/signal.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavrel::node {

using namespace tavrel::devices;

namespace {

// Built during static initialisation, so meaning_at must not run from another file's static
// initialiser.
const std::string kSyntax(kSignalSyntax);

SettingValidator fault_validator(FaultKinds kinds) {
  return SettingValidator::parsing(
      [kinds](std::string_view value, std::string* problem) -> std::optional<std::any> {
        auto plan = FaultPlan::parse(value, kinds, problem);
        if (!plan) {
          return std::nullopt;
        }
        return std::any(std::move(*plan));
      });
}

std::string fault_meaning(FaultKinds kinds) {
  std::string meaning =
      "injected bus fault: none | nack | stuck | corrupt[:flip|:replace] (one bit flipped or one "
      "byte replaced in each read) | stale (reads answer the reading frozen before the fault)";
  // The kinds that act on the ready line are offered only to parts that take them.
  if (kinds == FaultKinds::bus_and_ready_line) {
    meaning += " | quiet (no ready pulses) | storm[:RATE] (extra 8us ready pulses, RATE a second, "
               "1..1000000, default 10000)";
  }
  return meaning + "; KIND@FROM..UNTIL limits it to a window, e.g. nack@1s..2s; several windows "
                   "with ','";
}

// What an input setting parses into: its signal before it is seeded, or none for an optional
// register left empty (the input is absent).
struct InputValue {
  // Empty means the input is absent, which is a valid value. A parse failure is told apart by
  // parse_input returning no InputValue at all.
  std::optional<UnseededSignal> unseeded;
};

std::optional<InputValue> parse_input(std::string_view text, InputForm form, std::string* error) {
  std::optional<UnseededSignal> unseeded;
  switch (form) {
  case InputForm::signal:
    unseeded = parse_unseeded_signal(text, error);
    break;
  case InputForm::signed_code:
    unseeded = parse_unseeded_raw_or_signal(text, RawForm::signed_code, error);
    break;
  case InputForm::optional_register:
    // Empty text is a value for this form alone; the other two hand it to their parser.
    if (text.empty()) {
      return InputValue{};
    }
    unseeded = parse_unseeded_raw_or_signal(text, RawForm::register_value, error);
    break;
  }
  if (!unseeded) {
    return std::nullopt;
  }
  return InputValue{std::move(unseeded)};
}

// The input's source for a run seeded with `seed`: noise salted by the setting's key.
std::optional<SignalSource> seeded_input(const InputValue& input, std::string_view key,
                                         std::uint64_t seed) {
  if (!input.unseeded) {
    return std::nullopt;
  }
  // The salt comes from the full key, prefix included, so a run-time change must pass the same key
  // as the build for the noise to be seeded alike.
  return input.unseeded->seeded(NoiseSeed{seed, noise_salt(key)});
}

// The part a device key names, and the field after its prefix.
struct DeviceKey {
  const PartSite* site = nullptr;
  // Views the caller's key, so it must not outlive that text.
  std::string_view field;
};

// Splits at the first dot: "adc1.fault" gives the site named adc1 and the field "fault". A key
// with no dot, or with an unknown name before it, gives a null site, which callers must test
// before using the field.
DeviceKey split_key(std::string_view key, std::span<const PartSite> schematic) {
  const std::size_t dot = key.find('.');
  if (dot == std::string_view::npos) {
    return {};
  }
  for (const PartSite& site : schematic) {
    if (key.substr(0, dot) == site.name) {
      return {&site, key.substr(dot + 1)};
    }
  }
  return {};
}

// The row of an input field of a part, or nullptr for a field that is no input.
const InputRow* input_row(const PartSite& site, std::string_view field) {
  for (const InputRow& row : site.type->inputs) {
    if (row.field == field) {
      return &row;
    }
  }
  return nullptr;
}

// A default given by the site wins over the one in the type's table, so two sites of one type can
// start differently.
std::string_view default_at(const PartSite& site, const InputRow& row) {
  for (const SiteDefault& given : site.defaults) {
    if (given.field == row.field) {
      return given.value;
    }
  }
  return row.default_value;
}

// "0x49 (ready line on pin 32)": where the part sits, for a row's "{at}".
std::string place_of(const PartSite& site) {
  char place[48];
  // Board pin 0 stands for no ready line, here and in the functions below.
  if (site.ready.board_pin != 0) {
    std::snprintf(place, sizeof place, "0x%02X (ready line on pin %d)", site.address,
                  site.ready.board_pin);
  } else {
    std::snprintf(place, sizeof place, "0x%02X", site.address);
  }
  return place;
}

std::string meaning_at(const PartSite& site, const InputRow& row) {
  constexpr std::string_view kAt = "{at}";
  std::string meaning(row.meaning);
  if (const std::size_t at = meaning.find(kAt); at != std::string::npos) {
    meaning.replace(at, kAt.size(), place_of(site));
  }
  return meaning + ": " + kSyntax;
}

SettingValidator input_validator(const InputRow& row) {
  // Copied out so that the stored lambda does not refer to the row.
  const InputForm form = row.form;
  return SettingValidator::parsing(
      [form](std::string_view value, std::string* problem) -> std::optional<std::any> {
        auto input = parse_input(value, form, problem);
        if (!input) {
          return std::nullopt;
        }
        return std::any(std::move(*input));
      },
      std::string(row.bounds));
}

} // namespace

void register_device_settings(SettingsRegistry& registry, std::span<const PartSite> schematic) {
  for (const PartSite& site : schematic) {
    const std::string prefix = std::string(site.name) + '.';
    for (const InputRow& row : site.type->inputs) {
      registry.add({prefix + std::string(row.field), std::string(default_at(site, row)),
                    meaning_at(site, row), input_validator(row)});
    }
    registry.add({prefix + "fault", "none", fault_meaning(site.type->faults),
                  fault_validator(site.type->faults)});
  }
}

NodeDevices build_node_devices(const Settings& settings, Timeline& timeline, std::uint64_t seed,
                               const std::function<LineDriver(int board_pin)>& ready_line,
                               std::span<const PartSite> schematic) {
  NodeDevices devices;
  // The span and the site pointers below view the caller's array, which must outlive the returned
  // devices.
  devices.schematic = schematic;
  for (const PartSite& site : schematic) {
    const std::string prefix = std::string(site.name) + '.';
    const std::string fault_key = prefix + "fault";
    FaultPlan faults = settings.parsed<FaultPlan>(fault_key);
    // With an empty `ready_line` function the part gets a default LineDriver, even if its site
    // names a pin.
    const bool wired = ready_line && site.ready.board_pin != 0;
    std::unique_ptr<I2cDevice> model =
        site.type->build(timeline, wired ? ready_line(site.ready.board_pin) : LineDriver{}, faults);
    for (const InputRow& row : site.type->inputs) {
      const std::string key = prefix + std::string(row.field);
      row.set(*model, seeded_input(settings.parsed<InputValue>(key), key, seed));
    }
    // Both raw pointers are taken before their owner is moved; moving a unique_ptr leaves the
    // object where it is, so they stay valid while by_address keeps the overlay. The plan likewise
    // goes to the model's build before it is moved into the overlay.
    I2cDevice* const bare = model.get();
    auto overlay = std::make_unique<FaultOverlay>(std::move(model), std::move(faults), timeline,
                                                  NoiseSeed{seed, noise_salt(fault_key)});
    devices.parts.emplace(site.name, NodeDevices::Part{&site, overlay.get(), bare});
    devices.by_address.emplace(site.address, std::move(overlay));
  }
  return devices;
}

devices::Converter* NodeDevices::converter(std::string_view name) const {
  const auto part = parts.find(name);
  // The type is compared by the table's address, not its contents. This match is what makes the
  // downcast below valid.
  if (part == parts.end() || part->second.site->type != &kConverterPart) {
    return nullptr;
  }
  return static_cast<Converter*>(part->second.model);
}

bool is_device_setting(std::string_view key, std::span<const PartSite> schematic) {
  const DeviceKey parts = split_key(key, schematic);
  return parts.site != nullptr &&
         (parts.field == "fault" || input_row(*parts.site, parts.field) != nullptr);
}

// Every check comes before the first change, so a refused setting leaves the devices as they were.
// `error` must not be null, as failures write through it.
bool change_device_setting(NodeDevices& devices, std::string_view key, const SettingValue& value,
                           std::uint64_t seed, std::string* error) {
  const auto fail = [&](const std::string& problem) {
    *error = "setting " + std::string(key) + ": " + problem;
    return false;
  };
  if (!is_device_setting(key, devices.schematic)) {
    return fail("not a device setting");
  }
  const DeviceKey parts = split_key(key, devices.schematic);
  const auto part = devices.parts.find(parts.site->name);
  if (part == devices.parts.end()) {
    return fail("the node was built without its devices");
  }
  const PartType& type = *parts.site->type;
  if (parts.field == "fault") {
    // The pointer form of any_cast yields null on a type mismatch instead of throwing.
    const FaultPlan* plan = std::any_cast<FaultPlan>(&value.parsed);
    if (plan == nullptr) {
      return fail("the value was not parsed as a fault plan");
    }
    // A type with no set_faults has its plan replaced in the overlay alone.
    if (type.set_faults != nullptr) {
      type.set_faults(*part->second.model, *plan);
    }
    part->second.overlay->set_plan(*plan);
    return true;
  }
  const InputValue* input = std::any_cast<InputValue>(&value.parsed);
  if (input == nullptr) {
    return fail("the value was not parsed as an input");
  }
  // The row cannot be null: is_device_setting accepted the key, and "fault" has already returned.
  input_row(*parts.site, parts.field)->set(*part->second.model, seeded_input(*input, key, seed));
  return true;
}

std::vector<GpioPort::PinSite> ready_pins(std::span<const PartSite> schematic) {
  std::vector<GpioPort::PinSite> pins;
  for (const PartSite& site : schematic) {
    if (site.ready.board_pin != 0) {
      pins.push_back({site.ready.board_pin, site.ready.port, site.ready.bit});
    }
  }
  return pins;
}

} // namespace tavrel::node
