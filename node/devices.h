// The sensor node's off-chip I2C parts, assembled from settings and the schematic
// (node/schematic.h).
//
// Contract:
// - Every setting of a part is derived from the schematic and the part's table of inputs
//   (devices/part_type.h): `<name>.<field>` for each row of the part's type, with the row's default
//   (or the site's), its meaning with "{at}" filled in and the signal grammar appended, and a
//   validator by the row's form; and `<name>.fault` with the fault kinds the part takes
//   (devices/fault.h). The node's parts and their tables: adc1 and adc2 `kConverterInputs`
//   (devices/converter.h), hdc1010 `kHdc1010Inputs`, opt3001 `kOpt3001Inputs`; `tavrel-sim
//   --list-settings` prints every key.
//   `register_device_settings` declares them, each with a one-line meaning that states its syntax
//   and a parsing validator (board/settings.h) that rejects bad text with a message (a CSV file
//   that cannot be read or parsed is rejected here, at validation time) and parses good text once:
//   an input into its signal before seeding, a fault into its plan.
// - `build_node_devices` builds every part of the schematic behind its fault overlay, a part with
//   a ready line wired to ready_line(pin), and sets each of its inputs from the settings in its
//   table's order, from what the settings parsed (nothing is parsed or read again, so it cannot
//   fail). Every noise source draws from `seed` salted by its setting key.
// - Every device key may also change while a run goes on (`change_device_setting`), from now():
//   - KEY.fault: the new plan replaces the part's whole plan (overlay and, for a converter, its
//     ready line); its window times are absolute virtual times of the run; `none` clears it.
//   - an input: the new signal replaces the old one for every later sample (the row's `set`). A
//     signal is a function of the run's absolute virtual time, whenever it was given: a sine's
//     phase, a ramp's period and a CSV file's rows count from the run's start, not from the
//     change, so a change never shifts a waveform in time. Noise draws from `seed` salted by the
//     key, as at build time. A sample already taken (an HDC1010 measurement under way) keeps its
//     value.
//   The value is what the key's validator parsed (SettingsRegistry::parse).
// - Each function takes the schematic it works from; the node's is `kSchematic`, and a test may
//   give one of its own (with parts of its own).
// - `ready_pins()` lists the schematic's ready lines as the GPIO port models them.
// - The timeline must outlive the returned devices.
#pragma once

#include "board/gpio.h"
#include "board/i2c_device.h"
#include "board/settings.h"
#include "board/timeline.h"
#include "devices/converter.h"
#include "devices/fault.h"
#include "node/schematic.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::node {

using devices::I2cDevice;
using devices::LineDriver;

void register_device_settings(SettingsRegistry& registry,
                              std::span<const PartSite> schematic = kSchematic);

struct NodeDevices {
  // address → overlay over its model; the board's I2C controller looks devices up here. Owns the
  // models.
  std::map<std::uint8_t, std::unique_ptr<I2cDevice>> by_address;
  // Views of what `by_address` owns, by part name (the settings prefix), for changes while a run
  // goes on: each part's site, its overlay and the model behind it.
  struct Part {
    const PartSite* site = nullptr;
    devices::FaultOverlay* overlay = nullptr;
    I2cDevice* model = nullptr;
  };
  std::map<std::string, Part, std::less<>> parts;
  // The schematic the devices were built from.
  std::span<const PartSite> schematic = kSchematic;

  // The converter at the part `name`, or nullptr when that part is none (or not built).
  devices::Converter* converter(std::string_view name) const;
};

NodeDevices build_node_devices(const Settings& settings, Timeline& timeline, std::uint64_t seed,
                               const std::function<LineDriver(int board_pin)>& ready_line,
                               std::span<const PartSite> schematic = kSchematic);

// A device key of register_device_settings (all of them may change during a run).
bool is_device_setting(std::string_view key, std::span<const PartSite> schematic = kSchematic);

// Applies a parsed device setting to built devices from now on (the contract above). False and
// *error (one line naming the key) when it cannot be applied; never throws.
bool change_device_setting(NodeDevices& devices, std::string_view key, const SettingValue& value,
                           std::uint64_t seed, std::string* error);

// The GPIO lines the schematic wires (the converters' ready lines).
std::vector<GpioPort::PinSite> ready_pins(std::span<const PartSite> schematic = kSchematic);

} // namespace tavrel::node
