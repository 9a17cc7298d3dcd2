// The sensor node's off-chip I2C parts, assembled from settings and the schematic
// (node/schematic.h).
//
// Contract:
// - `register_device_settings` declares every device key with its default, a one-line meaning
//   that states its syntax, and a validator that rejects bad text with a message (a CSV file that
//   cannot be read or parsed is rejected here, at validation time):
//     adc1.code, adc2.code          converter input: raw 0..0xFFFF, signed −32768..−1, or a signal
//                                   in signed code units
//     adc1.fault, adc2.fault        none | nack | stuck | corrupt[:flip|:replace] | stale | quiet |
//                                   storm[:RATE], optionally windowed (devices/fault.h)
//     hdc1010.temperature_c         signal, °C
//     hdc1010.humidity_pct          signal, %RH
//     hdc1010.temperature_raw       empty, or raw 0..0xFFFF or a signal in register units; wins
//     hdc1010.humidity_raw          likewise for humidity
//     hdc1010.fault                 none | nack | stuck | corrupt[:flip|:replace] | stale,
//                                   optionally windowed
//     opt3001.lux                   signal, lux
//     opt3001.result_raw            empty, or raw 0..0xFFFF or a signal in register units; wins
//     opt3001.fault                 as hdc1010.fault
// - `build_node_devices` builds every part of the schematic behind its fault overlay: each
//   converter with its ready line from ready_line(pin), the HDC1010 and the OPT3001. Every noise
//   source draws from `seed` salted by its setting key. It expects validated settings; should a
//   value fail to parse anyway (a CSV file changed since validation), it throws std::runtime_error
//   naming the key.
// - Every device key may also change while a run goes on (`change_device_setting`), from now():
//   - KEY.fault: the new plan replaces the part's whole plan (overlay and, for a converter, its
//     ready line); its window times are absolute virtual times of the run; `none` clears it.
//   - an input: the new signal replaces the old one for every later sample. A signal is a
//     function of the run's absolute virtual time, whenever it was given: a sine's phase, a
//     ramp's period and a CSV file's rows count from the run's start, not from the change, so a
//     change never shifts a waveform in time. Noise draws from `seed` salted by the key, as at
//     build time. A sample already taken (an HDC1010 measurement under way) keeps its value.
//   The value must have passed the key's validator; a CSV file that cannot be read any more is
//   reported, not thrown.
// - `ready_pins()` lists the schematic's ready lines as the GPIO port models them.
// - The timeline must outlive the returned devices.
#pragma once

#include "board/gpio.h"
#include "board/i2c_device.h"
#include "board/settings.h"
#include "board/timeline.h"
#include "devices/converter.h"
#include "devices/fault.h"
#include "devices/hdc1010_model.h"
#include "devices/opt3001_model.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::node {

using devices::I2cDevice;
using devices::LineDriver;

void register_device_settings(SettingsRegistry& registry);

struct NodeDevices {
  // address → model; the board's I2C controller looks devices up here. Owns the models.
  std::map<std::uint8_t, std::unique_ptr<I2cDevice>> by_address;
  // Views of the models `by_address` owns, by part name (the settings prefix: adc1, adc2,
  // hdc1010, opt3001), for changes while a run goes on.
  std::map<std::string, devices::FaultOverlay*, std::less<>> overlays;
  std::map<std::string, devices::Converter*, std::less<>> converters;
  devices::Hdc1010Model* hdc1010 = nullptr;
  devices::Opt3001Model* opt3001 = nullptr;
};

NodeDevices build_node_devices(const Settings& settings, Timeline& timeline, std::uint64_t seed,
                               const std::function<LineDriver(int board_pin)>& ready_line);

// A device key of register_device_settings (all of them may change during a run).
bool is_device_setting(std::string_view key);

// Applies a validated device setting to built devices from now on (the contract above). False
// and *error (one line naming the key) when the value cannot be applied; never throws.
bool change_device_setting(NodeDevices& devices, std::string_view key, std::string_view value,
                           std::uint64_t seed, std::string* error);

// The GPIO lines the schematic wires (the converters' ready lines).
std::vector<GpioPort::PinSite> ready_pins();

} // namespace tavrel::node
