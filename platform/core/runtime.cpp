#include "platform/runtime.h"

#include "board/gpio.h"
#include "board/i2c_controller.h"
#include "board/uart.h"
#include "devices/node_devices.h"

#include <cstdio>
#include <cstdlib>

namespace tavrel::platform {

namespace {
// Function-local statics: the tool installs its factory from a static initialiser, which may run
// before this file's own initialisers would.
RuntimeFactory& factory_slot() {
  static RuntimeFactory factory;
  return factory;
}
EndHandler& end_handler_slot() {
  static EndHandler handler;
  return handler;
}
std::unique_ptr<Runtime>& runtime_slot() {
  static std::unique_ptr<Runtime> runtime;
  return runtime;
}
} // namespace

void set_runtime_factory(RuntimeFactory factory) {
  factory_slot() = std::move(factory);
}
void set_end_handler(EndHandler handler) {
  end_handler_slot() = std::move(handler);
}

Runtime& ensure_runtime() {
  if (!runtime_slot()) {
    runtime_slot() = factory_slot() ? factory_slot()() : make_default_runtime();
  }
  return *runtime_slot();
}

Runtime& runtime() {
  if (!runtime_slot()) {
    std::fputs("tavrel: a platform call came before Board_init\n", stderr);
    std::abort();
  }
  return *runtime_slot();
}

bool has_runtime() {
  return runtime_slot() != nullptr;
}

void install_runtime(std::unique_ptr<Runtime> runtime) {
  runtime_slot() = std::move(runtime);
}

std::unique_ptr<Runtime> release_runtime() {
  return std::move(runtime_slot());
}

void register_platform_settings(SettingsRegistry& registry) {
  register_board_settings(registry);
  registry.add({"kernel.heap_bytes", std::to_string(kernel::Kernel::kDefaultHeapBytes),
                "bytes in the kernel's default heap (task records, stacks, driver contexts)",
                integer_in_range(0, 1 << 30)});
  registry.add({"kernel.fast_forward", "on",
                "skip rounds in which every ready task only polls (on/off; the run is the same "
                "either way, only faster with on)",
                one_of({"on", "off"})});
  register_uart_settings(registry);
  register_i2c_settings(registry);
  devices::register_device_settings(registry);
}

const SettingsRegistry& settings_registry() {
  static const SettingsRegistry registry = [] {
    SettingsRegistry built;
    register_platform_settings(built);
    return built;
  }();
  return registry;
}

std::unique_ptr<Runtime> make_default_runtime() {
  auto runtime = std::make_unique<Runtime>();
  const Settings settings(settings_registry());
  runtime->board = std::make_unique<Board>(settings);
  runtime->kernel = std::make_unique<kernel::Kernel>(
      *runtime->board, static_cast<std::size_t>(settings.get_int("kernel.heap_bytes")));
  runtime->kernel->set_fast_forward(settings.get("kernel.fast_forward") == "on");
  // The serial port, with nowhere for its bytes to go.
  runtime->board->uart = std::make_shared<Uart>(*runtime->board);
  return runtime;
}

devices::NodeDevices wire_node_devices(Board& board, const Settings& settings, std::uint64_t seed) {
  GpioPort* port = board.gpio.get();
  devices::NodeDevices parts = devices::build_node_devices(
      settings, board.timeline(), seed,
      [port](int pin) -> devices::LineDriver { return port->line(pin); });
  for (const auto& [address, device] : parts.by_address) {
    board.i2c->attach(address, device.get());
  }
  return parts;
}

void halt(const std::string& why) {
  if (runtime_slot()) {
    runtime_slot()->board->request_end(RunEnd::halted, why);
    // In a task (a driver's allocation): leave the task for good. The scheduler sees the end and
    // the run is reported from there, off the task's stack, which the exit would free under us.
    kernel::Kernel* kernel = runtime_slot()->kernel.get();
    if (kernel != nullptr && kernel->current() != nullptr) {
      kernel->check_end();
    }
  }
  if (end_handler_slot() && runtime_slot()) {
    end_handler_slot()(*runtime_slot());
  }
  std::fprintf(stderr, "tavrel: processor halted: %s\n", why.c_str());
  std::abort();
}

void finish() {
  if (end_handler_slot() && runtime_slot()) {
    end_handler_slot()(*runtime_slot());
  }
  std::exit(0);
}

} // namespace tavrel::platform
