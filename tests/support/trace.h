// The one reader of the node's trace for unit and system tests: JSON lines, one event a line, each
// with `t_ps` and `ev` (docs/trace.md, "Trace events"), read from a string the fixture kept in
// memory or from the file tavrel-sim wrote, and offered raw or as the typed events tests compare.
//
// Contract:
// - Header-only, test code only; needs nothing of the simulator but board/time.h.
// - `Trace::parse` keeps every line and its event in file order; a line that is not JSON throws
//   (nlohmann::json::parse_error), which fails the test that read it. Lines stay as they were
//   written, so tests can compare traces byte for byte.
// - The typed views (`bus`, `serial`, `pins`) keep trace order and read the documented fields
//   only; an `i2c` event's `error` is empty when the transaction succeeded.
#pragma once

#include "board/time.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::testing {

using Bytes = std::vector<std::uint8_t>;

// One `i2c` event: a transaction, stamped with its start and carrying its end.
struct BusEvent {
  Picoseconds start;
  Picoseconds end;
  int addr;
  std::string op; // "write" or "read"
  Bytes bytes;    // sent, or received (empty when a read failed)
  bool ok;
  std::string task;
  std::string error; // "nack", "timeout" or "closed" on failure
};

// One `serial` event: a line, at the time its last byte left the wire.
struct SerialLine {
  Picoseconds last; // t_ps
  Picoseconds first;
  std::string text;
};

// One `pin` event: the level of a board pin changed.
struct PinEvent {
  Picoseconds at;
  int pin;
  int level;
};

class Trace {
public:
  static Trace parse(std::string_view text) {
    Trace trace;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
      trace.events_.push_back(nlohmann::json::parse(line));
      trace.lines_.push_back(std::move(line));
    }
    return trace;
  }

  // The trace file tavrel-sim wrote; an empty trace when there is none.
  static Trace read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return parse(content.str());
  }

  const std::vector<nlohmann::json>& events() const { return events_; }
  // The lines as written, one per event, in the same order.
  const std::vector<std::string>& lines() const { return lines_; }

  // The events of one kind (`ev`).
  std::vector<nlohmann::json> of(std::string_view ev) const {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& event : events_) {
      if (event.value("ev", "") == ev) {
        found.push_back(event);
      }
    }
    return found;
  }

  int count(std::string_view ev) const { return static_cast<int>(of(ev).size()); }

  std::vector<BusEvent> bus() const {
    std::vector<BusEvent> found;
    for (const nlohmann::json& e : of("i2c")) {
      found.push_back({e["t_ps"].get<Picoseconds>(), e["end_ps"].get<Picoseconds>(),
                       e["addr"].get<int>(), e["op"].get<std::string>(), e["bytes"].get<Bytes>(),
                       e["ok"].get<bool>(), e["task"].get<std::string>(),
                       e.value("error", std::string())});
    }
    return found;
  }

  // The bus events of the device at `addr`.
  std::vector<BusEvent> bus(int addr) const {
    std::vector<BusEvent> mine;
    for (BusEvent& e : bus()) {
      if (e.addr == addr) {
        mine.push_back(std::move(e));
      }
    }
    return mine;
  }

  std::vector<SerialLine> serial() const {
    std::vector<SerialLine> found;
    for (const nlohmann::json& e : of("serial")) {
      found.push_back({e["t_ps"].get<Picoseconds>(), e["first_ps"].get<Picoseconds>(),
                       e["text"].get<std::string>()});
    }
    return found;
  }

  std::vector<PinEvent> pins() const {
    std::vector<PinEvent> found;
    for (const nlohmann::json& e : of("pin")) {
      found.push_back({e["t_ps"].get<Picoseconds>(), e["pin"].get<int>(), e["level"].get<int>()});
    }
    return found;
  }

private:
  std::vector<nlohmann::json> events_;
  std::vector<std::string> lines_;
};

// The events of `events` that `op` names ("write" or "read").
inline std::vector<BusEvent> only(const std::vector<BusEvent>& events, std::string_view op) {
  std::vector<BusEvent> kept;
  for (const BusEvent& e : events) {
    if (e.op == op) {
      kept.push_back(e);
    }
  }
  return kept;
}

// Start times of a sensor's cycles: the humidity and light tasks open each cycle with the pointer
// write 0x00, which their start-up never writes.
inline std::vector<Picoseconds> cycle_starts(const std::vector<BusEvent>& events) {
  std::vector<Picoseconds> starts;
  for (const BusEvent& e : events) {
    if (e.op == "write" && e.bytes == Bytes{0x00}) {
      starts.push_back(e.start);
    }
  }
  return starts;
}

} // namespace tavrel::testing
