// The formatter's edge values: one table that the target image and a host program both run
// through their own Print, so the two outputs can be compared byte for byte.
//
// Each case is printed as `print(value, arg)` followed by `println()`. The values come from the
// host's Print tests (rounding in single precision, signs, infinities, NaN) plus the places where
// a float-to-integer conversion saturates (2^31, 2^32, FLT_MAX), the smallest subnormal, doubles
// narrowed across float's range and whole numbers at the ends of the 32-bit range in every base
// the core accepts. Values are given as bit patterns so no compiler's parsing is involved.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace print_edges {

enum Kind { kFloat, kDouble, kLong, kUnsignedLong };

struct Case {
  Kind kind;
  uint64_t bits; // float: low 32 bits; double: all 64; long: int32 pattern; unsigned long: value
  int arg;       // decimals for fractional values, base for whole numbers
};

const Case kCases[] = {
    {kFloat, 0x3BA3D70A, 2},          // 0.005
    {kFloat, 0x3BA71DE7, 2},          // 0.0051
    {kFloat, 0x3E000000, 2},          // 0.125
    {kFloat, 0x402B3333, 2},          // 2.675
    {kFloat, 0x42C7FD71, 2},          // 99.995
    {kFloat, 0x47F12064, 2},          // 123456.78
    {kFloat, 0xBA83126F, 2},          // -0.001
    {kFloat, 0x80000000, 2},          // -0
    {kFloat, 0x4B800000, 2},          // 16777216
    {kFloat, 0x00000000, 2},          // 0
    {kFloat, 0xC7000000, 2},          // -32768
    {kFloat, 0xBF800000, 2},          // -1
    {kFloat, 0x40200000, 0},          // 2.5
    {kFloat, 0x3F000000, 4},          // 0.5
    {kFloat, 0x7F800000, 2},          // +infinity
    {kFloat, 0xFF800000, 2},          // -infinity
    {kFloat, 0x7FC00000, 2},          // quiet NaN
    {kFloat, 0xFFC00000, 2},          // quiet NaN with the sign bit
    {kFloat, 0x7F800001, 2},          // signalling NaN
    {kFloat, 0x7F800000, 0},          // +infinity, no decimals
    {kFloat, 0x7FC00000, 5},          // NaN, five decimals
    {kFloat, 0x46FFFE00, 2},          // 32767
    {kFloat, 0x477FFF00, 2},          // 65535
    {kFloat, 0x4EFFFFFF, 2},          // 2147483520, the float below 2^31
    {kFloat, 0x4F000000, 2},          // 2^31
    {kFloat, 0x4F7FFFFF, 2},          // 4294967040, the float below 2^32
    {kFloat, 0x4F800000, 2},          // 2^32: the whole part saturates
    {kFloat, 0x501502F9, 2},          // 1e10
    {kFloat, 0xD01502F9, 3},          // -1e10
    {kFloat, 0x7F7FFFFF, 2},          // FLT_MAX
    {kFloat, 0xFF7FFFFF, 2},          // -FLT_MAX
    {kFloat, 0x00000001, 2},          // the smallest subnormal
    {kFloat, 0x00000001, 20},         // the same, twenty decimals
    {kFloat, 0x3DCCCCCD, 8},          // 0.1, eight decimals
    {kFloat, 0x449A522B, 6},          // 1234.5677
    {kFloat, 0x42F6E979, 10},         // 123.456, ten decimals
    {kFloat, 0x3F800000, 255},        // 1 with 255 decimals: the rounding term vanishes
    {kDouble, 0x7E37E43C8800759C, 2}, // 1e300: narrows to +infinity
    {kDouble, 0xFE37E43C8800759C, 2}, // -1e300
    {kDouble, 0x01A56E1FC2F8F359, 2}, // 1e-300: narrows to 0
    {kDouble, 0x7FEFFFFFFFFFFFFF, 2}, // DBL_MAX
    {kDouble, 0x47EFFFFFE0000000, 2}, // FLT_MAX exactly
    {kDouble, 0x47EFFFFFEFFFFFFF, 2}, // just below FLT_MAX + half an ulp: FLT_MAX
    {kDouble, 0x47EFFFFFF0000000, 2}, // FLT_MAX + half an ulp: a tie, rounds to infinity
    {kDouble, 0x3FC0000000000000, 2}, // 0.125
    {kDouble, 0x4005666666666666, 2}, // 2.675
    {kDouble, 0x3FB999999999999A, 9}, // 0.1
    {kDouble, 0x7FF8000000000001, 2}, // NaN with a payload
    {kLong, 0x80000000, 10},          // INT32_MIN
    {kLong, 0x7FFFFFFF, 10},          // INT32_MAX
    {kLong, 0xFFFFFFFF, 16},          // -1 in hex
    {kLong, 0xFFFFFFFF, 2},           // -1 in binary
    {kLong, 0xFFFFFFFF, 10},          // -1
    {kLong, 0x000000FF, 8},           // 255 in octal
    {kLong, 0x00003039, 0},           // 12345, base 0: decimal
    {kLong, 0x00003039, 1},           // 12345, base 1: decimal
    {kLong, 0x00000023, 36},          // 35 in base 36
    {kUnsignedLong, 0xFFFFFFFF, 10},  // 4294967295
    {kUnsignedLong, 0x00000000, 16},  // 0 in hex
};

const size_t kCount = sizeof kCases / sizeof kCases[0];

} // namespace print_edges
