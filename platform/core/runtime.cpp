#include "platform/runtime.h"

#include "board/check.h"
#include "platform/core/wire_state.h"

#include <cstdio>
#include <cstdlib>

namespace tavrel::platform {

// The one process-wide slot: the runtime of the run going on, set by CurrentRuntime scopes.
Runtime* detail::g_current = nullptr;

void detail::no_current_run() {
  std::fputs("tavrel: internal error: a platform call came outside any run\n", stderr);
  std::abort();
}

struct FirmwareRun {
  struct Boot {
    Runtime* runtime;
    int (*entry)();
    kernel::ExecutionContext* context = nullptr;
  };
  FirmwareRun(Runtime& runtime, int (*entry)());
  Boot boot;
  kernel::ExecutionContext context;
};

namespace {

void boot_body(void* argument) {
  FirmwareRun::Boot& boot = *static_cast<FirmwareRun::Boot*>(argument);
  boot.entry();
  // The board's main never returns; ours returns once the scheduler has stopped.
  boot.context->suspend();
  std::fputs("tavrel: internal error: a finished firmware main was resumed\n", stderr);
  std::abort();
}

} // namespace

FirmwareRun::FirmwareRun(Runtime& runtime, int (*entry)())
    : boot{&runtime, entry}, context(&boot_body, &boot) {
  boot.context = &context;
}

Runtime::Runtime() : wire(std::make_unique<WireState>()) {}
Runtime::~Runtime() = default;

CurrentRuntime::CurrentRuntime(Runtime& runtime) : previous_(detail::g_current) {
  detail::g_current = &runtime;
}

CurrentRuntime::CurrentRuntime(CurrentRuntime&& other) noexcept : previous_(other.previous_) {
  other.active_ = false;
}

CurrentRuntime::~CurrentRuntime() {
  if (active_) {
    detail::g_current = previous_;
  }
}

namespace {

// Resumes main's context until the run ends or pauses; keeps it while paused.
bool resume_firmware(Runtime& runtime) {
  const CurrentRuntime scope(runtime);
  kernel::ExecutionContext& context = runtime.firmware->context;
  runtime.boot = &context;
  // A pause stops the scheduler on main's context: its hook hands back to whoever resumed it.
  runtime.kernel->set_pause_hook([&context] { context.suspend(); });
  context.resume();
  runtime.boot = nullptr;
  const bool paused = runtime.kernel->pause_requested() && !runtime.board->ending();
  if (!paused) {
    runtime.kernel->set_pause_hook(nullptr);
    runtime.firmware.reset();
  }
  return paused;
}

} // namespace

bool run_firmware(Runtime& runtime, int (*entry)()) {
  TAVREL_CHECK(runtime.firmware == nullptr, "a runtime's firmware starts once");
  runtime.firmware = std::make_unique<FirmwareRun>(runtime, entry);
  return resume_firmware(runtime);
}

bool continue_firmware(Runtime& runtime) {
  TAVREL_CHECK(runtime.firmware != nullptr, "only a paused firmware run goes on");
  return resume_firmware(runtime);
}

void halt(const std::string& why) {
  Runtime& runtime = current();
  runtime.board->request_end(RunEnd::halted, why);
  // In a task (a driver's allocation): leave the task for good. The scheduler sees the end and
  // returns from its run, off the task's stack, which is freed without unwinding.
  if (runtime.kernel != nullptr && runtime.kernel->current() != nullptr) {
    runtime.kernel->check_end();
  }
  // In the firmware's main, before the scheduler: leave main for good.
  if (runtime.boot != nullptr) {
    runtime.boot->suspend();
  }
  std::fprintf(stderr, "tavrel: processor halted outside any run: %s\n", why.c_str());
  std::abort();
}

void register_kernel_settings(SettingsRegistry& registry) {
  registry.add({"kernel.heap_bytes", std::to_string(kernel::Kernel::kDefaultHeapBytes),
                "bytes in the kernel's default heap (task records, stacks, driver contexts)",
                integer_in_range(0, 1 << 30)});
  registry.add({"kernel.fast_forward", "on",
                "skip rounds in which every ready task only polls, and make ticks events only "
                "where they matter (on/off; the run is the same either way, only faster with on; "
                "verify: on, and a change of the firmware's memory that nothing announced during "
                "a skip ends the run with exit status 3)",
                one_of({"on", "off", "verify"})});
}

} // namespace tavrel::platform
