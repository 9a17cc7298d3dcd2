// The bus face shared by the node's pointer-register parts (the converters, HDC1010, OPT3001): a
// register pointer that persists between transactions, a table of 16-bit registers with reset
// values, and the rules for which transactions are NACKed. Each part fills in its registers and
// whatever its own registers do when written or read.
//
// Contract:
// - The register table is fixed at construction: each entry names a register (its pointer value),
//   its value at reset and whether the bus may write it. A register's stored value starts at its
//   reset value; `stored`/`store` are the part's own access to it (any register of the table).
// - Write transaction: no bytes changes nothing (acknowledged). A first byte naming no register of
//   the table is NACKed and changes nothing. Otherwise it sets the pointer, `pointer_selected`
//   runs, and the data bytes after it are applied: two or more give the word bytes[1] (high) and
//   bytes[2] (low); one gives the word bytes[1] << 8 when the part takes a single byte as the high
//   byte (`ShortWrite::high_byte`) and nothing otherwise; bytes after the second are ignored. A
//   word for a writable register goes to `register_written` (by default: stored as it is); a word
//   for a read-only register is ignored. Every write that names a register is acknowledged.
// - Read transaction: NACKed while `read_refused` says so for the current pointer (nothing
//   changes). Otherwise the buffer is filled from `register_read` of the selected register, high
//   byte first, followed by the `burst - 1` registers after it in the table; a longer read starts
//   the run of words over (see put_words). `register_read` may have effects (a flag cleared by
//   reading).
// - `transaction_started` runs first in every transaction, NACKed ones included, so a part can
//   bring state that only the bus observes up to the transaction's time.
// - The pointer is 0x00 at reset; the table must name 0x00.
#pragma once

#include "board/i2c_device.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace tavrel::devices {

class PointerRegisterDevice : public I2cDevice {
public:
  enum class Access { read_only, read_write };
  enum class ShortWrite { ignored, high_byte };

  struct Register {
    std::uint8_t index;
    std::uint16_t reset;
    Access access = Access::read_only;
    // Words a read starting at this register returns before it starts over: this register and
    // the next `burst - 1` entries of the table.
    std::uint8_t burst = 1;
  };

  static constexpr std::size_t kMaxRegisters = 8;
  static constexpr std::size_t kMaxBurst = 4;

  BusResponse write(std::span<const std::uint8_t> bytes) final;
  BusResponse read(std::span<std::uint8_t> out) final;

protected:
  PointerRegisterDevice(std::initializer_list<Register> registers,
                        ShortWrite short_write = ShortWrite::ignored);
  ~PointerRegisterDevice() override = default;
  PointerRegisterDevice(const PointerRegisterDevice&) = delete;
  PointerRegisterDevice& operator=(const PointerRegisterDevice&) = delete;

  std::uint8_t pointer() const { return pointer_; }
  std::uint16_t stored(std::uint8_t index) const { return values_[slot(index)]; }
  void store(std::uint8_t index, std::uint16_t value) { values_[slot(index)] = value; }

  virtual void transaction_started() {}
  virtual void pointer_selected(std::uint8_t /*index*/) {}
  virtual void register_written(std::uint8_t index, std::uint16_t value) { store(index, value); }
  virtual bool read_refused(std::uint8_t /*index*/) const { return false; }
  virtual std::uint16_t register_read(std::uint8_t index) { return stored(index); }

private:
  static constexpr std::uint8_t kNone = 0xFF;
  std::size_t slot(std::uint8_t index) const;

  std::array<Register, kMaxRegisters> table_{};
  std::array<std::uint16_t, kMaxRegisters> values_{};
  std::array<std::uint8_t, 256> slots_{}; // register index -> table position, kNone if absent
  std::size_t count_ = 0;
  ShortWrite short_write_;
  std::uint8_t pointer_ = 0x00;
};

} // namespace tavrel::devices
