// A node with the real device models on its bus, assembled from device settings as tavrel-sim
// assembles them, and a serial port whose bytes are kept: the fixture for the humidity and light
// tabs' tests.
//
// Contract:
// - Header-only, test code only; one at a time (it holds a NodeFixture). The sketch's shared
//   globals are reset to their start values on construction.
// - `assignments` are settings as `--set` takes them (hdc1010.temperature_raw=0x6000,
//   opt3001.fault=nack, ...); they configure the board and the models alike.
// - The node is built as tavrel-sim builds it (seed 1), its serial port's bytes kept in `serial`.
// - The sensors' addresses, start-up lines and cycles, and the timing bounds, are the shared ones
//   (support/sensors.h, support/timing.h).
#pragma once

#include "board/uart.h"
#include "sketch_state.h"
#include "support/sensors.h"
#include "support/timing.h"
#include <HardwareSerial.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

void setuphdc1010();
void loophdc1010();
void setupopt3001();
void loopopt3001();

namespace tavrel::testing {

class SensorNode {
public:
  explicit SensorNode(const std::vector<std::string>& assignments = {})
      : node(assignments, NodeParts{true, true}) {
    reset_shared_state();
    node.uart()->sent().subscribe<&SensorNode::on_sent>(*this);
  }
  SensorNode(const SensorNode&) = delete;
  SensorNode& operator=(const SensorNode&) = delete;

  void on_sent(const Uart::WireByte& sent) { serial.push_back(static_cast<char>(sent.byte)); }

  // The sensor tasks as the launcher runs them.
  kernel::Task* add_humidity_task() {
    return node.add_task("loophdc1010", setuphdc1010, loophdc1010);
  }

  // The light task finds the port open, as the report task opens it before the light task starts.
  kernel::Task* add_light_task() {
    return node.add_task(
        "loopopt3001",
        [] {
          Serial.begin(115200);
          setupopt3001();
        },
        loopopt3001);
  }

  Uart& uart() { return *node.uart(); }

  std::string serial; // every byte that left the wire
  NodeFixture node;
};

} // namespace tavrel::testing
