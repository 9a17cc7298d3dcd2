// The bus face of an off-chip I2C part, as the board's I2C controller sees it. The interface
// belongs to the bus: the controller calls it, the parts (devices/) implement it.
//
// Contract:
// - The controller calls `write` or `read` once per transaction addressed to the device, when the
//   transaction's stop has gone out (the timeline's now() is the end of the transfer). `write` gets
//   the data bytes that followed the address byte (possibly none); `read` fills all of `out`.
// - `Response::nack`: the device did not acknowledge; the controller fails the transaction and,
//   for a read, leaves the task's receive buffer as it was. `Response::stuck`: the transfer never
//   completes; the controller ends it at its time-out and fails it. A device never blocks.
// - Models read only the virtual clock, never the host's.
#pragma once

#include <cstdint>
#include <span>

namespace tavrel {

enum class BusResponse { ack, nack, stuck };

class I2cDevice {
public:
  virtual ~I2cDevice() = default;
  virtual BusResponse write(std::span<const std::uint8_t> bytes) = 0;
  virtual BusResponse read(std::span<std::uint8_t> out) = 0;
};

} // namespace tavrel

// The parts on the bus name the interface as their own.
namespace tavrel::devices {
using tavrel::BusResponse;
using tavrel::I2cDevice;
} // namespace tavrel::devices
