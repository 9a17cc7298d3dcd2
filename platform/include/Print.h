// Text output for anything that can accept a byte: serial ports, test sinks, counters.
//
// Contract:
// - A subclass implements `write(uint8_t)` and returns how many bytes it queued (1 or 0). It may
//   also override `write(const uint8_t*, size_t)` for a faster block path; the default offers every
//   byte to `write(uint8_t)` in order and returns the sum, so a refused byte does not stop the
//   rest. A subclass that declares a `write` should add `using Print::write;` so the other
//   overloads stay visible.
// - Every `print`/`println` returns the number of bytes the subclass reported as queued, never the
//   number it meant to send: a closed port yields 0. `println(x)` is `print(x)` followed by CR LF,
//   and its result counts both.
// - Whole numbers are formatted as the board's 32-bit core formats them. `long` and `unsigned long`
//   are 32 bits on the board; on a 64-bit host a value is first reduced modulo 2^32, which is what
//   the board's register would have held. In base 10 a negative value prints as "-" and its
//   magnitude (the most negative value included); in any other base it prints as its unsigned
//   32-bit pattern, e.g. print(-1, HEX) is "FFFFFFFF". A base below 2 means base 10.
// - Fractional numbers are formatted in IEEE single precision only, exactly as the board's FPU
//   rounds; `double` arguments are narrowed to `float` first, because the board prints doubles
//   through the same single-precision path. See `printFloat` for the rounding rule and for what
//   infinity and NaN print.
// - No heap, no exceptions, no RTTI: this header is compiled into the sketch as C++11.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifndef DEC
#define DEC 10
#endif
#ifndef HEX
#define HEX 16
#endif
#ifndef OCT
#define OCT 8
#endif
#ifndef BIN
#define BIN 2
#endif

class Print {
public:
  virtual size_t write(uint8_t byte) = 0;
  virtual size_t write(const uint8_t* buffer, size_t size);
  // The bytes of `str` up to its NUL, as one block write; a null pointer writes nothing.
  size_t write(const char* str);
  size_t write(const char* buffer, size_t size);

  size_t print(const char* str);
  size_t print(char c);
  size_t print(unsigned char value, int base = DEC);
  size_t print(int value, int base = DEC);
  size_t print(unsigned int value, int base = DEC);
  size_t print(long value, int base = DEC);
  size_t print(unsigned long value, int base = DEC);
  // `digits` is the number of decimals, passed on as a uint8_t (so taken modulo 256).
  size_t print(float value, int digits = 2);
  // Narrowed to float, then printed exactly as `print(float, digits)`.
  size_t print(double value, int digits = 2);

  size_t println(const char* str);
  size_t println(char c);
  size_t println(unsigned char value, int base = DEC);
  size_t println(int value, int base = DEC);
  size_t println(unsigned int value, int base = DEC);
  size_t println(long value, int base = DEC);
  size_t println(unsigned long value, int base = DEC);
  size_t println(float value, int digits = 2);
  size_t println(double value, int digits = 2);
  // CR LF.
  size_t println();

protected:
  // Never destroyed through a Print*. No virtual destructor: a sink then needs no deleting
  // destructor (the sketch links no operator delete) and a global port can stay trivially
  // destructible.
  ~Print() = default;

  // `n` (reduced to 32 bits) in `base` (below 2 means 10), most significant digit first, at least
  // one digit; digit values 10 and up are 'A', 'B', ... All digits go out as one block write.
  size_t printNumber(unsigned long n, uint8_t base);

  // `value` with `digits` decimals, computed step by step in single precision as the board does:
  // a "-" if value < 0 (so NaN and -0 get none) and negate; add 0.5 / 10^digits; print the whole
  // part, truncated and saturated as the FPU converts (NaN and negatives to 0, 2^32 and up to
  // 4294967295); then, if digits > 0, "." and `digits` times: multiply the rest by 10 and print its
  // whole part, saturated to the int32 range. Hence NaN prints "0.00" and +infinity prints
  // "4294967295.21474836472147483647" with 2 decimals: no step ever turns infinity finite.
  size_t printFloat(float value, uint8_t digits);
};
