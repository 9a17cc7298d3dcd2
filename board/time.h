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

// "1.234567000s"-style text for summaries; exact to the nanosecond.
std::string format_duration(Picoseconds t);
// The time in the largest unit that states it exactly: "4us", "976562500ps", "10s".
std::string format_exact(Picoseconds t);

} // namespace tavrel
