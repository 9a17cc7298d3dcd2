// Print on the Cortex-M4F: the same algorithm as the board's core, with its float-to-integer
// conversions done by the FPU's own VCVT instructions rather than imitated, so the host build's
// imitation of their saturation (infinities, NaN, values of 2^32 and above) can be checked against
// the real thing.
//
// Invariants:
// - All fractional arithmetic is single precision; doubles are narrowed first (on this core that
//   is the run-time library's double-to-float routine, the one the board's build uses too).
// - The two conversions are inline VCVT.U32.F32 and VCVT.S32.F32 (round toward zero, saturating,
//   NaN to 0): no C++ conversion of an out-of-range float, which would be undefined.
#include "Print.h"

#include <string.h>

namespace {

uint32_t vcvt_u32(float value) {
  float converted;
  asm("vcvt.u32.f32 %0, %1" : "=t"(converted) : "t"(value));
  uint32_t bits;
  memcpy(&bits, &converted, sizeof bits);
  return bits;
}

int32_t vcvt_s32(float value) {
  float converted;
  asm("vcvt.s32.f32 %0, %1" : "=t"(converted) : "t"(value));
  int32_t bits;
  memcpy(&bits, &converted, sizeof bits);
  return bits;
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
  if (base != DEC || value >= 0) {
    return printNumber(static_cast<unsigned long>(value), static_cast<uint8_t>(base));
  }
  const size_t sign = print('-');
  return sign + printNumber(0ul - static_cast<unsigned long>(value), DEC);
}

size_t Print::print(unsigned long value, int base) {
  return printNumber(value, static_cast<uint8_t>(base));
}

size_t Print::print(float value, int digits) {
  return printFloat(value, static_cast<uint8_t>(digits));
}

size_t Print::print(double value, int digits) {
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
  const unsigned long radix = base < 2 ? 10 : base;
  char text[33];
  char* first = &text[32];
  *first = '\0';
  do {
    const unsigned long digit = n % radix;
    n /= radix;
    *--first = static_cast<char>(digit < 10 ? '0' + digit : 'A' + (digit - 10));
  } while (n != 0);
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

  const uint32_t whole = vcvt_u32(value);
  float rest = value - static_cast<float>(whole);
  count += printNumber(whole, DEC);
  if (digits > 0) {
    count += print('.');
  }
  for (uint8_t i = 0; i < digits; ++i) {
    rest *= 10.0f;
    const int32_t digit = vcvt_s32(rest);
    count += printNumber(static_cast<uint32_t>(digit), DEC);
    rest -= static_cast<float>(digit);
  }
  return count;
}
