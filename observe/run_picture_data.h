// What the run's pictures (--plot, --report) draw besides sampled variables, observed the same
// way for both: the fault windows in force on the node, and the converters' readings as the
// firmware took them off the bus.
//
// Contract:
// - `FaultTimeline` (made before the run, on the node it watches) hears every setting change the
//   node takes (Node::setting_changes). `windows(end)` gives every stretch of [0, end) in which a
//   device's `.fault` setting held a fault other than none: the plan the node was built with from
//   0, each change the node took replacing the plan from its time on. Windows come by device (the
//   settings registry's order), then in time order.
// - `ConverterReadings` watches the bus transfers: a read of a converter's conversion register
//   (the register pointer last written to it is 0) is a reading, a signed 16-bit code sent most
//   significant byte first. Failed transfers change nothing.
#pragma once

#include "board/i2c_controller.h"
#include "board/time.h"
#include "node/node.h"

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

class FaultTimeline {
public:
  explicit FaultTimeline(node::Node& node);
  FaultTimeline(const FaultTimeline&) = delete;
  FaultTimeline& operator=(const FaultTimeline&) = delete;

  std::vector<FaultWindow> windows(Picoseconds end) const;

private:
  void on_change(const node::Node::SettingChange& change);

  struct Plan {
    std::string key;
    Picoseconds from = 0;
    std::string value;
  };
  std::vector<Plan> plans_; // by key in the registry's order, then in time order
};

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
