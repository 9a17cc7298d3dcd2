// The waveform: a Value Change Dump of the node's wires, SCL and SDA (the I2C bus), TX (the serial
// port's transmit line), RDY1 and RDY2 (the converters' ready lines, board pins 32 and 31), at
// their virtual times.
//
// Contract:
// - The writer is a subscriber: `attach` subscribes it to the GPIO port's level changes (the ready
//   lines) and the I2C controller's transfers, `attach_serial` to each UART byte as it leaves the
//   wire; it changes nothing the node does and needs no trace.
// - I2C transactions are drawn bit by bit at 400 kHz from their start: a start condition, the
//   address byte with its direction bit, the acknowledge bit from the addressed device, the data
//   bytes each followed by its acknowledge (a read's last byte by the master's NACK), a stop. A
//   transfer that fails with "nack" is drawn as its address NACKed and a stop; one that times out
//   as its address acknowledged and SCL held low until the time-out, then a stop. A transfer on a
//   closed bus puts nothing on the wires.
// - A UART byte is drawn 8N1 (start bit low, eight data bits LSB first, stop bit high) ending at
//   the time its stop bit ended; the line idles high.
// - Changes reach the file in time order: a transaction is known only at its end, so changes are
//   held back for kReorderWindow and written when the node's time has passed them. The window is
//   fixed, whatever i2c.timeout says: a transfer that is not stuck ends within its bus time (under
//   1 ms), and a transfer still under way a window after its start is a stuck one, whose start,
//   address byte and acknowledge are drawn then (SCL then stays low); its end draws only the stop.
//   Memory therefore holds at most one window of changes. Times are written in units of the
//   timescale (kDefaultTimescale unless asked), each rounded to the nearest unit; at 100 ns or
//   finer a transfer's edges keep their exact spacing (each bit 2.5 us), the UART's bit edges are
//   within half a unit of their exact times. Changes at one instant are written in wire order.
// - Only changes inside the window [from, until) are written (a long run's VCD grows by about
//   16 MB a virtual minute, 1 GB an hour, at the default rate); each wire's level at `from` opens
//   the file.
#pragma once

#include "board/time.h"
#include "io/outputs.h"
#include "node/node.h"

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

  // 100 ns: every I2C edge of a transfer falls on a whole unit from the transfer's start (see
  // vcd.cpp), the UART's 8.68 us bits at 115200 baud are within 50 ns of exact, and sigrok, which
  // makes one sample a unit, decodes a second of waveform in well under a second.
  static constexpr Picoseconds kDefaultTimescale = 100 * kNanosecond;

  struct Options {
    Picoseconds timescale = kDefaultTimescale;
    Picoseconds from = 0;
    std::optional<Picoseconds> until;
  };
  static constexpr Picoseconds kReorderWindow = 10 * kMillisecond;

  VcdWriter(OutputFile& out, Options options);

  // Subscribes to the node's ready lines and bus and advances with its host hook; the node must
  // outlive the writer's use.
  void attach(node::Node& node);
  // Subscribes to the UART's bytes on the wire (tavrel-sim does so between the serial sink and the
  // scenario, as it orders the wire's subscribers).
  void attach_serial(Uart& uart);
  void level_changed(const GpioPort::LevelChange& change);
  void byte_sent(const Uart::WireByte& wire);
  // A ready line's new level at `at`.
  void pin(int board_pin, bool level, Picoseconds at);
  // One I2C transfer, known at its end.
  void i2c(const I2cTransfer& transfer);
  // A byte whose stop bit ended at `left_wire`, at `baud`.
  void uart_byte(std::uint8_t byte, Picoseconds left_wire, std::uint32_t baud);
  // Draws a stuck transfer's head when it has been under way a whole window, then writes every
  // held change up to `now - kReorderWindow`.
  void advance(Picoseconds now);
  // Writes every held change; nothing may be added after.
  void finish();

private:
  void change(Picoseconds t, Wire wire, bool level);
  // A transfer's start condition, address byte and acknowledge; returns the next bit slot.
  Picoseconds draw_head(Picoseconds start, std::uint8_t address, bool is_read, bool acknowledged);
  void emit_until(Picoseconds limit);
  void write_header();

  OutputFile& out_;
  Options options_;
  const I2cController* controller_ = nullptr;
  const Uart* uart_ = nullptr;
  // The start of the stuck transfer whose head is drawn already.
  std::optional<Picoseconds> head_drawn_;
  // Held changes by time, then wire: changes at one instant are written in wire order (SCL, SDA,
  // TX, RDY1, RDY2) whenever each was learnt, and one wire's changes at one instant keep their
  // order.
  std::multimap<std::pair<Picoseconds, Wire>, bool> held_;
  std::array<bool, kWires> level_{true, true, true, false, false};
  bool header_written_ = false;
  std::int64_t last_written_unit_ = -1;
};

} // namespace tavrel::sim
