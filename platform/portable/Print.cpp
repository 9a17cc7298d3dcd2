// Number formatting for Print, reproducing the board's output byte for byte. One algorithm for
// both builds: tavrel-sim compiles it into the platform, the target image into its core.
//
// Invariants:
// - Whole numbers are 32-bit: host `long` values are reduced modulo 2^32 before formatting (on the
//   Cortex-M4F `long` is 32 bits and the reduction is no operation).
// - printFloat does all its arithmetic in float. No double value, literal or promotion appears in
//   this file, and both float-to-integer conversions go through print_conversions.h, which each
//   build supplies from its own folder: the target's are the FPU's VCVT instructions, the host's
//   imitate their saturation, so no input (infinity and NaN included) is undefined behaviour. No
//   product feeds only an addition, so contracting into a fused multiply-add cannot change a result
//   either.
// - Compiled as the sketch is on the board (C++11, no exceptions, RTTI or heap): C headers only.
#include "Print.h"

#include <stdint.h>
#include <string.h>

#include "print_conversions.h"

namespace {

// Base 2 needs one digit per bit of a 32-bit value.
const size_t kMaxDigits = 32;

// println(x...): print(x...), then CR LF; the count covers both.
template <typename... Args> size_t print_line(Print& out, Args... args) {
  const size_t n = out.print(args...);
  return n + out.println();
}

} // namespace

size_t Print::write(const uint8_t* buffer, size_t size) {
  size_t queued = 0;
  for (size_t i = 0; i < size; ++i) {
    queued += write(buffer[i]);
  }
  return queued;
}

size_t Print::write(const char* str) {
  if (str == nullptr) {
    return 0;
  }
  return write(reinterpret_cast<const uint8_t*>(str), strlen(str));
}

size_t Print::write(const char* buffer, size_t size) {
  return write(reinterpret_cast<const uint8_t*>(buffer), size);
}

size_t Print::print(const char* str) {
  return write(str);
}

size_t Print::print(char c) {
  return write(static_cast<uint8_t>(c));
}

size_t Print::print(unsigned char value, int base) {
  return print(static_cast<unsigned long>(value), base);
}

size_t Print::print(int value, int base) {
  return print(static_cast<long>(value), base);
}

size_t Print::print(unsigned int value, int base) {
  return print(static_cast<unsigned long>(value), base);
}

size_t Print::print(long value, int base) {
  // The board's long is 32 bits wide; conversion to a narrower signed type wraps (GCC defines it
  // so, and C++20 requires it).
  const int32_t board_value = static_cast<int32_t>(value);
  if (base != DEC || board_value >= 0) {
    return printNumber(static_cast<uint32_t>(board_value), static_cast<uint8_t>(base));
  }
  // Negate in unsigned arithmetic: the magnitude of INT32_MIN does not fit in an int32.
  const uint32_t magnitude = 0u - static_cast<uint32_t>(board_value);
  const size_t sign = print('-');
  return sign + printNumber(magnitude, DEC);
}

size_t Print::print(unsigned long value, int base) {
  return printNumber(value, static_cast<uint8_t>(base));
}

size_t Print::print(float value, int digits) {
  return printFloat(value, static_cast<uint8_t>(digits));
}

size_t Print::print(double value, int digits) {
  // Float has infinities, so a finite double beyond FLT_MAX still converts (to FLT_MAX or
  // infinity); the narrowing is always defined. On the Cortex-M4F, whose FPU is single precision,
  // it is the run-time library's double-to-float routine, as in the board's build.
  return printFloat(static_cast<float>(value), static_cast<uint8_t>(digits));
}

size_t Print::println() {
  return write("\r\n");
}

size_t Print::println(const char* str) {
  return print_line(*this, str);
}

size_t Print::println(char c) {
  return print_line(*this, c);
}

size_t Print::println(unsigned char value, int base) {
  return print_line(*this, value, base);
}

size_t Print::println(int value, int base) {
  return print_line(*this, value, base);
}

size_t Print::println(unsigned int value, int base) {
  return print_line(*this, value, base);
}

size_t Print::println(long value, int base) {
  return print_line(*this, value, base);
}

size_t Print::println(unsigned long value, int base) {
  return print_line(*this, value, base);
}

size_t Print::println(float value, int digits) {
  return print_line(*this, value, digits);
}

size_t Print::println(double value, int digits) {
  return print_line(*this, value, digits);
}

size_t Print::printNumber(unsigned long n, uint8_t base) {
  uint32_t rest = static_cast<uint32_t>(n);
  const uint32_t radix = base < 2 ? 10u : base;

  // Filled from the end, least significant digit first, so the text needs no reversal.
  char text[kMaxDigits + 1];
  char* first = &text[kMaxDigits];
  *first = '\0';
  do {
    const uint32_t digit = rest % radix;
    rest /= radix;
    *--first = static_cast<char>(digit < 10 ? '0' + digit : 'A' + (digit - 10));
  } while (rest != 0);
  return write(first);
}

size_t Print::printFloat(float value, uint8_t digits) {
  size_t count = 0;
  if (value < 0.0f) {
    count += print('-');
    value = -value;
  }

  float rounding = 0.5f;
  for (uint8_t i = 0; i < digits; ++i) {
    rounding /= 10.0f;
  }
  value += rounding;

  const uint32_t whole = print_conversions::float_to_u32(value);
  // `whole` converts back exactly (a float above 2^24 is already whole) except the saturated
  // 4294967295, which rounds to 2^32 <= value. So `rest` is >= 0 or NaN and no digit is negative.
  float rest = value - static_cast<float>(whole);
  count += printNumber(whole, DEC);

  if (digits > 0) {
    count += print('.');
  }
  for (uint8_t i = 0; i < digits; ++i) {
    rest *= 10.0f;
    const int32_t digit = print_conversions::float_to_i32(rest);
    // Passed on as the board passes it: the int32 bit pattern as an unsigned 32-bit number.
    count += printNumber(static_cast<uint32_t>(digit), DEC);
    rest -= static_cast<float>(digit);
  }
  return count;
}
