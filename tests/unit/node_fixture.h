// A node for unit tests: a Runtime installed as the current one (board, kernel, GPIO port, I2C
// controller), fake I2C devices, tasks running test bodies or the sketch's tabs, and the trace kept
// in memory for inspection.
//
// Contract:
// - Header-only, test code only. One NodeFixture at a time (the runtime is process-wide); the
//   destructor uninstalls the runtime, so tasks, bus lock and per-task buffers die with it.
// - Tasks are created in call order at priority 2 with 2,048-byte stacks, as the launcher creates
//   them; each runs its setup once, then its loop for ever, closing every pass as the launcher
//   does. Bodies run on task stacks that are freed without unwinding when the run ends: they must
//   keep no owning objects (strings, vectors) alive across a blocking call.
// - `run_until(t)` runs the kernel until virtual time t; a fixture runs once (a board's end is
//   final). Host writes and device edges are scheduled beforehand with `at`.
// - FakeDevice answers every transaction with its `response` and records it with the virtual time
//   at which the controller asked it (the transfer's end).
// - `reset_shared_state()` gives the sketch's shared globals their start values; tests that run
//   tabs call it first, since the globals outlive any one test.
#pragma once

#include "board/board.h"
#include "board/gpio.h"
#include "board/i2c_controller.h"
#include "board/i2c_device.h"
#include "platform/kernel/kernel.h"
#include "platform/runtime.h"
#include "tavrel/sensor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::testing {

using Bytes = std::vector<std::uint8_t>;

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

// One "i2c" trace event.
struct BusEvent {
  Picoseconds start;
  Picoseconds end;
  int addr;
  std::string op;
  Bytes bytes;
  bool ok;
  std::string task;
  std::string error;
};

class NodeFixture {
public:
  explicit NodeFixture(const std::vector<std::string>& assignments = {}) {
    Settings settings(platform::settings_registry());
    for (const std::string& assignment : assignments) {
      std::string error;
      EXPECT_TRUE(settings.assign(assignment, &error)) << error;
    }
    auto runtime = std::make_unique<platform::Runtime>();
    runtime->board = std::make_unique<Board>(settings);
    board_ = runtime->board.get();
    board_->trace().attach(&trace_);
    runtime->kernel = std::make_unique<kernel::Kernel>(
        *board_, static_cast<std::size_t>(settings.get_int("kernel.heap_bytes")));
    kernel_ = runtime->kernel.get();
    board_->gpio = std::make_shared<GpioPort>(*board_);
    board_->i2c = std::make_shared<I2cController>(*board_);
    platform::install_runtime(std::move(runtime));
  }

  ~NodeFixture() { platform::release_runtime().reset(); }

  NodeFixture(const NodeFixture&) = delete;
  NodeFixture& operator=(const NodeFixture&) = delete;

  Board& board() { return *board_; }
  kernel::Kernel& kernel() { return *kernel_; }
  GpioPort& gpio() { return *board_->gpio; }
  I2cController& i2c() { return *board_->i2c; }

  FakeDevice& add_device(std::uint8_t address) {
    devices_.push_back(std::make_unique<FakeDevice>(board_->timeline()));
    board_->i2c->attach(address, devices_.back().get());
    return *devices_.back();
  }

  kernel::Task* add_task(const std::string& name, std::function<void()> setup,
                         std::function<void()> loop) {
    bodies_.push_back({std::move(setup), std::move(loop), kernel_});
    std::string error;
    kernel::Task* task =
        kernel_->create_task(name, 2, &NodeFixture::run_body,
                             reinterpret_cast<std::uintptr_t>(&bodies_.back()), 0, 2048, &error);
    EXPECT_NE(task, nullptr) << error;
    return task;
  }

  // A task that runs `script` once and then makes empty passes.
  kernel::Task* add_script(const std::string& name, std::function<void()> script) {
    return add_task(name, std::move(script), [] {});
  }

  void at(Picoseconds when, std::function<void()> action) {
    board_->timeline().at(when, std::move(action));
  }

  void run_until(Picoseconds end) {
    board_->end_at(end);
    kernel_->run();
  }

  std::vector<nlohmann::json> trace_events(std::string_view ev) const {
    std::vector<nlohmann::json> found;
    std::istringstream lines(trace_.str());
    std::string line;
    while (std::getline(lines, line)) {
      nlohmann::json event = nlohmann::json::parse(line);
      if (event["ev"] == ev) {
        found.push_back(std::move(event));
      }
    }
    return found;
  }

  std::vector<BusEvent> bus_events() const {
    std::vector<BusEvent> events;
    for (const nlohmann::json& e : trace_events("i2c")) {
      events.push_back({e["t_ps"].get<Picoseconds>(), e["end_ps"].get<Picoseconds>(),
                        e["addr"].get<int>(), e["op"].get<std::string>(), e["bytes"].get<Bytes>(),
                        e["ok"].get<bool>(), e["task"].get<std::string>(),
                        e.value("error", std::string())});
    }
    return events;
  }

  // The bus events of one device, in trace order.
  std::vector<BusEvent> bus_events(int addr) const {
    std::vector<BusEvent> mine;
    for (BusEvent& e : bus_events()) {
      if (e.addr == addr) {
        mine.push_back(std::move(e));
      }
    }
    return mine;
  }

  static void reset_shared_state() {
    sps_samples = 3;
    previous_SPS = 3;
    light_reading = 0;
    humidity_g = 0;
    tempC_g = 0;
    tempF_g = 0;
    interrupt_pin_adc_1 = 32;
    raw_adc_1 = 0;
    data_adc_1[0] = 0;
    data_adc_1[1] = 0;
    interrupt_adc_1 = 0;
    interrupt_pin_adc_2 = 31;
    raw_adc_2 = 0;
    data_adc_2[0] = 0;
    data_adc_2[1] = 0;
    interrupt_adc_2 = 0;
    printCounter = 0;
  }

private:
  struct Body {
    std::function<void()> setup;
    std::function<void()> loop;
    kernel::Kernel* kernel;
  };

  static void run_body(std::uintptr_t body_address, std::uintptr_t) {
    Body& body = *reinterpret_cast<Body*>(body_address);
    body.setup();
    for (;;) {
      body.loop();
      body.kernel->end_pass();
    }
  }

  std::ostringstream trace_;
  Board* board_ = nullptr;
  kernel::Kernel* kernel_ = nullptr;
  std::deque<std::unique_ptr<FakeDevice>> devices_;
  std::deque<Body> bodies_;
};

} // namespace tavrel::testing
