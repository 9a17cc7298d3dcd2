// A node for unit tests, built by node::Node::build as every node is (board, kernel, GPIO port, I2C
// controller; the schematic's devices and the serial port when asked for), with fake I2C devices,
// tasks running test bodies or the sketch's tabs, and the trace kept in memory for inspection.
//
// Contract:
// - Header-only, test code only. The fixture's node is the current one for the fixture's life, so
//   a test body may call the Energia core directly; tasks, bus lock and per-task buffers die with
//   the node.
// - Settings come from `KEY=VALUE` assignments (support/settings.h); tasks run through the shared
//   trampoline (support/task_bodies.h): created in call order as the launcher creates them, each
//   runs its setup once, then its loop for ever. Bodies keep no owning objects alive across a
//   blocking call.
// - `run_until(t)` runs the kernel until virtual time t and says how the run ended; a fixture runs
//   once (a board's end is final). Host writes and device edges are scheduled beforehand with `at`.
// - The trace is read with the shared reader (support/trace.h).
// - FakeDevice answers every transaction with its `response` and records it with the virtual time
//   at which the controller asked it (the transfer's end).
// - It knows nothing of the sketch: the tests that run its tabs reset the sketch's globals with
//   their own helper (unit/sketch/sketch_state.h), and only they link the sketch.
#pragma once

#include "board/board.h"
#include "board/gpio.h"
#include "board/i2c_controller.h"
#include "board/i2c_device.h"
#include "board/uart.h"
#include "node/node.h"
#include "platform/kernel/kernel.h"
#include "platform/runtime.h"
#include "support/settings.h"
#include "support/task_bodies.h"
#include "support/trace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::testing {

class FakeDevice final : public devices::I2cDevice {
public:
  struct Seen {
    Picoseconds at;
    bool is_read;
    Bytes bytes; // written, or returned
  };

  explicit FakeDevice(const Timeline& timeline) : timeline_(&timeline) {}

  devices::BusResponse write(std::span<const std::uint8_t> bytes) override {
    seen.push_back({timeline_->now(), false, Bytes(bytes.begin(), bytes.end())});
    return response;
  }

  devices::BusResponse read(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = reply.empty() ? 0 : reply[i % reply.size()];
    }
    seen.push_back({timeline_->now(), true, Bytes(out.begin(), out.end())});
    return response;
  }

  // The data bytes of every write, in order.
  std::vector<Bytes> writes() const {
    std::vector<Bytes> all;
    for (const Seen& s : seen) {
      if (!s.is_read) {
        all.push_back(s.bytes);
      }
    }
    return all;
  }

  devices::BusResponse response = devices::BusResponse::ack;
  Bytes reply; // what a read returns, repeated to fill the request
  std::vector<Seen> seen;

private:
  const Timeline* timeline_;
};

// Which of the node's own parts a fixture builds besides board, kernel, port and controller.
struct NodeParts {
  bool devices = false;     // the schematic's device models on the bus and the ready lines
  bool serial_port = false; // the UART behind Serial
};

class NodeFixture {
public:
  explicit NodeFixture(const std::vector<std::string>& assignments = {}, NodeParts parts = {}) {
    node::RunOptions options;
    options.trace_out = &trace_;
    options.devices = parts.devices;
    options.serial_port = parts.serial_port;
    node_ = node::Node::build(settings_of(assignments), options);
    board_ = &node_->board();
    kernel_ = &node_->kernel();
    tasks_.emplace(*kernel_);
    current_.emplace(node_->runtime());
  }

  NodeFixture(const NodeFixture&) = delete;
  NodeFixture& operator=(const NodeFixture&) = delete;

  node::Node& node() { return *node_; }
  Board& board() { return *board_; }
  kernel::Kernel& kernel() { return *kernel_; }
  GpioPort& gpio() { return node_->gpio(); }
  I2cController& i2c() { return node_->i2c(); }
  // Null unless built with a serial port.
  Uart* uart() { return node_->uart(); }

  FakeDevice& add_device(std::uint8_t address) {
    devices_.push_back(std::make_unique<FakeDevice>(board_->timeline()));
    node_->i2c().attach(address, devices_.back().get());
    return *devices_.back();
  }

  kernel::Task* add_task(const std::string& name, std::function<void()> setup,
                         std::function<void()> loop) {
    return tasks_->add(name, std::move(setup), std::move(loop));
  }

  // A task that runs `script` once and then makes empty passes.
  kernel::Task* add_script(const std::string& name, std::function<void()> script) {
    return add_task(name, std::move(script), [] {});
  }

  void at(Picoseconds when, std::function<void()> action) {
    board_->timeline().at(when, std::move(action));
  }

  // The run's end, which a bounded run reaches by its duration unless the node halted.
  RunEnd run_until(Picoseconds end) {
    board_->end_at(end);
    return node_->run_kernel();
  }

  // The trace so far, from memory.
  Trace trace() const { return Trace::parse(trace_.str()); }

  std::vector<nlohmann::json> trace_events(std::string_view ev) const { return trace().of(ev); }

  std::vector<BusEvent> bus_events() const { return trace().bus(); }

  // The bus events of one device, in trace order.
  std::vector<BusEvent> bus_events(int addr) const { return trace().bus(addr); }

private:
  std::ostringstream trace_;
  // Devices and task bodies outlive the node, whose bus and tasks point at them.
  std::deque<std::unique_ptr<FakeDevice>> devices_;
  std::optional<TaskBodies> tasks_;
  std::unique_ptr<node::Node> node_;
  std::optional<platform::CurrentRuntime> current_;
  Board* board_ = nullptr;
  kernel::Kernel* kernel_ = nullptr;
};

} // namespace tavrel::testing
