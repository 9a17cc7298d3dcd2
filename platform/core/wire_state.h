// The I2C core's per-run state: the bus locks and the tasks' transmit and receive buffers. Owned by
// the run's platform::Runtime, so a new run starts with free locks and no buffers.
//
// Invariants: deques, so a task's buffers never move once created (Task::env points into them);
// a lock's owner and waiters are tasks of the run's own kernel.
#pragma once

#include <Wire.h>

#include "platform/kernel/kernel.h"

#include <cstddef>
#include <cstdint>
#include <deque>

namespace tavrel::platform {

inline constexpr std::size_t kWireModules = 2;
inline constexpr std::size_t kWireBufferBytes = BUFFER_LENGTH;

struct WireTaskBuffers {
  std::uint8_t tx[kWireBufferBytes] = {};
  std::size_t tx_count = 0;
  std::uint8_t tx_address = 0;
  bool transmitting = false;
  std::uint8_t rx[kWireBufferBytes] = {};
  std::size_t rx_count = 0;
  std::size_t rx_next = 0;
  // Filled in by the completion interrupt.
  bool transfer_done = false;
  bool transfer_ok = false;
};

// What Task::env points at: the task's buffers on each bus, created on first use.
struct WireTaskSlot {
  WireTaskBuffers* bus[kWireModules] = {};
};

struct WireBusLock {
  kernel::Task* owner = nullptr;
  std::deque<kernel::Task*> waiters;
};

struct WireState {
  WireBusLock bus[kWireModules];
  std::deque<WireTaskSlot> slots;
  std::deque<WireTaskBuffers> buffers;
};

} // namespace tavrel::platform
