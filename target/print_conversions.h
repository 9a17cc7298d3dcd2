// The target's float-to-integer conversions for Print's shared algorithm
// (platform/portable/Print.cpp): the FPU's own VCVT.U32.F32 and VCVT.S32.F32 (round toward zero,
// saturating, NaN to 0), inline, rather than imitated, so the host build's imitation
// (platform/core/print_conversions.h) is checked against the real thing. No C++ conversion of an
// out-of-range float, which would be undefined. Included by that file only.
#pragma once

#include <stdint.h>
#include <string.h>

namespace print_conversions {

// The converted value is left in a single-precision register: its bits are the integer.
template <typename Integer> Integer bits_of(float converted) {
  Integer bits;
  memcpy(&bits, &converted, sizeof bits);
  return bits;
}

inline uint32_t float_to_u32(float value) {
  float converted;
  asm("vcvt.u32.f32 %0, %1" : "=t"(converted) : "t"(value));
  return bits_of<uint32_t>(converted);
}

inline int32_t float_to_i32(float value) {
  float converted;
  asm("vcvt.s32.f32 %0, %1" : "=t"(converted) : "t"(value));
  return bits_of<int32_t>(converted);
}

} // namespace print_conversions
