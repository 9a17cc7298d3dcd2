// The sensor node's off-chip I2C parts, assembled from settings and the schematic
// (node/schematic.h).
//
// Contract:
// - `register_device_settings` declares every device key with its default, a one-line meaning
//   that states its syntax, and a validator that rejects bad text with a message (a CSV file that
//   cannot be read or parsed is rejected here, at validation time):
//     adc1.code, adc2.code          converter input: raw 0..0xFFFF, signed −32768..−1, or a signal
//                                   in signed code units
//     adc1.fault, adc2.fault        none | nack | stuck | quiet, optionally windowed
//     (devices/fault.h) hdc1010.temperature_c         signal, °C hdc1010.humidity_pct signal, %RH
//     hdc1010.temperature_raw       empty, or raw 0..0xFFFF or a signal in register units; wins
//     hdc1010.humidity_raw          likewise for humidity
//     hdc1010.fault                 none | nack | stuck, optionally windowed
//     opt3001.lux                   signal, lux
//     opt3001.result_raw            empty, or raw 0..0xFFFF or a signal in register units; wins
//     opt3001.fault                 none | nack | stuck, optionally windowed
// - `build_node_devices` builds every part of the schematic behind its fault overlay: each
//   converter with its ready line from ready_line(pin), the HDC1010 and the OPT3001. Every noise
//   source draws from `seed` salted by its setting key. It expects validated settings; should a
//   value fail to parse anyway (a CSV file changed since validation), it throws std::runtime_error
//   naming the key.
// - `ready_pins()` lists the schematic's ready lines as the GPIO port models them.
// - The timeline must outlive the returned devices.
#pragma once

#include "board/gpio.h"
#include "board/i2c_device.h"
#include "board/settings.h"
#include "board/timeline.h"
#include "devices/converter.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace tavrel::node {

using devices::I2cDevice;
using devices::LineDriver;

void register_device_settings(SettingsRegistry& registry);

struct NodeDevices {
  // address → model; the board's I2C controller looks devices up here. Owns the models.
  std::map<std::uint8_t, std::unique_ptr<I2cDevice>> by_address;
  // address → the converter model behind its overlay, for observers; owned by `by_address`.
  std::map<std::uint8_t, devices::Converter*> converters;
};

NodeDevices build_node_devices(const Settings& settings, Timeline& timeline, std::uint64_t seed,
                               const std::function<LineDriver(int board_pin)>& ready_line);

// The GPIO lines the schematic wires (the converters' ready lines).
std::vector<GpioPort::PinSite> ready_pins();

} // namespace tavrel::node
