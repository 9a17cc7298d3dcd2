// The running node as the platform layer sees it: the board, the kernel and whatever else a
// simulator assembles around them.
//
// Contract:
// - Exactly one Runtime is current on the simulator's thread. `Board_init` creates it through the
//   factory the tool installed before `main` (or a default one built from default settings).
// - The end handler runs when the scheduler stops (the run's end) or the processor halts; it does
//   not return to the firmware: the tool reports and exits there. Without a handler a halt aborts.
#pragma once

#include "board/board.h"
#include "devices/node_devices.h"
#include "platform/kernel/kernel.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrel::platform {

struct Runtime {
  virtual ~Runtime() = default;
  std::unique_ptr<Board> board;
  std::unique_ptr<kernel::Kernel> kernel;
  // Objects whose lifetime is the run's (device models, sinks); destroyed last-first.
  std::vector<std::shared_ptr<void>> keep_alive;
};

using RuntimeFactory = std::function<std::unique_ptr<Runtime>()>;
using EndHandler = std::function<void(Runtime&)>;

void set_runtime_factory(RuntimeFactory factory);
void set_end_handler(EndHandler handler);

// Builds the runtime if none exists yet (Board_init).
Runtime& ensure_runtime();
// The current runtime; aborts when there is none (a platform call before Board_init).
Runtime& runtime();
bool has_runtime();
// Tests: install or drop a runtime directly.
void install_runtime(std::unique_ptr<Runtime> runtime);
std::unique_ptr<Runtime> release_runtime();

// A default runtime from default settings (tests, and firmware started without the tool).
std::unique_ptr<Runtime> make_default_runtime();
// Builds the node's off-chip parts from `settings` and wires them to the board: ready lines to
// board.gpio, bus faces to board.i2c (both must exist). The caller keeps the result alive while the
// board runs and destroys it before the board, so no peripheral calls a destroyed device.
devices::NodeDevices wire_node_devices(Board& board, const Settings& settings, std::uint64_t seed);
// Declares every key the platform and its board read.
void register_platform_settings(SettingsRegistry& registry);

// Fatal kernel error: stop the simulated processor. Reports through the end handler. Called in a
// task, it ends the run with RunEnd::halted and leaves the task for good: the scheduler returns
// from Kernel::run and the run is reported where the scheduler was started.
[[noreturn]] void halt(const std::string& why);
// The scheduler has stopped: report through the end handler.
[[noreturn]] void finish();

// The kernel's registry of every key; built once.
const SettingsRegistry& settings_registry();

} // namespace tavrel::platform
