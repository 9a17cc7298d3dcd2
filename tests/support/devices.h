// Helpers for the tests of I2C device models (the models' own, the node's device assembly, the
// observers on a converter): bus transactions as byte lists, and a recorder of a driven line's
// edges with their virtual times.
//
// Contract: header-only, test code only. Helpers never advance the timeline themselves; each test
// says when every transaction happens.
#pragma once

#include "board/i2c_device.h"
#include "board/timeline.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

namespace tavrel::devices::testing {

using Bytes = std::vector<std::uint8_t>;

inline BusResponse write_bytes(I2cDevice& device, Bytes bytes) {
  return device.write(bytes);
}

struct ReadResult {
  BusResponse response;
  Bytes bytes;
};

// Reads `count` bytes into a buffer pre-filled with 0xEE, so that a model leaving bytes unwritten
// shows up.
inline ReadResult read_bytes(I2cDevice& device, std::size_t count) {
  Bytes bytes(count, 0xEE);
  const BusResponse response = device.read(bytes);
  return {response, bytes};
}

// Selects `reg` and reads it as one word, high byte first.
inline std::uint16_t read_register(I2cDevice& device, std::uint8_t reg) {
  if (device.write(Bytes{reg}) != BusResponse::ack) {
    return 0xDEAD;
  }
  const ReadResult result = read_bytes(device, 2);
  if (result.response != BusResponse::ack) {
    return 0xDEAD;
  }
  return static_cast<std::uint16_t>(result.bytes[0] << 8 | result.bytes[1]);
}

inline BusResponse write_register(I2cDevice& device, std::uint8_t reg, std::uint16_t value) {
  return device.write(
      Bytes{reg, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)});
}

struct Edge {
  Picoseconds time;
  bool high;
  bool operator==(const Edge&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Edge& edge) {
  return out << (edge.high ? "rise@" : "fall@") << edge.time << "ps";
}

// Records every level a driver is given, stamped with the timeline's now().
class EdgeLog {
public:
  explicit EdgeLog(const Timeline& timeline) : timeline_(&timeline) {}

  std::function<void(bool)> driver() {
    return [this](bool high) { edges_.push_back(Edge{timeline_->now(), high}); };
  }
  const std::vector<Edge>& edges() const { return edges_; }

private:
  const Timeline* timeline_;
  std::vector<Edge> edges_;
};

// The edges a conversion-ready line shows for conversions ending at first + k·period, k = 0..n−1.
inline std::vector<Edge> ready_pulses(Picoseconds first, Picoseconds period, int count,
                                      Picoseconds width) {
  std::vector<Edge> edges;
  for (int k = 0; k < count; ++k) {
    edges.push_back(Edge{first + k * period, false});
    edges.push_back(Edge{first + k * period + width, true});
  }
  return edges;
}

} // namespace tavrel::devices::testing
