// One node: everything of one run of the simulated board, owned in one place and built by one
// function from settings and run options. The tool, the tests and the benchmarks build their
// nodes here; nothing else constructs a kernel or wires a device to the board.
//
// Contract:
// - `Node::build` validates nothing itself and cannot fail: `settings` come parsed by the registry
//   of `settings_registry()` (board/settings.h), and the node is built from what they parsed into
//   (a CSV file was read when its setting was assigned, never again).
// - Members are built in the order board → peripherals → kernel → devices → platform runtime and
//   torn down in the reverse order, so no peripheral ever calls a destroyed device and no task
//   outlives the kernel whose stacks it runs on.
// - While a run goes on the node's platform runtime is the current one (platform/runtime.h): the
//   node sets it in `run_firmware` and `run_kernel`, and for tests that call the Energia core from
//   outside a run, `make_current()` gives a scope of their own. Two nodes may exist at once; only
//   one is current at a time.
// - A board's end is final: a node runs once.
// - While it runs, a node takes changes of the settings `runtime_changeable` lists
//   (`change_setting`, called from the simulator's thread, e.g. from a timeline event): device
//   faults and inputs as node/devices.h says, and serial.fail_opens=N, which makes the next N
//   attempts to open the closed serial port from then on fail. A change acts from board().now()
//   and never before; the settings the node was built from are left as they were.
// - Every change the node took is published on `setting_changes()` as it takes it, at
//   board().now() (a refused one is not): an observer learns what was in force when from the node,
//   not from the text that asked for it.
// - Observers subscribe before the run starts: the first `run_firmware`, `run_firmware_until` or
//   `run_kernel` seals the signals of the GPIO port, the I2C controller, the UART, the converters
//   and `setting_changes()`, and a subscription after that aborts (board/signal.h).
#pragma once

#include "board/board.h"
#include "board/gpio.h"
#include "board/i2c_controller.h"
#include "board/settings.h"
#include "board/signal.h"
#include "board/task_memory.h"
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
#include <string_view>

namespace tavrel::node {

// Every key a node reads: board, CPU, kernel, UART, I2C and devices. Built once.
const SettingsRegistry& settings_registry();

// Settings from `KEY=VALUE` assignments on top of the defaults; nullopt and *error on a bad one.
std::optional<Settings> settings_from(const std::vector<std::string>& assignments,
                                      std::string* error);

// True for the keys a run may change while it goes on: every device fault and input
// (node/devices.h) and serial.fail_opens.
bool runtime_changeable(std::string_view key);

// The firmware's whole writable data, the sketch's section (the build gathers it into one) and the
// launcher's globals (found by name in the program's dynamic symbol table), added to `image` as
// regions with their bytes as they stand now. Taken before any node has run,
// `image.restore_snapshot()` puts the program's initial image back: a process that runs nodes one
// after another starts each from the state a new process would (the firmware's globals are its
// only state that outlives a node). The platform's own objects (Serial, Wire) are stateless; the
// board's stop request is cleared by every new Board. False, with *error, when a launcher global
// is missing: such a program must not run nodes one after another.
bool capture_firmware_image(TaskMemory& image, std::string* error);

struct RunOptions {
  std::uint64_t seed = 1; // every noise source draws from it
  double speed = 0;       // pacing factor against the wall clock; 0 = as fast as possible
  std::optional<Picoseconds> duration;
  std::ostream* trace_out = nullptr; // the trace's stream (caller-owned), or none
  bool trace_out_is_file = false;    // the stream stands for a file: lines settle as in one
  bool devices = true;               // the schematic's parts on the bus and ready lines
  bool serial_port = true;           // the UART behind Serial (its bytes: `Uart::sent`)
};

class Node {
public:
  static std::unique_ptr<Node> build(const Settings& settings, const RunOptions& options);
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
  // unterminated line and the trace are flushed. After a pause (below) it goes on from there.
  RunEnd run_firmware(int (*entry)());
  // Runs the firmware as run_firmware does, but pauses at the first scheduling point at or after
  // virtual time `until` (the end of the pass or the wait under way then; no task is mid-step
  // there): true when paused, with the node ready to be looked at, written to, changed and run on;
  // false when the run ended first (its outputs then ended as run_firmware's do). The first call
  // starts the firmware with `entry`; later ones go on and ignore it. A run paused any number of
  // times gives the same bytes, at the same virtual times, as one never paused.
  bool run_firmware_until(int (*entry)(), Picoseconds until);
  // Whether the run has ended (its outputs are then final).
  bool ended() const { return ended_; }
  // Runs the kernel with the tasks created so far (tests), until the run ends.
  RunEnd run_kernel();
  // Applies KEY=VALUE now (virtual time board().now()). Parses with the registry's validator
  // first; false and *error (one line naming the key and what is wrong) for an unknown key, a key
  // that cannot change during a run, or a bad value. Never throws.
  bool change_setting(std::string_view key, std::string_view value, std::string* error);
  // The same for a value the registry already parsed (a scenario's step, read with its file).
  bool change_setting(std::string_view key, const SettingValue& value, std::string* error);

  struct SettingChange {
    Picoseconds at = 0;
    std::string_view key;
    std::string_view value;
  };
  Signal<SettingChange>& setting_changes() { return setting_changes_; }
  // The settings the node was built from (a change during the run leaves them as they were).
  const Settings& settings() const { return *settings_; }

  // Makes this node's runtime current for the scope's life (tests driving the core directly).
  platform::CurrentRuntime make_current() { return platform::CurrentRuntime(runtime_); }

private:
  Node() = default;
  // Once, as the run starts: seals the signals of the node's parts (board/signal.h).
  void start_run();
  void finish_outputs();

  std::unique_ptr<Board> board_;
  std::unique_ptr<GpioPort> gpio_;
  std::unique_ptr<I2cController> i2c_;
  std::unique_ptr<Uart> uart_;
  std::unique_ptr<kernel::Kernel> kernel_;
  NodeDevices devices_;
  platform::Runtime runtime_;
  std::optional<Settings> settings_; // set by build
  Signal<SettingChange> setting_changes_;
  std::uint64_t seed_ = 1;
  bool started_ = false;
  bool ended_ = false;
};

} // namespace tavrel::node
