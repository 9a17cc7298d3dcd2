// The current run as the Energia core and the kernel's C entry points see it.
//
// Contract:
// - The core and the kernel's C API take no context argument, as on the board; they reach the run
//   they belong to through `current()`, the one process-wide accessor. A run makes its runtime
//   current with a `CurrentRuntime` scope for as long as it runs, on the simulator's thread; a
//   platform call outside any such scope is a programming error and aborts naming it.
// - A Runtime does not own the board, the kernel or the peripherals: whoever assembles the node
//   does, and outlives the scope. The runtime owns only the core's own per-run state (the bus lock
//   and the tasks' bus buffers, the sketch's interrupt mask), so a new run starts as after a reset
//   while the sketch's global objects (Serial, Wire) stay trivially constructed.
// - `gpio`, `i2c` and `uart` may be null: a board assembled without them behaves as one whose
//   pins, bus or port do not exist (calls change nothing, reads give the reset values).
#pragma once

#include "board/board.h"
#include "platform/kernel/context.h"
#include "platform/kernel/kernel.h"

#include <memory>
#include <string>

namespace tavrel {
class GpioPort;
class I2cController;
class Uart;
} // namespace tavrel

namespace tavrel::platform {

// The I2C core's per-run state (platform/core/wire.cpp).
struct WireState;
// A firmware run between its start and its end: main's context while the run is paused.
struct FirmwareRun;

struct Runtime {
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Board* board = nullptr;
  kernel::Kernel* kernel = nullptr;
  GpioPort* gpio = nullptr;
  I2cController* i2c = nullptr;
  Uart* uart = nullptr;

  std::unique_ptr<WireState> wire;
  // The sketch's PRIMASK bit: whether it holds one level of the board's interrupt mask.
  bool sketch_masked = false;
  // The context the firmware's main runs on, while it runs (run_firmware).
  kernel::ExecutionContext* boot = nullptr;
  // Kept while the run is paused (run_firmware returned true).
  std::unique_ptr<FirmwareRun> firmware;
};

namespace detail {
// Set only by CurrentRuntime.
extern Runtime* g_current;
[[noreturn]] void no_current_run();
} // namespace detail

// The current runtime; aborts with a message when there is none. Inline: every platform call
// asks for it.
inline Runtime& current() {
  if (detail::g_current == nullptr) [[unlikely]] {
    detail::no_current_run();
  }
  return *detail::g_current;
}

// Makes `runtime` current for the scope's life and restores the previous one after.
class CurrentRuntime {
public:
  explicit CurrentRuntime(Runtime& runtime);
  ~CurrentRuntime();
  CurrentRuntime(CurrentRuntime&& other) noexcept;
  CurrentRuntime(const CurrentRuntime&) = delete;
  CurrentRuntime& operator=(const CurrentRuntime&) = delete;
  CurrentRuntime& operator=(CurrentRuntime&&) = delete;

private:
  Runtime* previous_ = nullptr;
  bool active_ = true;
};

// Runs `entry` (the firmware's main) on a context of its own, as the processor runs it after
// reset, with `runtime` current, until the kernel's run ends or the processor halts. A halt while
// main itself runs (before the scheduler starts) leaves main for good; its stack is freed without
// unwinding. True when the run paused instead (Kernel::request_pause): `continue_firmware` then
// goes on from there, as often as the run pauses again, until it returns false.
bool run_firmware(Runtime& runtime, int (*entry)());
bool continue_firmware(Runtime& runtime);

// Fatal kernel error: stops the simulated processor. The board's run ends as `halted` with `why`;
// in a task the task is left for good and the scheduler returns from its run; in the firmware's
// main (run_firmware) main is left for good. Nothing of the firmware runs after it.
[[noreturn]] void halt(const std::string& why);

// Declares the kernel's keys (kernel.heap_bytes, kernel.fast_forward).
void register_kernel_settings(SettingsRegistry& registry);

} // namespace tavrel::platform
