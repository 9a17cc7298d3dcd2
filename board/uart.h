// The board's first UART, eUSCI_A0, transmit side: 8 data bits, no parity, 1 stop bit.
//
// Contract:
// - Closed at reset. `open(baud)` opens it when the rate has a divider entry for the 48 MHz clock
//   (`kRates`: the standard rates from 9600 to 921600 baud) and the port is not open yet; the
//   setting serial.fail_opens=N makes the first N attempts on a closed port fail whatever their
//   rate, as when the driver cannot set up the port's interrupt. A failed attempt leaves the port
//   closed; nothing ever closes an open port. The wire runs at the nominal rate: the divider's
//   small rate error is not modelled.
// - Transmit ring of kRingBytes bytes holding at most kMaxWaiting waiting. `queue` copies as many
//   bytes as there is room for and returns that count; on a closed port it queues nothing and
//   returns 0. It never spends time and never waits: waiting for room is the caller's business.
// - A byte leaves the ring when it starts on the wire, so the byte being shifted out is not
//   counted as waiting. Each byte occupies the wire for 10 bit times. Within a busy stretch (the
//   wire never idle since the stretch's first start bit) byte k ends at
//   start + bit_time(10 * (k + 1), baud): instants are rounded to the picosecond, durations are
//   not, so the times never drift from the exact rate. The stretch is re-based whenever that
//   instant is a whole picosecond count, which keeps the arithmetic far from overflow.
// - When a byte's stop bit ends, `sent()` publishes it (a `WireByte`: its start bit's start and
//   its stop bit's end) in the event that ends it, then the transmit interrupt is raised through
//   the board: it starts the next waiting byte, or leaves the transmitter idle. While interrupts
//   are masked the handler is held, so the wire pauses; `kick()` (the driver's restart, which a
//   writer waiting for room calls) starts an idle transmitter directly. A held handler that finds
//   the transmitter busy does nothing.
// - Bytes leave in the order they were queued; none is ever dropped once queued.
// - Trace (when enabled): `serial_open` for each attempt on a closed port (`baud`, `ok`, `reason`),
//   and one `serial` event per line of text, at the time the line's last byte left the wire, with
//   `text` (the line's bytes, CR LF included, each byte as the code point of the same value) and
//   `first_ps` (when the line's first start bit began). A line ends at LF; `finish()` writes what
//   is left of an unterminated line at the end of a run.
// - Outputs (board/signal.h): `queued()` publishes each byte `queue` accepted, at the time it was
//   queued (refused bytes are not published), before `queue` returns; `sent()` publishes each byte
//   that left the wire, before its trace. Both publish bytes in the same order, the order they
//   leave. Subscribers (the serial sink, the waveform, the scenario, the run report, in that order
//   in tavrel-sim) change nothing the port does; with none a byte costs one branch more.
// - Single-threaded: only the simulator's thread calls it, from tasks or from events.
#pragma once

#include "board/board.h"
#include "board/settings.h"
#include "board/signal.h"
#include "board/time.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrel {

class Uart : private Timeline::Stream {
public:
  struct QueuedByte {
    std::uint8_t byte;
    Picoseconds queued;
  };
  struct WireByte {
    std::uint8_t byte;
    Picoseconds started;   // start bit began
    Picoseconds left_wire; // stop bit ended
  };

  static constexpr std::size_t kRingBytes = 128;
  static constexpr std::size_t kMaxWaiting = kRingBytes - 1;
  static constexpr int kBitsPerByte = 10; // start, 8 data, stop
  // Rates with a divider entry for the 48 MHz clock.
  static constexpr std::array<std::uint32_t, 8> kRates{9'600,   19'200,  38'400,  57'600,
                                                       115'200, 230'400, 460'800, 921'600};

  enum class OpenResult { opened, already_open, unsupported_rate, injected_fault };

  struct Stats {
    std::uint64_t open_attempts = 0; // on a closed port
    std::uint64_t opens_failed = 0;
    std::uint64_t bytes_queued = 0;
    std::uint64_t bytes_sent = 0;    // left the wire
    std::uint64_t bytes_refused = 0; // offered while the port was closed
    std::uint64_t writer_waits = 0;  // times a writer found the ring full
    std::size_t peak_waiting = 0;
  };

  // Reads serial.fail_opens from the board's settings.
  explicit Uart(Board& board);
  ~Uart();
  Uart(const Uart&) = delete;
  Uart& operator=(const Uart&) = delete;

  static bool rate_supported(std::uint32_t baud);

  OpenResult open(std::uint32_t baud);
  bool is_open() const { return open_; }
  std::uint32_t baud() const { return baud_; }

  // Inline: the core's every write, one byte at a time as Print writes, comes here.
  std::size_t queue(const std::uint8_t* bytes, std::size_t count) {
    if (!open_) {
      stats_.bytes_refused += count;
      return 0;
    }
    const std::size_t taken = std::min(count, room());
    const Picoseconds now = board_.now();
    for (std::size_t i = 0; i < taken; ++i) {
      ring_[(head_ + count_) % kRingBytes] = bytes[i];
      ++count_;
      queued_.publish(QueuedByte{bytes[i], now});
    }
    stats_.bytes_queued += taken;
    stats_.peak_waiting = std::max(stats_.peak_waiting, count_);
    if (taken > 0) {
      kick();
    }
    return taken;
  }
  std::size_t waiting() const { return count_; }
  std::size_t room() const { return kMaxWaiting - count_; }
  // A byte is on the wire.
  bool busy() const { return on_wire_; }
  // Starts the transmitter if it is idle and bytes wait.
  void kick() {
    if (!on_wire_ && count_ > 0) {
      start_next();
    }
  }

  // From now on the next `count` attempts on a closed port fail, as serial.fail_opens says for
  // the start of a run; replaces what was left of the earlier count.
  void fail_next_opens(std::int64_t count) { fail_opens_left_ = count; }

  // Counts a writer that found the ring full (statistics only).
  void note_writer_wait() { ++stats_.writer_waits; }

  Signal<QueuedByte>& queued() { return queued_; }
  Signal<WireByte>& sent() { return sent_; }
  const Stats& stats() const { return stats_; }
  // End of the run: traces an unterminated last line.
  void finish();

private:
  // Takes the next waiting byte onto the wire and arms its end.
  void start_next();
  // Takes the next waiting byte onto the wire; returns when it will have left it.
  Picoseconds begin_next_byte();
  // The end of the byte on the wire: an event of the timeline's stream, not a queued event. With
  // interrupts open the transmit interrupt starts the next byte at once, and as long as its end
  // is the next thing due the same call runs it too (Timeline::run_stream_now).
  void run_armed() override;
  // The byte on the wire has left it: its subscribers and the trace hear of it.
  void on_byte_end();
  void on_transmit_interrupt();
  void trace_byte(std::uint8_t byte, Picoseconds started, Picoseconds ended);
  void trace_line(Picoseconds ended);

  Board& board_;
  std::int64_t fail_opens_left_;
  bool open_ = false;
  std::uint32_t baud_ = 0;
  // Bytes per stretch after which the stretch's end instant is a whole picosecond count.
  std::int64_t rebase_every_ = 1;
  // byte_ends_[k]: when byte k of a stretch ends, from the stretch's start (rebase_every_ entries).
  std::vector<Picoseconds> byte_ends_;

  std::array<std::uint8_t, kRingBytes> ring_{};
  std::size_t head_ = 0; // next byte to send
  std::size_t count_ = 0;

  bool on_wire_ = false;
  std::uint8_t wire_byte_ = 0;
  Picoseconds wire_started_ = 0;
  Picoseconds stretch_start_ = 0;
  std::int64_t stretch_index_ = 0; // of the byte on the wire within its stretch
  Picoseconds last_end_ = -1;      // when the last byte's stop bit ended

  std::string line_;
  Picoseconds line_first_ = 0;

  Signal<QueuedByte> queued_;
  Signal<WireByte> sent_;
  Stats stats_;
};

// Declares serial.* in `registry`.
void register_uart_settings(SettingsRegistry& registry);

} // namespace tavrel
