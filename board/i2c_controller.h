// The board's I2C master (eUSCI_B) and the bus behind it: one transfer at a time, each taking its
// bus time, completed by the controller's interrupt.
//
// Contract:
// - Devices are looked up by 7-bit address in the map given with `attach`; an address without a
//   device does not acknowledge, so its transfers fail (NACK). The controller does not own devices.
// - The bus must be opened first (`open`). With the setting i2c.open_fault=fail the controller
//   refuses to open and stays closed. A transfer started on a closed bus fails at once: it takes no
//   time, no device sees it, `start_*` returns false and `done` is never called.
// - Bus time of a transfer of n data bytes (a write's bytes after the address, or a read's bytes):
//   start condition + 9 bits per byte, address byte included + stop condition, with the start and
//   the stop counted as one bit time each: (1 + 9·(n + 1) + 1) bit times. At 400 kHz a bit is
//   2.5 µs, so a 3-byte write takes 38 bits = 95 µs and a 2-byte read 29 bits = 72.5 µs.
// - Every transfer that is not stuck ends at start + bus time; the device is asked then (its
//   `write`/`read` runs at the end time, as the device interface requires), so a NACK is known only
//   at the end and a NACKed transfer occupies the bus for its whole time. (A real master stops
//   after the first unacknowledged byte; the difference is below one transfer time.)
// - Time-out: a transfer whose device answers `stuck` fails at start + i2c.timeout (default 25 ms,
//   at least 1 ms, which exceeds the bus time of any transfer the drivers' 32-byte buffers allow),
//   or at its end time should that be later.
// - At its end (success or failure) a transfer writes one trace event, stamped with its start time
//   (the trace holds later lines back from the start until then, so lines stay in time order):
//   `ev` "i2c", `addr`, `op` ("write" or "read"), `bytes` (a write's bytes; a read's received
//   bytes, empty when it failed), `ok`, `task` (as given by the caller), `end_ps`, and on failure
//   `error`: "nack", "timeout" or "closed". Then `done(ok, received)` runs through
//   Board::raise_interrupt: at once in interrupt context, or when interrupts are unmasked.
//   `received` holds the bytes of a successful read and is empty otherwise; it is valid during the
//   call only.
// - Output (board/signal.h): `transfers()` publishes every transfer once, at its end, just after
//   its trace event and before `done` is raised, with the same fields as that event (an
//   `I2cTransfer`, whose `bytes` and `task` are valid during the call only). A transfer refused on
//   a closed bus is published at its start, with start = end. Subscribers change nothing the node
//   does; with none a transfer costs one branch more.
// - One transfer at a time: starting one while `busy()` is a programming error (the drivers' bus
//   lock excludes it) and aborts with a message.
// - Single-threaded: `start_*` is called from tasks (drivers); completions run from timeline
//   events.
#pragma once

#include "board/board.h"
#include "board/i2c_device.h"
#include "board/signal.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// One finished transfer as its subscribers see it.
struct I2cTransfer {
  enum class Op { write, read };
  enum class Error { none, nack, timeout, closed };

  std::uint8_t address = 0;
  Op op = Op::write;
  std::span<const std::uint8_t> bytes; // a write's bytes; a read's received bytes (empty: failed)
  bool ok = false;
  Error error = Error::none;
  Picoseconds start = 0;
  Picoseconds end = 0;
  std::string_view task;
};

// The trace's name of a failure: "nack", "timeout" or "closed"; "" for none.
const char* describe(I2cTransfer::Error error);

class I2cController {
public:
  using Op = I2cTransfer::Op;
  static constexpr std::int64_t kFastModeHz = 400'000;
  static constexpr Picoseconds kDefaultTimeout = 25 * kMillisecond;
  static constexpr Picoseconds kMinimumTimeout = 1 * kMillisecond;

  // Runs as the controller's interrupt handler when a transfer ends (held while interrupts are
  // masked). `received` lives until the completion returns or starts another transfer.
  using Completion = std::function<void(bool ok, std::span<const std::uint8_t> received)>;

  // Reads i2c.timeout and i2c.open_fault from the board's settings.
  explicit I2cController(Board& board);
  I2cController(const I2cController&) = delete;
  I2cController& operator=(const I2cController&) = delete;

  void attach(std::uint8_t address, I2cDevice* device);

  // Opens (or re-opens) the bus at `bus_hz` (> 0). Returns false, leaving the bus closed, when the
  // controller refuses to open.
  bool open(std::int64_t bus_hz);
  bool is_open() const { return bus_hz_ > 0; }
  bool busy() const { return busy_; }
  // The transfer under way, while `busy()`: its address, direction and start. An observer that
  // must draw a stuck transfer before its end (which may be a time-out away) reads it here.
  struct InFlight {
    std::uint8_t address;
    Op op;
    Picoseconds start;
  };
  std::optional<InFlight> in_flight() const {
    return busy_ ? std::optional<InFlight>(InFlight{address_, op_, started_}) : std::nullopt;
  }
  Picoseconds timeout() const { return timeout_; }

  // Bus time of a transfer of `data_bytes` at `bus_hz`.
  static constexpr Picoseconds bus_time(std::size_t data_bytes, std::int64_t bus_hz) {
    return bit_time(1 + 9 * (static_cast<std::int64_t>(data_bytes) + 1) + 1, bus_hz);
  }

  // Start a transfer now. False: the bus is closed and the transfer has failed already.
  bool start_write(std::uint8_t address, std::span<const std::uint8_t> bytes, std::string_view task,
                   Completion done);
  bool start_read(std::uint8_t address, std::size_t count, std::string_view task, Completion done);

  Signal<I2cTransfer>& transfers() { return transfers_; }

private:
  using Error = I2cTransfer::Error;
  bool start(Op op, std::uint8_t address, std::span<const std::uint8_t> bytes, std::size_t count,
             std::string_view task, Completion done);
  void on_end();
  void finish(Error error);

  Board& board_;
  std::map<std::uint8_t, I2cDevice*> devices_;
  Picoseconds timeout_;
  bool open_refused_;
  std::int64_t bus_hz_ = 0;

  // The transfer under way.
  bool busy_ = false;
  Op op_ = Op::write;
  std::uint8_t address_ = 0;
  std::vector<std::uint8_t> bytes_; // sent, or received
  std::size_t count_ = 0;
  std::string task_;
  Picoseconds started_ = 0;
  bool held_ = false; // the trace holds lines back until this transfer's event is written
  Completion done_;

  Signal<I2cTransfer> transfers_;
};

// Declares i2c.timeout and i2c.open_fault.
void register_i2c_settings(SettingsRegistry& registry);

} // namespace tavrel
