/*
 * Turns bus transactions into register accesses for the parts derived from it. The constructor
 * builds slots_, which maps a pointer byte to a table position, and every later lookup goes
 * through it. write moves the pointer and hands a data word to register_written; read gathers a
 * burst of words through register_read and packs them into the caller's buffer.
 */
#include "devices/pointer_register_device.h"

#include "board/check.h"
#include "devices/register_bytes.h"

namespace tavrel::devices {

PointerRegisterDevice::PointerRegisterDevice(std::initializer_list<Register> registers,
                                             ShortWrite short_write)
    : short_write_(short_write) {
  // Must precede the loop, which would otherwise write past the ends of table_ and values_.
  TAVREL_CHECK(registers.size() <= kMaxRegisters, "a register table fits kMaxRegisters entries");
  slots_.fill(kNone);
  for (const Register& entry : registers) {
    TAVREL_CHECK(slots_[entry.index] == kNone, "a register table names each register once");
    table_[count_] = entry;
    values_[count_] = entry.reset;
    slots_[entry.index] = static_cast<std::uint8_t>(count_);
    ++count_;
  }
  // Runs once count_ is final: with 6 entries, the one at position 4 may have a burst of at most
  // 2.
  for (std::size_t i = 0; i < count_; ++i) {
    TAVREL_CHECK(table_[i].burst >= 1 && table_[i].burst <= kMaxBurst &&
                     i + table_[i].burst <= count_,
                 "a register's burst stays within the table");
  }
  TAVREL_CHECK(slots_[0x00] != kNone, "the register table names the reset pointer 0x00");
}

std::size_t PointerRegisterDevice::slot(std::uint8_t index) const {
  // kNone is 255, far outside the eight-entry arrays this position indexes.
  TAVREL_CHECK(slots_[index] != kNone, "a part reaches only registers of its own table");
  return slots_[index];
}

BusResponse PointerRegisterDevice::write(std::span<const std::uint8_t> bytes) {
  transaction_started();
  if (bytes.empty()) {
    return BusResponse::ack;
  }
  if (slots_[bytes[0]] == kNone) {
    return BusResponse::nack;
  }
  pointer_ = bytes[0];
  pointer_selected(pointer_);
  const Register& selected = table_[slots_[pointer_]];
  if (selected.access != Access::read_write) {
    return BusResponse::ack;
  }
  if (bytes.size() >= 3) {
    register_written(pointer_, word_after_pointer(bytes));
  } else if (bytes.size() == 2 && short_write_ == ShortWrite::high_byte) {
    // A lone data byte 0x12 is written as 0x1200.
    register_written(pointer_, static_cast<std::uint16_t>(bytes[1] << 8));
  }
  return BusResponse::ack;
}

BusResponse PointerRegisterDevice::read(std::span<std::uint8_t> out) {
  transaction_started();
  if (read_refused(pointer_)) {
    return BusResponse::nack;
  }
  const std::size_t first = slots_[pointer_];
  const std::size_t burst = table_[first].burst;
  std::array<std::uint16_t, kMaxBurst> words{};
  // Even a one-byte read calls register_read for the whole burst, side effects included.
  for (std::size_t i = 0; i < burst; ++i) {
    words[i] = register_read(table_[first + i].index);
  }
  put_words(out, std::span<const std::uint16_t>(words.data(), burst));
  return BusResponse::ack;
}

} // namespace tavrel::devices
