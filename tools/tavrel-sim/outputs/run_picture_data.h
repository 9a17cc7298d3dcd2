// What the run's pictures (--plot, --report) draw besides sampled variables, worked out the same
// way for both: the fault windows a run's settings and scenario put in force, and the converters'
// readings as the firmware took them off the bus.
//
// Contract:
// - `fault_windows` gives every stretch of [0, end) in which a device's `.fault` setting held a
//   fault other than none: the plan of the run's settings from 0, each scenario step that set it
//   again replacing the plan from its time on. Windows come by device (the settings registry's
//   order), then in time order; a plan that does not parse gives none.
// - `ConverterReadings` watches the bus transfers: a read of a converter's conversion register
//   (the register pointer last written to it is 0) is a reading, a signed 16-bit code sent most
//   significant byte first. Failed transfers change nothing.
#pragma once

#include "board/i2c_controller.h"
#include "board/time.h"
#include "tools/tavrel-sim/scenario/scenario.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::sim {

struct FaultWindow {
  std::string device; // "hdc1010", "adc1", ...
  std::string fault;  // "nack", "stuck", ...
  Picoseconds from = 0;
  Picoseconds until = 0; // exclusive
};

// `assignments` are the run's KEY=VALUE settings, a scenario's inputs included; `scenario` may be
// null.
std::vector<FaultWindow> fault_windows(const std::vector<std::string>& assignments,
                                       const Scenario* scenario, Picoseconds end);

class ConverterReadings {
public:
  struct Reading {
    std::size_t channel = 0; // 0: adc1, 1: adc2, as the schematic places them
    std::int16_t code = 0;
  };
  // The reading `transfer` delivered, if it is one.
  std::optional<Reading> on_transfer(const I2cTransfer& transfer);

private:
  std::array<std::uint8_t, 2> pointer_{}; // each converter's register pointer as the bus left it
};

} // namespace tavrel::sim
