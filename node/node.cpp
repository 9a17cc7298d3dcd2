/*
 * Assembles a node from settings and run options, runs the firmware or bare kernel on it, and
 * applies setting changes while the run goes on. `build` creates the parts and links them through
 * plain pointers in the platform runtime, which the run functions hand to the platform. Each run
 * function goes through `start_run`, which seals the signals on the first call, and through
 * `finish_outputs` once the run has ended; a pause skips the latter. Two flags, `started_` and
 * `ended_`, decide whether a call starts the firmware, continues it or aborts.
 */
#include "node/node.h"

#include "board/check.h"
#include "board/debug_access.h"
#include "devices/converter.h"
#include "platform/runtime.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>

#include <string>
#include <utility>

// The bounds of the sketch's writable data, which the build gathers into one section of its own
// (cmake/sketch-data.ld); the linker defines these symbols in every program that links the sketch
// and leaves them null (weak) in one that does not. Hidden: exported, they would share an address
// with the sketch's first globals, and the debug host's lookup by address would find them instead.
extern "C" {
extern unsigned char __start_tavrel_sketch_data[] __attribute__((weak, visibility("hidden")));
extern unsigned char __stop_tavrel_sketch_data[] __attribute__((weak, visibility("hidden")));
}

namespace tavrel::node {

namespace {
// Adds nothing for null bounds or an empty range, so a program linked without the sketch simply
// gets no such region.
void add_section(TaskMemory& memory, unsigned char* begin, unsigned char* end, const char* name) {
  if (begin != nullptr && end != nullptr && end > begin) {
    memory.add_region(begin, static_cast<std::size_t>(end - begin), name);
  }
}

void watch_sketch_memory(TaskMemory& memory) {
  add_section(memory, __start_tavrel_sketch_data, __stop_tavrel_sketch_data, "tavrel_sketch_data");
}

// Text other than "off" and "verify" selects `on`, so a new mode needs its own branch here.
kernel::Kernel::FastForward fast_forward_mode(const std::string& text) {
  if (text == "off") {
    return kernel::Kernel::FastForward::off;
  }
  return text == "verify" ? kernel::Kernel::FastForward::verify : kernel::Kernel::FastForward::on;
}
} // namespace

// The launcher's globals (tavrel/main.cpp: the tabs' functions, their task names, the task
// parameters main fills in). The launcher is compiled with the simulator's link-time optimisation,
// so its data is not gathered into a section of its own as the sketch's is: it is found by name.
constexpr std::array<const char*, 3> kLauncherGlobals{"func_ptr", "taskNames", "taskParams"};

// `error` must not be null. On failure `image` keeps the regions added before the missing global,
// so the caller must not use it as a complete image.
bool capture_firmware_image(TaskMemory& image, std::string* error) {
  watch_sketch_memory(image);
  for (const char* name : kLauncherGlobals) {
    void* address = dlsym(RTLD_DEFAULT, name);
    // The exported symbol supplies what dlsym cannot: the size of the region, and whether the name
    // is an object and not a function.
    const auto symbol = address == nullptr ? std::nullopt : find_exported(name, address);
    if (!symbol || !symbol->is_object || symbol->size == 0) {
      *error = std::string("the launcher's global '") + name +
               "' is not in the program's dynamic symbol table";
      return false;
    }
    image.add_region(static_cast<unsigned char*>(address), symbol->size, name);
  }
  return true;
}

const SettingsRegistry& settings_registry() {
  // Built on the first call and shared by every later one. A new group of settings must be
  // registered here before its keys can be assigned or parsed.
  static const SettingsRegistry registry = [] {
    SettingsRegistry built;
    register_board_settings(built);
    platform::register_kernel_settings(built);
    register_uart_settings(built);
    register_i2c_settings(built);
    register_device_settings(built);
    return built;
  }();
  return registry;
}

std::optional<Settings> settings_from(const std::vector<std::string>& assignments,
                                      std::string* error) {
  Settings settings(settings_registry());
  for (const std::string& assignment : assignments) {
    // The first refused assignment ends the whole call with its error; the settings accepted
    // before it are discarded.
    if (!settings.assign(assignment, error)) {
      return std::nullopt;
    }
  }
  return settings;
}

bool runtime_changeable(std::string_view key) {
  return is_device_setting(key) || key == "serial.fail_opens";
}

std::unique_ptr<Node> Node::build(const Settings& settings, const RunOptions& options) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Node> node(new Node());
  node->seed_ = options.seed;
  node->settings_.emplace(settings);
  node->board_ = std::make_unique<Board>(settings);
  Board& board = *node->board_;
  board.pacer().configure(options.speed);
  if (options.trace_out != nullptr) {
    board.trace().attach(options.trace_out,
                         options.trace_out_is_file ? TraceWriter::kFileSettle : 0);
  }
  if (options.duration) {
    board.end_at(*options.duration);
  }

  node->gpio_ = std::make_unique<GpioPort>(board, ready_pins());
  node->i2c_ = std::make_unique<I2cController>(board);
  if (options.serial_port) {
    node->uart_ = std::make_unique<Uart>(board);
  }
  node->kernel_ = std::make_unique<kernel::Kernel>(
      board, static_cast<std::size_t>(settings.get_int("kernel.heap_bytes")));
  node->kernel_->set_fast_forward(fast_forward_mode(settings.get("kernel.fast_forward")));
  // The kernel's task memory covers the sketch's section only; the launcher's globals are added
  // just by `capture_firmware_image`.
  watch_sketch_memory(node->kernel_->task_memory());

  if (options.devices) {
    // The callback keeps a plain pointer to the port. That holds because `gpio_` is declared
    // before `devices_` and so is destroyed after it.
    GpioPort* port = node->gpio_.get();
    node->devices_ = build_node_devices(settings, board.timeline(), options.seed,
                                        [port](int pin) -> LineDriver { return port->line(pin); });
    for (const auto& [address, device] : node->devices_.by_address) {
      node->i2c_->attach(address, device.get());
    }
  }

  // The runtime borrows these parts and owns none. Its `uart` is null when the node has no serial
  // port.
  platform::Runtime& runtime = node->runtime_;
  runtime.board = &board;
  runtime.kernel = node->kernel_.get();
  runtime.gpio = node->gpio_.get();
  runtime.i2c = node->i2c_.get();
  runtime.uart = node->uart_.get();
  return node;
}

Node::~Node() = default;

bool Node::change_setting(std::string_view key, std::string_view value, std::string* error) {
  const std::optional<SettingValue> parsed = settings_registry().parse(key, value, error);
  // A value that fails to parse stops here with the parser's message; the other overload then
  // checks whether the key may change during a run.
  return parsed && change_setting(key, *parsed, error);
}

bool Node::change_setting(std::string_view key, const SettingValue& value, std::string* error) {
  if (!runtime_changeable(key)) {
    *error = "setting " + std::string(key) +
             " cannot change during a run (device faults and inputs and serial.fail_opens can)";
    return false;
  }
  if (key == "serial.fail_opens") {
    if (!uart_) {
      *error = "setting serial.fail_opens: the node was built without a serial port";
      return false;
    }
    // The registry has validated the text already, so a failure to read it as an integer is a
    // broken invariant and not a user's mistake.
    const auto opens = parse_integer(value.text);
    TAVREL_CHECK(opens.has_value(), "an accepted serial.fail_opens is an integer");
    uart_->fail_next_opens(*opens);
  } else if (!change_device_setting(devices_, key, value, seed_, error)) {
    return false;
  }
  // Published only once the change has taken effect. Key and value are views of the caller's
  // strings, so an observer that keeps them must copy them.
  setting_changes_.publish(SettingChange{board_->now(), key, value.text});
  return true;
}

RunEnd Node::run_firmware(int (*entry)()) {
  TAVREL_CHECK(!ended_, "a node runs once");
  // Read before `start_run`, which sets the flag. After a pause it is false, and `entry` is then
  // ignored.
  const bool starting = !started_;
  start_run();
  const bool paused =
      starting ? platform::run_firmware(runtime_, entry) : platform::continue_firmware(runtime_);
  TAVREL_CHECK(!paused, "a run pauses only where its owner asked");
  finish_outputs();
  return board_->end_reason();
}

bool Node::run_firmware_until(int (*entry)(), Picoseconds until) {
  TAVREL_CHECK(!ended_, "a node runs once");
  kernel::Kernel* kernel = kernel_.get();
  // A time already past is moved up to now: with the board at 8 ms, `until` = 5 ms requests the
  // pause at 8 ms. The event must be queued before the firmware goes on, since nothing here runs
  // again until it returns.
  board_->timeline().at(std::max(until, board_->now()), [kernel] { kernel->request_pause(); });
  const bool starting = !started_;
  start_run();
  const bool paused =
      starting ? platform::run_firmware(runtime_, entry) : platform::continue_firmware(runtime_);
  // A paused run keeps its outputs open, because the UART's current line may still grow when the
  // run continues.
  if (!paused) {
    finish_outputs();
  }
  return paused;
}

RunEnd Node::run_kernel() {
  start_run();
  {
    // The runtime is current only while the kernel runs; the scope closes before the outputs are
    // finished.
    const platform::CurrentRuntime scope(runtime_);
    kernel_->run();
  }
  finish_outputs();
  return board_->end_reason();
}

void Node::start_run() {
  // Continuing after a pause comes through here again and must not repeat the sealing.
  if (started_) {
    return;
  }
  started_ = true;
  gpio_->level_changes().seal();
  i2c_->transfers().seal();
  if (uart_) {
    uart_->queued().seal();
    uart_->sent().seal();
  }
  for (const auto& [name, part] : devices_.parts) {
    // `parts` holds every kind of device; the lookup gives null for those that are not converters.
    if (devices::Converter* converter = devices_.converter(name)) {
      converter->conversions().seal();
    }
  }
  setting_changes_.seal();
}

void Node::finish_outputs() {
  ended_ = true;
  // Only a run that used up its duration lets the pacer catch up with the board's final time.
  if (board_->end_reason() == RunEnd::duration) {
    board_->pacer().catch_up(board_->now());
  }
  if (uart_) {
    uart_->finish();
  }
  // Flushed last, so that anything the steps above add to the trace is written out too.
  board_->trace().flush();
}

} // namespace tavrel::node
