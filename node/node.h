// One node: everything of one run of the simulated board, owned in one place and built by one
// function from settings and run options. The tool, the tests and the benchmarks build their
// nodes here; nothing else constructs a kernel or wires a device to the board.
//
// Contract:
// - `Node::build` validates nothing itself: `settings` come validated from the registry of
//   `settings_registry()`. It fails (nullptr, *error set) only when an output it was asked to open
//   cannot be opened or a device input cannot be read.
// - Members are built in the order board → peripherals → kernel → devices → platform runtime and
//   torn down in the reverse order, so no peripheral ever calls a destroyed device and no task
//   outlives the kernel whose stacks it runs on.
// - While a run goes on the node's platform runtime is the current one (platform/runtime.h): the
//   node sets it in `run_firmware` and `run_kernel`, and for tests that call the Energia core from
//   outside a run, `make_current()` gives a scope of their own. Two nodes may exist at once; only
//   one is current at a time.
// - A board's end is final: a node runs once.
#pragma once

#include "board/board.h"
#include "board/gpio.h"
#include "board/i2c_controller.h"
#include "board/settings.h"
#include "board/time.h"
#include "board/uart.h"
#include "node/devices.h"
#include "platform/kernel/kernel.h"
#include "platform/runtime.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace tavrel::node {

// Every key a node reads: board, CPU, kernel, UART, I2C and devices. Built once.
const SettingsRegistry& settings_registry();

// Settings from `KEY=VALUE` assignments on top of the defaults; nullopt and *error on a bad one.
std::optional<Settings> settings_from(const std::vector<std::string>& assignments,
                                      std::string* error);

struct RunOptions {
  std::uint64_t seed = 1; // every noise source draws from it
  double speed = 0;       // pacing factor against the wall clock; 0 = as fast as possible
  std::optional<Picoseconds> duration;
  std::string trace_path;            // empty: no trace file
  std::ostream* trace_out = nullptr; // or a caller-owned stream
  bool trace_out_is_file = false;    // the stream stands for a file: lines settle as in one
  bool devices = true;               // the schematic's parts on the bus and ready lines
  bool serial_port = true;           // the UART behind Serial (bytes go to `Uart::set_sink`)
};

// STUB (replaced by the device work): keys a run may change while it goes on.
bool runtime_changeable(std::string_view key);

class Node {
public:
  bool change_setting(std::string_view key, std::string_view value, std::string* error);
  static std::unique_ptr<Node> build(const Settings& settings, const RunOptions& options,
                                     std::string* error);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Board& board() { return *board_; }
  kernel::Kernel& kernel() { return *kernel_; }
  GpioPort& gpio() { return *gpio_; }
  I2cController& i2c() { return *i2c_; }
  // Null when the node was built without a serial port.
  Uart* uart() { return uart_.get(); }
  NodeDevices& devices() { return devices_; }
  platform::Runtime& runtime() { return runtime_; }

  // Runs `entry` (the firmware's main) as the processor runs it after reset, until the run ends
  // (its duration, an interrupt request, or a halt). Then ends the node's outputs: the UART's last
  // unterminated line and the trace are flushed.
  RunEnd run_firmware(int (*entry)());
  // Runs the kernel with the tasks created so far (tests), until the run ends.
  RunEnd run_kernel();
  // Makes this node's runtime current for the scope's life (tests driving the core directly).
  platform::CurrentRuntime make_current() { return platform::CurrentRuntime(runtime_); }

private:
  Node() = default;
  void finish_outputs();

  std::unique_ptr<Board> board_;
  std::unique_ptr<GpioPort> gpio_;
  std::unique_ptr<I2cController> i2c_;
  std::unique_ptr<Uart> uart_;
  std::unique_ptr<kernel::Kernel> kernel_;
  NodeDevices devices_;
  platform::Runtime runtime_;
};

} // namespace tavrel::node
