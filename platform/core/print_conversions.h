// The host's float-to-integer conversions for Print's shared algorithm
// (platform/portable/Print.cpp): each imitates the Cortex-M4F VCVT instruction it stands for,
// saturating where a C++ conversion would be undefined. Included by that file only; the target
// image supplies its own (target/print_conversions.h), the instructions themselves.
#pragma once

#include <cmath>
#include <cstdint>

namespace print_conversions {

// VCVT.U32.F32: truncates toward zero; NaN and everything below 1 give 0, 2^32 and above give the
// largest value.
inline std::uint32_t float_to_u32(float value) {
  if (std::isnan(value) || value <= 0.0f) {
    return 0;
  }
  if (value >= 4294967296.0f) {
    return UINT32_MAX;
  }
  return static_cast<std::uint32_t>(value);
}

// VCVT.S32.F32: truncates toward zero; NaN gives 0, out-of-range values give the nearest end.
inline std::int32_t float_to_i32(float value) {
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

} // namespace print_conversions
