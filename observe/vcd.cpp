#include "observe/vcd.h"

#include "board/time.h"

#include <algorithm>
#include <limits>

namespace tavrel::sim {

namespace {

// One 400 kHz bit, 2.5 us: SCL low for 1.3 us, then high for 1.2 us (fast mode asks for at
// least 1.3 and 0.6); SDA changes 0.5 us after SCL falls, so it is steady 0.8 us before SCL
// rises. A start condition holds SDA low 1.2 us before SCL falls; a stop raises SDA 0.6 us after
// SCL rises. Every edge is thus a whole number of 100 ns from its transfer's start: at the
// default timescale every edge of a transfer rounds the same way, so each bit lasts exactly 25
// units and a decoder sees 400 kHz however the start itself was rounded.
constexpr Picoseconds kI2cBit = bit_time(1, 400'000);
constexpr Picoseconds kSclLow = 1300 * kNanosecond;
constexpr Picoseconds kSdaDelay = 500 * kNanosecond;
constexpr Picoseconds kStartHold = 1200 * kNanosecond;
constexpr Picoseconds kStopSetup = 600 * kNanosecond;
static_assert(kI2cBit == 2500 * kNanosecond && kSdaDelay < kSclLow && kSclLow < kI2cBit);
static_assert(kI2cBit % VcdWriter::kDefaultTimescale == 0 &&
              kSclLow % VcdWriter::kDefaultTimescale == 0 &&
              kSdaDelay % VcdWriter::kDefaultTimescale == 0 &&
              kStartHold % VcdWriter::kDefaultTimescale == 0 &&
              kStopSetup % VcdWriter::kDefaultTimescale == 0);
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

void VcdWriter::attach(node::Node& node) {
  node.gpio().level_changes().subscribe<&VcdWriter::level_changed>(*this);
  node.i2c().transfers().subscribe<&VcdWriter::i2c>(*this);
  controller_ = &node.i2c();
  node.board().add_host_hook([this, board = &node.board()] { advance(board->now()); });
}

void VcdWriter::attach_serial(Uart& uart) {
  uart_ = &uart;
  uart.sent().subscribe<&VcdWriter::byte_sent>(*this);
}

void VcdWriter::level_changed(const GpioPort::LevelChange& change) {
  pin(change.board_pin, change.level != 0, change.at);
}

void VcdWriter::byte_sent(const Uart::WireByte& wire) {
  uart_byte(wire.byte, wire.left_wire, uart_->baud());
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
  Picoseconds slot = 0;
  if (error == Error::timeout && head_drawn_ == start) {
    slot = start + kStartHold + 9 * kI2cBit;
  } else {
    slot = draw_head(start, static_cast<std::uint8_t>(address), is_read, error != Error::nack);
  }
  head_drawn_.reset();
  const auto bit = [&](bool level) {
    change(slot + kSdaDelay, sda, level);
    change(slot + kSclLow, scl, true);
    change(slot + kI2cBit, scl, false);
    slot += kI2cBit;
  };
  if (error == Error::timeout) {
    // The device holds the clock low until the controller gives up.
    slot = std::max(slot, end - kI2cBit);
  } else if (error == Error::none) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      for (int b = 7; b >= 0; --b) {
        bit(((bytes[i] >> b) & 1) != 0);
      }
      // A write's bytes are acknowledged by the device; a read's by the master, all but the last.
      bit(is_read && i + 1 == bytes.size());
    }
  }
  // Stop condition: SDA low while SCL is low, SCL rises, then SDA rises while SCL is high.
  change(slot + kSdaDelay, sda, false);
  change(slot + kSclLow, scl, true);
  change(slot + kSclLow + kStopSetup, sda, true);
}

Picoseconds VcdWriter::draw_head(Picoseconds start, std::uint8_t address, bool is_read,
                                 bool acknowledged) {
  // Start condition: SDA falls while SCL is high, then SCL falls. Each bit slot then begins with
  // SCL low, sets SDA, raises SCL and ends as SCL falls.
  change(start, sda, false);
  Picoseconds slot = start + kStartHold;
  change(slot, scl, false);
  const auto bit = [&](bool level) {
    change(slot + kSdaDelay, sda, level);
    change(slot + kSclLow, scl, true);
    change(slot + kI2cBit, scl, false);
    slot += kI2cBit;
  };
  const auto byte = static_cast<std::uint8_t>((address << 1) | (is_read ? 1 : 0));
  for (int i = 7; i >= 0; --i) {
    bit(((byte >> i) & 1) != 0);
  }
  // Not acknowledged (high): the master stops.
  bit(!acknowledged);
  return slot;
}

void VcdWriter::uart_byte(std::uint8_t byte, Picoseconds left_wire, std::uint32_t baud) {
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
    if (level_[wire] == level) {
      continue;
    }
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
  const Picoseconds limit = now - kReorderWindow;
  if (controller_ != nullptr) {
    // Only a stuck transfer is still under way a whole window after its start: its head is
    // drawn now, before the changes around it are written.
    const auto busy = controller_->in_flight();
    if (busy && busy->start <= limit && head_drawn_ != busy->start) {
      draw_head(busy->start, busy->address, busy->op == I2cController::Op::read, true);
      head_drawn_ = busy->start;
    }
  }
  if (!held_.empty() && held_.begin()->first.first <= limit) {
    emit_until(limit);
  }
}

void VcdWriter::finish() {
  emit_until(std::numeric_limits<Picoseconds>::max());
  if (!header_written_) {
    write_header();
  }
}

} // namespace tavrel::sim
