// TwoWire on the board's I2C controller: per-task buffers in Task::env, a FIFO bus lock, blocking
// transfers.
//
// Invariants:
// - Per-run state (locks, buffers) lives in the current run's Runtime (platform/core/wire_state.h),
//   so a new run starts with a closed bus, free locks and no buffers, while the global Wire objects
//   stay trivially constructed.
// - No owning object lives on a task's stack across a block: a run may end with the task suspended
//   there, and its stack is then freed without unwinding.
// - A task blocks only in a loop on the condition it waits for, so a wake for any other reason
//   cannot let it through early.
// - The overloads that forward (int arguments, no sendStop) are both builds' own:
//   platform/portable/wire_overloads.cpp.
#include <Wire.h>

#include "board/i2c_controller.h"
#include "platform/core/wire_state.h"
#include "platform/runtime.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

TwoWire Wire(0);
TwoWire Wire1(1);

namespace {

using tavrel::I2cController;
using tavrel::kernel::Kernel;
using tavrel::kernel::Task;

using tavrel::platform::WireState;
using TaskBuffers = tavrel::platform::WireTaskBuffers;
using TaskSlot = tavrel::platform::WireTaskSlot;
using BusState = tavrel::platform::WireBusLock;

constexpr std::size_t kBufferBytes = tavrel::platform::kWireBufferBytes;
// What a task's context costs in the kernel heap: both buffers and 16 bytes of bookkeeping.
constexpr std::size_t kContextHeapBytes = 2 * kBufferBytes + 16;

// The per-call view of the platform: charges the call and finds the caller.
struct Call {
  explicit Call(std::uint8_t module)
      : runtime(tavrel::platform::current()), kernel(*runtime.kernel), run(*runtime.wire),
        bus(run.bus[module]), module(module), task(kernel.current()) {
    runtime.board->charge_call();
    // A task that polls the bus (available(), read()) may never give way: once the run is ending
    // it is left here, as at every point where a task spends time without giving way.
    if (task != nullptr) {
      kernel.check_end();
    }
  }

  I2cController* controller() const {
    // Only the first bus has a controller on this board model.
    return module == 0 ? runtime.i2c : nullptr;
  }
  bool bus_open() const { return controller() != nullptr && controller()->is_open(); }

  TaskBuffers* existing_buffers() const {
    if (task == nullptr || task->env == nullptr) {
      return nullptr;
    }
    return static_cast<TaskSlot*>(task->env)->bus[module];
  }

  // The caller's buffers, created on its first use of this bus; halts when the heap is full.
  TaskBuffers* buffers() {
    if (task == nullptr) {
      return nullptr;
    }
    if (task->env == nullptr) {
      task->env = &run.slots.emplace_back();
    }
    TaskSlot& slot = *static_cast<TaskSlot*>(task->env);
    if (slot.bus[module] == nullptr) {
      if (!kernel.allocate(kContextHeapBytes)) {
        halt_for_heap();
      }
      slot.bus[module] = &run.buffers.emplace_back();
    }
    return slot.bus[module];
  }

  // The halt leaves this task's stack for good, so the message is built and handed to the board
  // in a scope of its own and halt() gets the board's copy: nothing owning stays on the stack.
  [[noreturn]] void halt_for_heap() {
    {
      const std::string why = "no heap memory for the I2C context of task '" + task->name +
                              "' (needs " + std::to_string(kContextHeapBytes) + " bytes, " +
                              std::to_string(kernel.heap_size() - kernel.heap_used()) + " of " +
                              std::to_string(kernel.heap_size()) + " free)";
      runtime.board->request_end(tavrel::RunEnd::halted, why);
    }
    tavrel::platform::halt(runtime.board->end_detail());
  }

  void acquire_lock() {
    if (bus.owner == task) {
      return;
    }
    if (bus.owner == nullptr) {
      bus.owner = task;
      return;
    }
    bus.waiters.push_back(task);
    while (bus.owner != task) {
      kernel.block("bus_lock");
    }
  }

  void release_lock() {
    if (bus.owner != task) {
      return;
    }
    if (bus.waiters.empty()) {
      bus.owner = nullptr;
      return;
    }
    bus.owner = bus.waiters.front();
    bus.waiters.pop_front();
    kernel.wake(bus.owner);
  }

  // Runs one transfer with the lock held; blocks the task until it ends. A read's bytes land in
  // the receive buffer only when it succeeds.
  bool transfer(TaskBuffers& buffers, bool is_read, std::uint8_t address, std::size_t count) {
    buffers.transfer_done = false;
    buffers.transfer_ok = false;
    Task* waiter = task;
    TaskBuffers* into = &buffers;
    // Two pointers: small enough for the completion to be held without an allocation.
    auto done = [waiter, into](bool ok, std::span<const std::uint8_t> received) {
      if (ok && !received.empty()) {
        std::copy_n(received.begin(), std::min(received.size(), kBufferBytes), into->rx);
      }
      into->transfer_ok = ok;
      into->transfer_done = true;
      waiter->kernel->wake(waiter);
    };
    I2cController* bus_controller = controller();
    if (bus_controller == nullptr) {
      return false;
    }
    const bool started =
        is_read ? bus_controller->start_read(address, count, task->name, std::move(done))
                : bus_controller->start_write(
                      address, std::span<const std::uint8_t>(buffers.tx, buffers.tx_count),
                      task->name, std::move(done));
    if (!started) {
      return false;
    }
    while (!buffers.transfer_done) {
      kernel.block("i2c_transfer");
    }
    return buffers.transfer_ok;
  }

  tavrel::platform::Runtime& runtime;
  Kernel& kernel;
  WireState& run;
  BusState& bus;
  std::uint8_t module;
  Task* task;
};

} // namespace

void TwoWire::begin() {
  Call call(module_);
  call.buffers();
  if (call.bus_open() || call.controller() == nullptr) {
    return;
  }
  call.controller()->open(I2cController::kFastModeHz);
}

void TwoWire::beginTransmission(uint8_t address) {
  Call call(module_);
  TaskBuffers* buffers = call.buffers();
  if (buffers == nullptr) {
    return;
  }
  call.acquire_lock();
  buffers->tx_address = address;
  buffers->tx_count = 0;
  buffers->transmitting = true;
}

uint8_t TwoWire::endTransmission(bool /*sendStop*/) {
  Call call(module_);
  TaskBuffers* buffers = call.existing_buffers();
  if (buffers == nullptr || !buffers->transmitting || call.bus.owner != call.task) {
    return 4;
  }
  const bool ok = call.transfer(*buffers, false, buffers->tx_address, buffers->tx_count);
  buffers->transmitting = false;
  buffers->tx_count = 0;
  call.release_lock();
  return ok ? 0 : 4;
}

uint8_t TwoWire::requestFrom(uint8_t address, uint8_t quantity) {
  return requestFrom(static_cast<int>(address), static_cast<int>(quantity));
}

uint8_t TwoWire::requestFrom(int address, int quantity) {
  Call call(module_);
  TaskBuffers* buffers = call.buffers();
  if (buffers == nullptr || quantity <= 0) {
    return 0;
  }
  const std::size_t count = std::min(static_cast<std::size_t>(quantity), kBufferBytes);
  call.acquire_lock();
  // A transaction the holder began and did not end is abandoned: the read takes its place.
  buffers->transmitting = false;
  const bool ok = call.transfer(*buffers, true, static_cast<std::uint8_t>(address), count);
  call.release_lock();
  // After a transfer on an open bus the driver reports the requested count, also when the device
  // did not answer (the buffer then still holds the task's previous bytes). A bus that never
  // opened transferred nothing, and says so: nothing is available.
  buffers->rx_count = call.bus_open() ? count : 0;
  buffers->rx_next = 0;
  return ok ? static_cast<uint8_t>(count) : 0;
}

size_t TwoWire::write(uint8_t value) {
  return write(&value, 1);
}

size_t TwoWire::write(const uint8_t* data, size_t size) {
  Call call(module_);
  TaskBuffers* buffers = call.existing_buffers();
  if (buffers == nullptr || !buffers->transmitting || data == nullptr) {
    return 0;
  }
  const std::size_t queued = std::min(size, kBufferBytes - buffers->tx_count);
  std::memcpy(buffers->tx + buffers->tx_count, data, queued);
  buffers->tx_count += queued;
  return queued;
}

int TwoWire::available() {
  Call call(module_);
  const TaskBuffers* buffers = call.existing_buffers();
  return buffers == nullptr ? 0 : static_cast<int>(buffers->rx_count - buffers->rx_next);
}

int TwoWire::read() {
  Call call(module_);
  TaskBuffers* buffers = call.existing_buffers();
  if (buffers == nullptr || buffers->rx_next >= buffers->rx_count) {
    return -1;
  }
  return buffers->rx[buffers->rx_next++];
}

int TwoWire::peek() {
  Call call(module_);
  const TaskBuffers* buffers = call.existing_buffers();
  if (buffers == nullptr || buffers->rx_next >= buffers->rx_count) {
    return -1;
  }
  return buffers->rx[buffers->rx_next];
}
