// Driver for the OPT3001 ambient light sensor at I2C address 0x44, on the bus `Wire`.
//
// Contract:
// - The class holds no state: no data members, no virtual operations, nothing to construct. All
//   state lives in the sensor and in the bus layer, so any number of objects behave as one.
// - Call from a task only; every operation uses the calling task's transactions on `Wire` and
//   waits (blocks the task) only where `Wire` does: for the bus lock and during its transfers.
// - Registers are 16 bits wide, selected by a one-byte pointer, and travel high byte first.
// - begin(): opens the bus (a no-op once open) and writes 0xCC10 to the configuration register
//   (continuous conversions of 800 ms, automatic range) in one transaction of exactly the bytes
//   0x01, 0xCC, 0x10. The line "before ending transmission" goes to `Serial` while that
//   transaction is open, before any of it reaches the bus; "return to life" follows once it has
//   ended. Both lines are written whatever the outcome; the port must already be open. True when
//   the sensor acknowledged the write; a caller that ignores the result gets the plain start-up.
// - writeConfiguration(): the same write without the lines, to send it again after a failure.
// - readRegister(pointer, value): opens the bus (a no-op once open), writes the pointer byte
//   alone, then reads two bytes and stores first byte × 256 + second byte in `value`. True only
//   when the sensor acknowledged the pointer and the read itself returned both bytes (its own
//   count, then at most kMaxPolls polls of `Wire.available()` by waitForBytes, without pause, so no
//   other task runs meanwhile); otherwise `value` is left as it was. A failed pointer write skips
//   the read: the sensor's pointer may still select another register.
// - readRegister(pointer): the same, returning the value, or 0 (the value of a register that holds
//   nothing) when the read failed: bytes that were not this read's are never returned.
// - readResult(result) and readResult(): the result register (exponent in bits 15..12, mantissa in
//   bits 11..0) as the mantissa × 2^(exponent − 6), rounded down, for exponents 0 to 11 (0 to
//   131040); exponents 12 to 15 return the mantissa unscaled (scaleResult). The first stores it
//   and says whether the read succeeded, leaving `result` as it was when not; the second returns
//   0 on a failed read.
// - The read* operations without arguments read the register they name and return it raw.
#ifndef OPT3001_H
#define OPT3001_H

#include <stdint.h>

#include <Stream.h>

class opt3001 {
public:
  // Bound on the polls for a read's two bytes. The driver has no clock, so the bound is a count.
  // A poll costs about a microsecond, so the bound is about a millisecond: many times a two-byte
  // read on the bus, even at 100 kHz. A bus layer that blocks until its transfer has ended counts
  // the bytes at the first poll already.
  static const uint16_t kMaxPolls = 1000;

  bool begin();
  bool writeConfiguration();
  bool readRegister(uint8_t registerName, uint16_t& value);
  uint16_t readRegister(uint8_t registerName);
  bool readResult(uint32_t& result);
  uint32_t readResult();
  static uint32_t scaleResult(uint16_t raw);

  uint16_t readManufacturerId(); // register 0x7E
  uint16_t readDeviceId();       // register 0x7F
  uint16_t readConfigReg();      // register 0x01
  uint16_t readLowLimitReg();    // register 0x02
  uint16_t readHighLimitReg();   // register 0x03

  // The bounded wait of readRegister: polls `source.available()` without pause until it reports
  // at least `count`, at most kMaxPolls times. True when the bytes are there; takes none of them.
  static bool waitForBytes(Stream& source, int count);
};

#endif
