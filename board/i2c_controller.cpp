#include "board/i2c_controller.h"

#include "board/check.h"

#include <algorithm>

namespace tavrel {

const char* describe(I2cTransfer::Error error) {
  switch (error) {
  case I2cTransfer::Error::none:
    return "";
  case I2cTransfer::Error::nack:
    return "nack";
  case I2cTransfer::Error::timeout:
    return "timeout";
  case I2cTransfer::Error::closed:
    return "closed";
  }
  return "";
}

I2cController::I2cController(Board& board)
    : board_(board), timeout_(board.settings().get_duration("i2c.timeout")),
      open_refused_(board.settings().get("i2c.open_fault") == "fail") {}

void I2cController::attach(std::uint8_t address, I2cDevice* device) {
  // A second attach at the same address replaces the first device; a null pointer makes the
  // address answer like an empty one, with a NACK.
  devices_[address] = device;
}

bool I2cController::open(std::int64_t bus_hz) {
  const bool ok = !open_refused_ && bus_hz > 0;
  // Zero is what `is_open` reads as closed, so a failed re-open also closes a bus that was open
  // before.
  bus_hz_ = ok ? bus_hz : 0;
  if (board_.trace().enabled()) {
    board_.trace().write(board_.now(), "i2c_open", {{"hz", bus_hz}, {"ok", ok}});
  }
  return ok;
}

bool I2cController::start_write(std::uint8_t address, std::span<const std::uint8_t> bytes,
                                std::string_view task, Completion done) {
  return start(Op::write, address, bytes, bytes.size(), task, std::move(done));
}

bool I2cController::start_read(std::uint8_t address, std::size_t count, std::string_view task,
                               Completion done) {
  return start(Op::read, address, {}, count, task, std::move(done));
}

bool I2cController::start(Op op, std::uint8_t address, std::span<const std::uint8_t> bytes,
                          std::size_t count, std::string_view task, Completion done) {
  TAVREL_CHECK(!busy_, "one I2C transfer at a time (the drivers' bus lock excludes a second)");
  busy_ = true;
  op_ = op;
  address_ = address;
  // Copied because the device sees the bytes only in `on_end`, when the caller's buffer may be
  // gone. For a read this is empty and `count_` alone carries the length.
  bytes_.assign(bytes.begin(), bytes.end());
  count_ = count;
  task_ = task;
  started_ = board_.now();
  done_ = std::move(done);
  if (!is_open()) {
    // Nothing reaches the wire; the caller learns it from the result, not from `done`.
    done_ = nullptr;
    // Still traces the attempt, shows it to observers and clears `busy_`. `held_` is false at this
    // point, so `finish` releases no hold.
    finish(Error::closed);
    return false;
  }
  // The transfer's event is stamped now but written at its end: the trace keeps later lines back
  // until then.
  board_.trace().hold(started_);
  held_ = true;
  board_.timeline().after(bus_time(count_, bus_hz_), [this] { on_end(); });
  return true;
}

void I2cController::on_end() {
  const auto found = devices_.find(address_);
  I2cDevice* device = found == devices_.end() ? nullptr : found->second;
  if (device == nullptr) {
    finish(Error::nack);
    return;
  }
  BusResponse response;
  if (op_ == Op::write) {
    response = device->write(bytes_);
  } else {
    // Sizes the buffer the device must fill: it learns the number of bytes to deliver from the
    // span's length.
    bytes_.assign(count_, 0);
    response = device->read(bytes_);
  }
  switch (response) {
  case BusResponse::ack:
    finish(Error::none);
    return;
  case BusResponse::nack:
    finish(Error::nack);
    return;
  // A 3-byte write at 400 kHz gets here after 95 µs and, with the default time-out, fails 25 ms
  // after its start. Until then `busy_` stays true. The maximum covers a bus time longer than the
  // time-out, where the due time would already be past.
  case BusResponse::stuck:
    // The stop never goes out; the controller's watchdog gives up at the time-out.
    board_.timeline().at(std::max(started_ + timeout_, board_.now()),
                         [this] { finish(Error::timeout); });
    return;
  }
}

void I2cController::finish(Error error_kind) {
  const bool ok = error_kind == Error::none;
  if (!ok && op_ == Op::read) {
    bytes_.clear();
  }
  if (board_.trace().enabled()) {
    TraceWriter::Fields fields = {
        {"addr", address_}, {"op", op_ == Op::write ? "write" : "read"},
        {"bytes", bytes_},  {"ok", ok},
        {"task", task_},    {"end_ps", board_.now()},
    };
    if (!ok) {
      fields["error"] = describe(error_kind);
    }
    board_.trace().write(started_, "i2c", fields);
  }
  if (held_) {
    board_.trace().release(started_);
    held_ = false;
  }
  if (transfers_.has_subscribers()) {
    transfers_.publish(
        I2cTransfer{address_, op_, bytes_, ok, error_kind, started_, board_.now(), task_});
  }
  busy_ = false;
  if (!done_) {
    return;
  }
  Completion done = std::move(done_);
  done_ = nullptr;
  // Only a read that succeeded received anything: a write's bytes went the other way and are
  // never handed over as if they had come from the device.
  const bool received_bytes = ok && op_ == Op::read;
  if (!board_.interrupts_masked()) {
    // The handler runs now, while the transfer's bytes are still the controller's: no copy.
    done(ok,
         received_bytes ? std::span<const std::uint8_t>(bytes_) : std::span<const std::uint8_t>{});
    return;
  }
  // Held until the mask is lifted, the handler owns what it needs: it may run after the next
  // transfer began.
  board_.raise_interrupt([done = std::move(done),
                          received = received_bytes ? bytes_ : std::vector<std::uint8_t>{},
                          ok] { done(ok, received); });
}

void register_i2c_settings(SettingsRegistry& registry) {
  registry.add({"i2c.timeout", format_exact(I2cController::kDefaultTimeout),
                "time-out of every I2C transfer: a transfer that has not completed this long after "
                "its start fails and frees the bus",
                duration_at_least(I2cController::kMinimumTimeout)});
  registry.add({"i2c.open_fault", "none",
                "none | fail: with fail the I2C controller refuses to open, so every transfer "
                "fails at once",
                one_of({"none", "fail"})});
}

} // namespace tavrel
