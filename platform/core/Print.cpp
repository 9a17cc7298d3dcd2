// Number formatting for Print, reproducing the board's output byte for byte.
//
// Invariants:
// - Whole numbers are 32-bit: host `long` values are reduced modulo 2^32 before formatting.
// - printFloat does all its arithmetic in float. No double value, literal or promotion appears in
//   this file, and every float-to-integer conversion goes through a helper that saturates as the
//   Cortex-M4F VCVT instruction does, so no input (infinity and NaN included) is undefined
//   behaviour. No product feeds only an addition, so contracting into a fused multiply-add cannot
//   change a result either.
#include "Print.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Base 2 needs one digit per bit of a 32-bit value.
constexpr std::size_t kMaxDigits = 32;

// VCVT.U32.F32: truncates toward zero; NaN and everything below 1 give 0, 2^32 and above give the
// largest value.
std::uint32_t float_to_u32_saturating(float value) {
  if (std::isnan(value) || value <= 0.0f) {
    return 0;
  }
  if (value >= 4294967296.0f) {
    return UINT32_MAX;
  }
  return static_cast<std::uint32_t>(value);
}

// VCVT.S32.F32: truncates toward zero; NaN gives 0, out-of-range values give the nearest end.
std::int32_t float_to_i32_saturating(float value) {
  if (std::isnan(value)) {
    return 0;
  }
  if (value >= 2147483648.0f) {
    return INT32_MAX;
  }
  if (value <= -2147483648.0f) {
    return INT32_MIN;
  }
  return static_cast<std::int32_t>(value);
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
  return write(reinterpret_cast<const uint8_t*>(str), std::strlen(str));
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
  // The board's long is 32 bits wide; conversion to a narrower signed type wraps (C++20).
  const std::int32_t board_value = static_cast<std::int32_t>(value);
  if (base != DEC || board_value >= 0) {
    return printNumber(static_cast<std::uint32_t>(board_value), static_cast<uint8_t>(base));
  }
  // Negate in unsigned arithmetic: the magnitude of INT32_MIN does not fit in an int32.
  const std::uint32_t magnitude = 0u - static_cast<std::uint32_t>(board_value);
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
  // infinity); the narrowing is always defined.
  return printFloat(static_cast<float>(value), static_cast<uint8_t>(digits));
}

size_t Print::println() {
  return write("\r\n");
}

size_t Print::println(const char* str) {
  const size_t n = print(str);
  return n + println();
}

size_t Print::println(char c) {
  const size_t n = print(c);
  return n + println();
}

size_t Print::println(unsigned char value, int base) {
  const size_t n = print(value, base);
  return n + println();
}

size_t Print::println(int value, int base) {
  const size_t n = print(value, base);
  return n + println();
}

size_t Print::println(unsigned int value, int base) {
  const size_t n = print(value, base);
  return n + println();
}

size_t Print::println(long value, int base) {
  const size_t n = print(value, base);
  return n + println();
}

size_t Print::println(unsigned long value, int base) {
  const size_t n = print(value, base);
  return n + println();
}

size_t Print::println(float value, int digits) {
  const size_t n = print(value, digits);
  return n + println();
}

size_t Print::println(double value, int digits) {
  const size_t n = print(value, digits);
  return n + println();
}

size_t Print::printNumber(unsigned long n, uint8_t base) {
  std::uint32_t rest = static_cast<std::uint32_t>(n);
  const std::uint32_t radix = base < 2 ? 10u : base;

  // Filled from the end, least significant digit first, so the text needs no reversal.
  char text[kMaxDigits + 1];
  char* first = &text[kMaxDigits];
  *first = '\0';
  do {
    const std::uint32_t digit = rest % radix;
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

  const std::uint32_t whole = float_to_u32_saturating(value);
  // `whole` converts back exactly (a float above 2^24 is already whole) except the saturated
  // 4294967295, which rounds to 2^32 <= value. So `rest` is >= 0 or NaN and no digit is negative.
  float rest = value - static_cast<float>(whole);
  count += printNumber(whole, DEC);

  if (digits > 0) {
    count += print('.');
  }
  for (uint8_t i = 0; i < digits; ++i) {
    rest *= 10.0f;
    const std::int32_t digit = float_to_i32_saturating(rest);
    // Passed on as the board passes it: the int32 bit pattern as an unsigned 32-bit number.
    count += printNumber(static_cast<std::uint32_t>(digit), DEC);
    rest -= static_cast<float>(digit);
  }
  return count;
}
