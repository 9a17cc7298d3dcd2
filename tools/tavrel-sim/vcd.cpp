/*
 * Turns pin changes, I2C transfers and UART bytes into a Value Change Dump. Each source is broken
 * down into single level changes, which wait in held_ in time order, since a transfer or a byte
 * arrives when its edges are already past. advance, called from a board hook, writes the changes
 * older than the reorder window, and finish writes the rest. emit_until leaves out changes outside
 * the time window but still follows their levels, so the header can open with the state the wires
 * had reached.
 */
#include "tools/tavrel-sim/vcd.h"

#include "board/time.h"

#include <algorithm>
#include <limits>

namespace tavrel::sim {

namespace {

constexpr Picoseconds kI2cBit = bit_time(1, 400'000); // 2.5 us, whole picoseconds
// Indexed by VcdWriter::Wire, as kCodes is: both must keep the enum's order, or a wire appears
// under another's name.
constexpr std::array<const char*, VcdWriter::kWires> kNames{"SCL", "SDA", "TX", "RDY1", "RDY2"};
// VCD identifier codes: one printable character a wire.
constexpr std::array<char, VcdWriter::kWires> kCodes{'!', '"', '#', '$', '%'};
constexpr int kRdy1Pin = 32;
constexpr int kRdy2Pin = 31;

} // namespace

VcdWriter::VcdWriter(OutputFile& out, Options options) : out_(out), options_(options) {}

void VcdWriter::change(Picoseconds t, Wire wire, bool level) {
  held_.emplace(std::make_pair(t, wire), level);
}

// The observers and the hook capture this, so the writer must stay alive as long as the node can
// call them.
void VcdWriter::attach(node::Node& node) {
  node.gpio().add_observer([this](const GpioPort::LevelChange& change) {
    pin(change.board_pin, change.level != 0, change.at);
  });
  node.i2c().add_observer([this](const I2cTransfer& transfer) { i2c(transfer); });
  node.board().add_host_hook([this, board = &node.board()] { advance(board->now()); });
}

void VcdWriter::pin(int board_pin, bool level, Picoseconds at) {
  if (board_pin == kRdy1Pin || board_pin == kRdy2Pin) {
    change(at, board_pin == kRdy1Pin ? rdy1 : rdy2, level);
  }
}

void VcdWriter::i2c(const I2cTransfer& transfer) {
  using Error = I2cTransfer::Error;
  const Error error = transfer.error;
  const Picoseconds start = transfer.start;
  const Picoseconds end = transfer.end;
  const bool is_read = transfer.op == I2cTransfer::Op::read;
  const std::span<const std::uint8_t> bytes = transfer.bytes;
  const int address = transfer.address;
  if (error == Error::closed) {
    return; // nothing went out on the wires
  }
  // Start condition: SDA falls while SCL is high, then SCL falls half a bit later. Each bit slot
  // then begins with SCL low, sets SDA a quarter in, raises SCL at the half and ends low.
  change(start, sda, false);
  // slot is where the current bit begins, with SCL just fallen. For a start at 0, SCL falls at
  // 1.25 us, the first bit sets SDA at 1.875 us, and SCL rises at 2.5 us and falls at 3.75 us.
  Picoseconds slot = start + kI2cBit / 2;
  change(slot, scl, false);
  const auto bit = [&](bool level) {
    change(slot + kI2cBit / 4, sda, level);
    change(slot + kI2cBit / 2, scl, true);
    change(slot + kI2cBit, scl, false);
    slot += kI2cBit;
  };
  const auto byte = [&](std::uint8_t value) {
    for (int i = 7; i >= 0; --i) {
      bit(((value >> i) & 1) != 0);
    }
  };
  // The address takes the upper seven bits and the direction bit 0: a read from 0x48 goes out as
  // 0x91.
  byte(static_cast<std::uint8_t>((address << 1) | (is_read ? 1 : 0)));
  if (error == Error::nack) {
    bit(true); // not acknowledged: the master stops
  } else if (error == Error::timeout) {
    bit(false);
    // The device holds the clock low until the controller gives up.
    slot = std::max(slot, end - kI2cBit);
  } else {
    bit(false);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      byte(bytes[i]);
      // A write's bytes are acknowledged by the device; a read's by the master, all but the last.
      bit(is_read && i + 1 == bytes.size());
    }
  }
  // Stop condition: SDA low while SCL is low, SCL rises, then SDA rises while SCL is high.
  change(slot + kI2cBit / 4, sda, false);
  change(slot + kI2cBit / 2, scl, true);
  change(slot + 3 * kI2cBit / 4, sda, true);
}

void VcdWriter::uart_byte(std::uint8_t byte, Picoseconds left_wire, std::uint32_t baud) {
  // A frame is ten bits long, so at 115200 baud it starts about 86.8 us before left_wire. Each
  // edge is computed from the start, not from the edge before, so rounding does not add up.
  const Picoseconds start = left_wire - bit_time(10, baud);
  change(start, tx, false);
  for (int i = 0; i < 8; ++i) {
    change(start + bit_time(1 + i, baud), tx, ((byte >> i) & 1) != 0);
  }
  change(start + bit_time(9, baud), tx, true);
}

void VcdWriter::write_header() {
  std::string text = "$version tavrel-sim $end\n$timescale " + format_exact(options_.timescale) +
                     " $end\n$scope module node $end\n";
  for (std::size_t wire = 0; wire < kWires; ++wire) {
    text += std::string("$var wire 1 ") + kCodes[wire] + ' ' + kNames[wire] + " $end\n";
  }
  const std::int64_t unit = (options_.from + options_.timescale / 2) / options_.timescale;
  text += "$upscope $end\n$enddefinitions $end\n#" + std::to_string(unit) + "\n$dumpvars\n";
  for (std::size_t wire = 0; wire < kWires; ++wire) {
    text += std::string(level_[wire] ? "1" : "0") + kCodes[wire] + '\n';
  }
  text += "$end\n";
  out_.write(text);
  // Keeps emit_until from writing the same time stamp again when the first change falls on this
  // unit.
  last_written_unit_ = unit;
  header_written_ = true;
}

void VcdWriter::emit_until(Picoseconds limit) {
  std::string text;
  auto it = held_.begin();
  for (; it != held_.end() && it->first.first <= limit; ++it) {
    const auto [t, wire] = it->first;
    const bool level = it->second;
    const bool inside = t >= options_.from && (!options_.until || t < *options_.until);
    if (inside && !header_written_) {
      out_.write(text);
      text.clear();
      write_header();
    }
    // Setting a wire to the level it already has writes nothing: two equal SDA bits in a row give
    // no second entry.
    if (level_[wire] == level) {
      continue;
    }
    // Updated before the window test, so changes before the window still count towards the
    // header's levels.
    level_[wire] = level;
    if (!inside) {
      continue;
    }
    const std::int64_t unit = (t + options_.timescale / 2) / options_.timescale;
    if (unit != last_written_unit_) {
      text += '#' + std::to_string(unit) + '\n';
      last_written_unit_ = unit;
    }
    text += (level ? '1' : '0');
    text += kCodes[wire];
    text += '\n';
  }
  held_.erase(held_.begin(), it);
  out_.write(text);
}

void VcdWriter::advance(Picoseconds now) {
  // A change that arrives later than reorder_window after its own time could land behind time
  // stamps already written.
  if (!held_.empty() && held_.begin()->first.first <= now - options_.reorder_window) {
    emit_until(now - options_.reorder_window);
  }
}

void VcdWriter::finish() {
  emit_until(std::numeric_limits<Picoseconds>::max());
  // With no change inside the window nothing has written the header yet, and a dump needs one.
  if (!header_written_) {
    write_header();
  }
}

std::optional<std::pair<Picoseconds, std::optional<Picoseconds>>>
VcdWriter::parse_window(const std::string& text, std::string* error) {
  const auto dots = text.find("..");
  if (dots == std::string::npos) {
    *error = "'" + text + "' is not a window FROM..UNTIL (e.g. 0s..2s, 1s..)";
    return std::nullopt;
  }
  const std::string from_text = text.substr(0, dots);
  const std::string until_text = text.substr(dots + 2);
  Picoseconds from = 0;
  std::optional<Picoseconds> until;
  // An empty side leaves its default, so 1s.. has no end and .. alone covers the whole run.
  if (!from_text.empty()) {
    const auto parsed = parse_duration(from_text, error);
    if (!parsed) {
      return std::nullopt;
    }
    from = *parsed;
  }
  if (!until_text.empty()) {
    until = parse_duration(until_text, error);
    if (!until) {
      return std::nullopt;
    }
    // Equal ends are refused too: until itself is excluded, so such a window would hold nothing.
    if (*until <= from) {
      *error = "the window '" + text + "' ends before it begins";
      return std::nullopt;
    }
  }
  return std::make_pair(from, until);
}

} // namespace tavrel::sim
