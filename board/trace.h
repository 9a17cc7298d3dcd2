// The trace: one JSON object per line, shared by every event kind (kernel, bus, pins, serial,
// host).
//
// Contract:
// - Each line is {"t_ps": <integer virtual time>, "ev": "<kind>", ...fields in the order given}.
// - Lines appear in the order `write` is called; the simulator calls it from its own thread only,
//   in virtual-time order except where an event's fields name their own start time.
// - When no file is open, `enabled()` is false and callers skip building the fields.
#pragma once

#include "board/time.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>
#include <string_view>

namespace tavrel {

class TraceWriter {
public:
  using Fields = nlohmann::ordered_json;

  TraceWriter() = default;
  // Opens `path` for writing; returns false and sets *error on failure.
  bool open(const std::string& path, std::string* error);
  // Writes into a caller-owned stream (tests).
  void attach(std::ostream* out) { out_ = out; }

  bool enabled() const { return out_ != nullptr; }
  void write(Picoseconds t, std::string_view ev, const Fields& fields = Fields::object());
  void flush();

private:
  std::unique_ptr<std::ofstream> file_;
  std::ostream* out_ = nullptr;
};

} // namespace tavrel
