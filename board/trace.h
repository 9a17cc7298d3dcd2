// The trace: one JSON object per line, shared by every event kind (kernel, bus, pins, serial,
// host), in virtual-time order.
//
// Contract:
// - Each line is {"t_ps": <integer virtual time>, "ev": "<kind>", ...fields in the order given}.
// - Lines come out ordered by t_ps, lines of equal t_ps in the order `write` was called. Most
//   events are written at their own time, as it happens. An event stamped earlier than events
//   written meanwhile (an I2C transfer's, stamped with its start and written at its end) is
//   announced with `hold(stamp)` when it begins: from then on, lines stamped after the earliest
//   hold are kept back, and they come out, merged with the late event, once its writer calls
//   `release(stamp)`. The wait is bounded by the longest hold (for the bus, its time-out).
// - One writer stamps an event earlier without a hold: the UART's end-of-run remainder of an
//   unterminated line, stamped when its last byte left the wire, at most one byte time (1.04 ms at
//   9600 baud) before the run's end while the wire is busy. A stream attached as a file therefore
//   also keeps back the last kFileSettle of lines (behind the latest stamp written) until flush().
//   A test's stream gets every line as soon as no hold precedes it. A line stamped before one that
//   has already come out is written where it arrives.
// - `flush()` writes every line kept back, holds or not, and flushes the stream: the run's end
//   calls it (the stream's owner, before the stream goes).
// - The simulator calls it from its own thread only. When no stream is attached, `enabled()` is
//   false, callers skip building the fields, and holds cost nothing.
#pragma once

#include "board/time.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

namespace tavrel {

class TraceWriter {
public:
  using Fields = nlohmann::ordered_json;
  static constexpr Picoseconds kFileSettle = 2 * kMillisecond;

  TraceWriter() = default;
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // Writes into a caller-owned stream, which must outlive the writer or a later attach. A stream
  // that stands for a file (the tool's) keeps back `settle` (kFileSettle); a test's stream gets
  // every line at once (0).
  void attach(std::ostream* out, Picoseconds settle = 0) {
    out_ = out;
    settle_ = settle;
  }

  bool enabled() const { return out_ != nullptr; }
  void write(Picoseconds t, std::string_view ev, const Fields& fields = Fields::object());
  // An event stamped `stamp` will be written later than events after it; each hold is released
  // once, by the same stamp, after its event is written.
  void hold(Picoseconds stamp);
  void release(Picoseconds stamp);
  void flush();

private:
  struct Line {
    Picoseconds t;
    std::string text;
  };
  // Writes the kept-back lines that no hold can still precede.
  void write_ready();
  void emit(const std::string& text);

  std::ostream* out_ = nullptr;
  Picoseconds settle_ = 0;
  Picoseconds latest_ = 0; // the latest stamp written
  std::multiset<Picoseconds> holds_;
  std::deque<Line> kept_; // sorted by t, then by write order
};

} // namespace tavrel
