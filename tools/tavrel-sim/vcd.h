// The waveform: a Value Change Dump of the node's wires, SCL and SDA (the I2C bus), TX (the serial
// port's transmit line), RDY1 and RDY2 (the converters' ready lines, board pins 32 and 31), at
// their virtual times.
//
// Contract:
// - The writer is an observer: it sees the trace's events (pin levels, I2C transactions) and each
//   UART byte as it leaves the wire, and changes nothing the node does.
// - I2C transactions are drawn bit by bit at 400 kHz from their start: a start condition, the
//   address byte with its direction bit, the acknowledge bit from the addressed device, the data
//   bytes each followed by its acknowledge (a read's last byte by the master's NACK), a stop. A
//   transfer that fails with "nack" is drawn as its address NACKed and a stop; one that times out
//   as its address acknowledged and SCL held low until the time-out, then a stop. A transfer on a
//   closed bus puts nothing on the wires.
// - A UART byte is drawn 8N1 (start bit low, eight data bits LSB first, stop bit high) ending at
//   the time its stop bit ended; the line idles high.
// - Changes reach the file in time order: a transaction is known only at its end, so changes are
//   held back for `reorder_window` (the longest a transaction can take) and written when the
//   node's time has passed them. Times are written in units of the timescale (1 ns by default),
//   rounded to the nearest unit; the I2C edges fall on whole units, the UART's bit edges within
//   half a unit of their exact times.
// - Only changes inside the window [from, until) are written (a long run's VCD grows by about
//   17 MB a virtual minute, 1 GB an hour, at the default rate); each wire's level at `from` opens
//   the file.
#pragma once

#include "board/time.h"
#include "tools/tavrel-sim/outputs.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::sim {

class VcdWriter {
public:
  enum Wire : std::uint8_t { scl, sda, tx, rdy1, rdy2, kWires };

  struct Options {
    Picoseconds timescale = kNanosecond;
    Picoseconds from = 0;
    std::optional<Picoseconds> until;
    Picoseconds reorder_window = 0;
  };

  VcdWriter(OutputFile& out, Options options);

  // One trace event (a JSON line of the trace).
  void trace_event(const nlohmann::json& event);
  // A byte whose stop bit ended at `left_wire`, at `baud`.
  void uart_byte(std::uint8_t byte, Picoseconds left_wire, std::uint32_t baud);
  // Writes every held change up to `now - reorder_window`.
  void advance(Picoseconds now);
  // Writes every held change; nothing may be added after.
  void finish();

  // Parses "FROM..UNTIL" (either side may be empty: "..2s", "1s.."); nullopt and *error on failure.
  static std::optional<std::pair<Picoseconds, std::optional<Picoseconds>>>
  parse_window(const std::string& text, std::string* error);

private:
  void change(Picoseconds t, Wire wire, bool level);
  void i2c(Picoseconds start, Picoseconds end, int address, bool is_read,
           const std::vector<std::uint8_t>& bytes, const std::string& error);
  void emit_until(Picoseconds limit);
  void write_header();

  OutputFile& out_;
  Options options_;
  // Held changes by time; same-time changes keep their order.
  std::multimap<Picoseconds, std::pair<Wire, bool>> held_;
  std::array<bool, kWires> level_{true, true, true, false, false};
  bool header_written_ = false;
  std::int64_t last_written_unit_ = -1;
};

// The trace's bytes, passed on to the trace file (when there is one) and, a whole line at a time,
// to `on_line` (the waveform's reader of trace events).
class TraceTee final : public std::streambuf {
public:
  TraceTee(OutputFile* file, std::function<void(std::string_view line)> on_line)
      : file_(file), on_line_(std::move(on_line)) {}

protected:
  int_type overflow(int_type byte) override;
  std::streamsize xsputn(const char* bytes, std::streamsize count) override;
  int sync() override;

private:
  OutputFile* file_;
  std::function<void(std::string_view)> on_line_;
  std::string line_;
};

} // namespace tavrel::sim
