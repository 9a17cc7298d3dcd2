#include "board/uart.h"

#include "board/check.h"

#include <algorithm>
#include <numeric>

namespace tavrel {

namespace {

// A line that never ends is still traced in pieces of this many bytes, so the trace keeps up with
// the wire and the line buffer stays small.
constexpr std::size_t kLongestTracedLine = 256;

// Each byte as the code point of the same value, so the JSON string is valid UTF-8 and loses
// nothing.
std::string latin1_to_utf8(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text.push_back(c);
    } else {
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

const char* describe(Uart::OpenResult result) {
  switch (result) {
  case Uart::OpenResult::opened:
    return "opened";
  case Uart::OpenResult::already_open:
    return "already open";
  case Uart::OpenResult::unsupported_rate:
    return "no divider entry for this rate at 48 MHz";
  case Uart::OpenResult::injected_fault:
    return "serial.fail_opens";
  }
  return "unknown";
}

} // namespace

Uart::Uart(Board& board)
    : board_(board), fail_opens_left_(board.settings().get_int("serial.fail_opens")) {
  board_.timeline().add_stream(this);
}

Uart::~Uart() {
  board_.timeline().remove_stream(this);
}

bool Uart::rate_supported(std::uint32_t baud) {
  return std::find(kRates.begin(), kRates.end(), baud) != kRates.end();
}

Uart::OpenResult Uart::open(std::uint32_t baud) {
  if (open_) {
    return OpenResult::already_open;
  }
  ++stats_.open_attempts;
  OpenResult result = OpenResult::opened;
  if (fail_opens_left_ > 0) {
    --fail_opens_left_;
    result = OpenResult::injected_fault;
  } else if (!rate_supported(baud)) {
    result = OpenResult::unsupported_rate;
  }
  if (result == OpenResult::opened) {
    open_ = true;
    baud_ = baud;
    // Byte k of a stretch ends at a whole picosecond count when 10 * k * kSecond is a multiple of
    // the rate.
    const std::int64_t stretch_bits = kBitsPerByte * kSecond;
    rebase_every_ = static_cast<std::int64_t>(baud) / std::gcd(stretch_bits, std::int64_t{baud});
    // The end of each byte of a stretch, from the stretch's start: worked out once here rather
    // than divided out for every byte.
    byte_ends_.clear();
    for (std::int64_t k = 0; k < rebase_every_; ++k) {
      byte_ends_.push_back(bit_time(kBitsPerByte * (k + 1), baud_));
    }
  } else {
    ++stats_.opens_failed;
  }
  if (board_.trace().enabled()) {
    board_.trace().write(
        board_.now(), "serial_open",
        {{"baud", baud}, {"ok", result == OpenResult::opened}, {"reason", describe(result)}});
  }
  return result;
}

void Uart::start_next() {
  // run_armed, the other way onto the wire, asks the same just before.
  TAVREL_CHECK(count_ != 0 && !on_wire_,
               "a byte goes onto an idle wire, and only from a ring that holds one");
  board_.timeline().arm(this, begin_next_byte());
}

Picoseconds Uart::begin_next_byte() {
  wire_byte_ = ring_[head_];
  head_ = (head_ + 1) % kRingBytes;
  --count_;
  const Picoseconds now = board_.now();
  if (now == last_end_) {
    // The previous stop bit ended just now: the wire was never idle, the stretch goes on.
    ++stretch_index_;
    if (stretch_index_ == rebase_every_) {
      stretch_start_ = last_end_;
      stretch_index_ = 0;
    }
  } else {
    stretch_start_ = now;
    stretch_index_ = 0;
  }
  on_wire_ = true;
  wire_started_ = now;
  return stretch_start_ + byte_ends_[static_cast<std::size_t>(stretch_index_)];
}

// Inlined into run_armed's loop: it is its only caller, and a call a byte costs as much as the
// loop saves.
__attribute__((always_inline)) inline void Uart::on_byte_end() {
  const Picoseconds now = board_.now();
  on_wire_ = false;
  last_end_ = now;
  ++stats_.bytes_sent;
  sent_.publish(WireByte{wire_byte_, wire_started_, now});
  trace_byte(wire_byte_, wire_started_, now);
}

void Uart::run_armed() {
  // Byte after byte while the wire stays busy and nothing else is due before the next byte's end:
  // each byte ends, and the transmit interrupt runs, as if each end were an event of its own.
  for (;;) {
    on_byte_end();
    if (board_.interrupts_masked()) {
      board_.raise_interrupt([this] { on_transmit_interrupt(); });
      return;
    }
    // The transmit interrupt, run at once as raise_interrupt runs it with interrupts open.
    if (on_wire_ || count_ == 0) {
      return;
    }
    const Picoseconds end = begin_next_byte();
    if (!board_.timeline().run_stream_now(end)) {
      board_.timeline().arm(this, end);
      return;
    }
  }
}

void Uart::on_transmit_interrupt() {
  kick();
}

void Uart::trace_byte(std::uint8_t byte, Picoseconds started, Picoseconds ended) {
  if (!board_.trace().enabled()) {
    return;
  }
  if (line_.empty()) {
    line_first_ = started;
  }
  line_.push_back(static_cast<char>(byte));
  if (byte == '\n' || line_.size() >= kLongestTracedLine) {
    trace_line(ended);
  }
}

void Uart::trace_line(Picoseconds ended) {
  board_.trace().write(ended, "serial",
                       {{"text", latin1_to_utf8(line_)}, {"first_ps", line_first_}});
  line_.clear();
}

void Uart::finish() {
  if (!line_.empty() && board_.trace().enabled()) {
    trace_line(last_end_);
  }
}

void register_uart_settings(SettingsRegistry& registry) {
  registry.add(
      {"serial.fail_opens", "0",
       "fault injection: the first N attempts to open the serial port fail (the port stays "
       "closed until a later begin)",
       integer_in_range(0, 1'000'000'000)});
}

} // namespace tavrel
