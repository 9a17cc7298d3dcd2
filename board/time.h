// Virtual time: one integer count of picoseconds since reset.
//
// Contract: every duration and instant in the simulator is a `Picoseconds`. All unit conversions
// live here so that no other file spells a conversion factor. Nothing in the simulator reads the
// host clock except the pacing layer (board/pacing.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

using Picoseconds = std::int64_t;

inline constexpr Picoseconds kPicosecond = 1;
inline constexpr Picoseconds kNanosecond = 1'000;
inline constexpr Picoseconds kMicrosecond = 1'000'000;
inline constexpr Picoseconds kMillisecond = 1'000'000'000;
inline constexpr Picoseconds kSecond = 1'000'000'000'000;
inline constexpr Picoseconds kMinute = 60 * kSecond;
inline constexpr Picoseconds kHour = 60 * kMinute;

// The kernel tick: 32 cycles of the 32,768 Hz auxiliary clock, exactly 976,562,500 ps.
inline constexpr Picoseconds kTickPeriod = 32 * kSecond / 32'768;
static_assert(kTickPeriod == 976'562'500);

// The Energia core's millisecond count after `ticks` kernel ticks: 1,024 ticks make 1,000 ms,
// truncated as the core's integer arithmetic truncates.
constexpr std::uint64_t ticks_to_milliseconds(std::uint64_t ticks) {
  return ticks * 1000 / 1024;
}

// Whether a non-negative count is a whole multiple of a fixed positive divisor, by one
// multiplication instead of a division: for an odd divisor d with inverse i modulo 2^64, n is a
// multiple of d exactly when n * i (mod 2^64) <= (2^64 - 1) / d (Granlund and Montgomery); an even
// divisor's power of two is checked on the low bits. Hot paths ask this for every event they place.
class MultipleTest {
public:
  explicit constexpr MultipleTest(std::int64_t divisor)
      : shift_(trailing_zeros(static_cast<std::uint64_t>(divisor))),
        inverse_(odd_inverse(static_cast<std::uint64_t>(divisor) >> shift_)),
        limit_(~std::uint64_t{0} / (static_cast<std::uint64_t>(divisor) >> shift_)) {}
  // `n` >= 0.
  constexpr bool divides(std::int64_t n) const {
    const auto u = static_cast<std::uint64_t>(n);
    const std::uint64_t low_mask = (std::uint64_t{1} << shift_) - 1;
    return (u & low_mask) == 0 && (u >> shift_) * inverse_ <= limit_;
  }

private:
  static constexpr int trailing_zeros(std::uint64_t value) {
    int zeros = 0;
    while (zeros < 63 && (value & 1) == 0) {
      value >>= 1;
      ++zeros;
    }
    return zeros;
  }
  // Newton's iteration doubles the correct low bits each step: 3 bits from x = d, 96 after five.
  static constexpr std::uint64_t odd_inverse(std::uint64_t odd) {
    std::uint64_t inverse = odd;
    for (int step = 0; step < 5; ++step) {
      inverse *= 2 - odd * inverse;
    }
    return inverse;
  }

  int shift_;
  std::uint64_t inverse_;
  std::uint64_t limit_;
};

// The longest time any option or setting may state: 1000 h. Virtual time is an int64 count of
// picoseconds (at most about 2562 h), so a run's time plus two stated times never overflows: a
// time-out added to a transfer's start, a period added to the instant it repeats from.
inline constexpr Picoseconds kLongestTime = 1000 * kHour;

// Time of `bits` bit periods at `bits_per_second`, rounded to the nearest picosecond.
constexpr Picoseconds bit_time(std::int64_t bits, std::int64_t bits_per_second) {
  return (bits * kSecond + bits_per_second / 2) / bits_per_second;
}

constexpr double to_seconds(Picoseconds t) {
  return static_cast<double>(t) / kSecond;
}

// Parses "<number><unit>" with unit ps, ns, us, ms, s, min or h, e.g. "10s", "1.5ms", "250us".
// Decimals are converted exactly (no binary floating point); a result that is not a whole number of
// picoseconds, is negative or is longer than kLongestTime is rejected, whatever the text's length.
// Returns nullopt and sets *error on failure.
std::optional<Picoseconds> parse_duration(std::string_view text, std::string* error);

// A stretch of virtual time [from, until): until absent means "to the run's end".
struct TimeWindow {
  Picoseconds from = 0;
  std::optional<Picoseconds> until;
};
// Parses "FROM..UNTIL", where either side may be left out: "1s..2s", "..2s" (from 0), "1s.." (to
// the end). The one window syntax of every option, setting and scenario. Returns nullopt and sets
// *error (one line) for text without "..", a bad time, or an end not after the
// start.
std::optional<TimeWindow> parse_window(std::string_view text, std::string* error);

// Text for times: one function per format, each named for what it writes and used wherever that
// format is written (summaries, messages, pages and tables read these texts back, so a format
// never changes). Every one takes a time t >= 0.
//
// Whole seconds, a point, exactly nine decimals (t truncated to the nanosecond) and "s":
// "1.234567000s", "0.000000000s". The summaries, the serial sink's stamps, the kernel's messages.
std::string format_duration(Picoseconds t);
// The time in the largest of h, min, s, ms, us and ns that states it exactly, else in ps (0 is
// "0ps"): "4us", "976562500ps", "10s", "90min". What parse_duration reads back to the same time.
std::string format_exact(Picoseconds t);
// Seconds with the fewest decimals that give t back exactly (at most twelve: whole picoseconds),
// no point when t is whole seconds, no unit: "0", "1.5", "0.9765625", "0.000000000001".
std::string format_seconds_exact(Picoseconds t);
// Seconds with six decimals and "s", as printf's "%.6f" writes t in seconds as a double (rounded
// to the nearest microsecond): "1.500000s", "0.000001s". The scenario verdicts' times.
std::string format_seconds_fixed(Picoseconds t);
// Seconds rounded to the nearest nanosecond (a half up), without trailing zeros or a bare point,
// then " s": "3.9 s", "0.879504417 s", "86400 s".
std::string format_seconds_short(Picoseconds t);
// t in units of `unit` to six significant digits as printf's "%.6g" writes the quotient (as
// doubles), a space and `unit_name`: "1.5 min", "0.000125 s", "1e-07 s".
std::string format_in_unit(Picoseconds t, Picoseconds unit, std::string_view unit_name);

} // namespace tavrel
