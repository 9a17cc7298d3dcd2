// The settings the campaign and hunt fuzzers' files may name: a converter's input and fault, the
// humidity sensor's fault (bus faults only) and the bus time-out, each with the node's own
// validator kind. Header-only, fuzzers only.
#pragma once

#include "board/settings.h"
#include "devices/fault.h"

#include <string_view>

namespace tavrel::fuzz {

inline const SettingsRegistry& sweep_registry() {
  static const SettingsRegistry settings = [] {
    SettingsRegistry made;
    made.add({"adc1.code", "0", "converter input", integer_in_range(-32768, 0xFFFF)});
    made.add({"adc1.fault", "none", "fault", [](std::string_view value) {
                return devices::FaultPlan::check(value, devices::FaultKinds::bus_and_ready_line);
              }});
    made.add({"hdc1010.fault", "none", "fault", [](std::string_view value) {
                return devices::FaultPlan::check(value, devices::FaultKinds::bus);
              }});
    made.add({"i2c.timeout", "25ms", "time-out", duration_at_least(kMillisecond)});
    return made;
  }();
  return settings;
}

} // namespace tavrel::fuzz
