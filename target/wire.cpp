// TwoWire on the target's model bus: per-task buffers from the kernel heap, a FIFO bus lock, and
// transfers that block the calling task for their bus time at 400 kHz.
//
// Invariants:
// - The lock has one holder; tasks that find it held wait in a kernel wait list and get it in the
//   order they asked, handed over by the releasing task (the holder is set before the waiter runs).
// - A transfer runs the model at its start, then blocks the task until the dual timer's alarm marks
//   the end of its bus time: start + 9 bits per byte (address included) + stop, 2.5 µs a bit. Only
//   the lock holder transfers, so one alarm slot is enough.
// - A task's buffers (32 + 32 bytes and 16 of bookkeeping: 80 bytes) are taken from the heap at its
//   first begin(), beginTransmission() or requestFrom(); with no heap left the processor halts.
// - The models never stall the bus, so the controller's time-out never fires here.
// - The overloads that forward (int arguments, no sendStop) are both builds' own:
//   platform/portable/wire_overloads.cpp.
#include "Wire.h"

#include "bus_trace.h"
#include "clock.h"
#include "kernel.h"
#include "machine.h"
#include "models.h"
#include "run_end.h"

TwoWire Wire(0);
TwoWire Wire1(1);

namespace {

using target::kernel::Task;

struct TaskBuffers {
  uint8_t transmit[BUFFER_LENGTH];
  uint8_t receive[BUFFER_LENGTH];
  uint8_t transmit_count;
  uint8_t receive_count;
  uint8_t receive_next;
  uint8_t address;
  bool in_transaction;
  uint8_t reserved[11];
};
static_assert(sizeof(TaskBuffers) == 80, "a task's bus context is paid as 80 heap bytes");

bool g_open = false;
Task* g_holder = nullptr;
target::kernel::WaitList g_lock_waiters;
target::kernel::WaitList g_transfer_waiter;

uint32_t bus_cycles(size_t bytes) {
  // 2.5 µs a bit is 62.5 cycles: count in half cycles.
  const uint32_t bits = static_cast<uint32_t>(2 + 9 * (bytes + 1));
  return bits * 125 / 2;
}

TaskBuffers* buffers_of_current() {
  Task* task = target::kernel::current();
  if (task == nullptr) {
    return nullptr;
  }
  if (task->env == nullptr) {
    void* block = target::kernel::allocate(sizeof(TaskBuffers));
    if (block == nullptr) {
      target::halt_no_heap("the I2C context of task", task->name);
    }
    TaskBuffers* buffers = static_cast<TaskBuffers*>(block);
    *buffers = TaskBuffers{};
    task->env = buffers;
  }
  return static_cast<TaskBuffers*>(task->env);
}

void acquire() {
  Task* self = target::kernel::current();
  const uint32_t primask = target::mask_interrupts();
  if (g_holder == nullptr) {
    g_holder = self;
  } else {
    // Queued before interrupts come back, so no release can miss this task; the switch happens
    // when they do, and release() makes this task the holder before waking it.
    target::kernel::block(g_lock_waiters);
  }
  target::restore_interrupts(primask);
}

void release() {
  const uint32_t primask = target::mask_interrupts();
  Task* next = g_lock_waiters.head;
  g_holder = next;
  if (next != nullptr) {
    target::kernel::wake_first(g_lock_waiters);
  }
  target::restore_interrupts(primask);
}

void transfer_done() {
  target::kernel::wake_first(g_transfer_waiter);
}

// Blocks the calling task for the bus time of `bytes` bytes after the address.
void spend_bus_time(size_t bytes) {
  const uint32_t primask = target::mask_interrupts();
  target::clock::set_alarm(target::clock::kBusAlarm, bus_cycles(bytes), &transfer_done);
  target::kernel::block(g_transfer_waiter);
  target::restore_interrupts(primask);
}

} // namespace

void TwoWire::begin() {
  if (module_ == 0 && !g_open) {
    g_open = true;
  }
  buffers_of_current();
}

void TwoWire::beginTransmission(uint8_t address) {
  TaskBuffers* buffers = buffers_of_current();
  if (buffers == nullptr || module_ != 0) {
    return;
  }
  if (g_holder != target::kernel::current()) {
    acquire();
  }
  buffers->address = address;
  buffers->transmit_count = 0;
  buffers->in_transaction = true;
}

uint8_t TwoWire::endTransmission(bool) {
  TaskBuffers* buffers = buffers_of_current();
  if (buffers == nullptr || module_ != 0 || !buffers->in_transaction) {
    return 4;
  }
  buffers->in_transaction = false;
  bool ok = false;
  if (g_open) {
    ok = target::models::bus_write(buffers->address, buffers->transmit, buffers->transmit_count);
    target::bus_trace::record(target::kernel::current()->name, buffers->address, true, ok,
                              buffers->transmit, buffers->transmit_count);
    spend_bus_time(buffers->transmit_count);
  }
  release();
  return ok ? 0 : 4;
}

uint8_t TwoWire::requestFrom(uint8_t address, uint8_t quantity) {
  TaskBuffers* buffers = buffers_of_current();
  if (buffers == nullptr || module_ != 0) {
    return 0;
  }
  if (quantity > BUFFER_LENGTH) {
    quantity = BUFFER_LENGTH;
  }
  if (quantity == 0) {
    return 0;
  }
  if (!g_open) {
    return 0; // nothing was ever received: available() stays 0
  }
  acquire();
  uint8_t received[BUFFER_LENGTH];
  const bool ok = target::models::bus_read(address, received, quantity);
  target::bus_trace::record(target::kernel::current()->name, address, false, ok, received,
                            quantity);
  spend_bus_time(quantity);
  if (ok) {
    for (uint8_t i = 0; i < quantity; ++i) {
      buffers->receive[i] = received[i];
    }
  }
  // Either way: on failure the buffer still holds this task's previous read.
  buffers->receive_count = quantity;
  buffers->receive_next = 0;
  release();
  return ok ? quantity : 0;
}

uint8_t TwoWire::requestFrom(int address, int quantity) {
  return requestFrom(static_cast<uint8_t>(address), static_cast<uint8_t>(quantity));
}

size_t TwoWire::write(uint8_t value) {
  TaskBuffers* buffers = buffers_of_current();
  if (buffers == nullptr || !buffers->in_transaction || buffers->transmit_count == BUFFER_LENGTH) {
    return 0;
  }
  buffers->transmit[buffers->transmit_count++] = value;
  return 1;
}

size_t TwoWire::write(const uint8_t* data, size_t size) {
  size_t queued = 0;
  for (size_t i = 0; i < size; ++i) {
    queued += write(data[i]);
  }
  return queued;
}

int TwoWire::available() {
  TaskBuffers* buffers = buffers_of_current();
  if (buffers == nullptr) {
    return 0;
  }
  return buffers->receive_count - buffers->receive_next;
}

int TwoWire::read() {
  TaskBuffers* buffers = buffers_of_current();
  if (buffers == nullptr || buffers->receive_next >= buffers->receive_count) {
    return -1;
  }
  return buffers->receive[buffers->receive_next++];
}

int TwoWire::peek() {
  TaskBuffers* buffers = buffers_of_current();
  if (buffers == nullptr || buffers->receive_next >= buffers->receive_count) {
    return -1;
  }
  return buffers->receive[buffers->receive_next];
}
