// The formats virtual times are written in (board/time.h): each case's text follows from the
// format's definition, so a change to any format, which pages, messages and tables read back,
// shows here.
#include "board/time.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace tavrel {
namespace {

struct FormatCase {
  const char* format;
  std::function<std::string(Picoseconds)> write;
  Picoseconds t;
  const char* text;
};

std::ostream& operator<<(std::ostream& out, const FormatCase& c) {
  return out << c.format << '(' << c.t << " ps)";
}

const auto kDuration = [](Picoseconds t) { return format_duration(t); };
const auto kExact = [](Picoseconds t) { return format_exact(t); };
const auto kSecondsExact = [](Picoseconds t) { return format_seconds_exact(t); };
const auto kSecondsFixed = [](Picoseconds t) { return format_seconds_fixed(t); };
const auto kSecondsShort = [](Picoseconds t) { return format_seconds_short(t); };
const auto kInSeconds = [](Picoseconds t) { return format_in_unit(t, kSecond, "s"); };
const auto kInMinutes = [](Picoseconds t) { return format_in_unit(t, kMinute, "min"); };
const auto kInHours = [](Picoseconds t) { return format_in_unit(t, kHour, "h"); };

class TimeFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(TimeFormat, WritesItsDefinedText) {
  EXPECT_EQ(GetParam().write(GetParam().t), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, TimeFormat,
    testing::Values(
        // Nine decimals, truncated to the nanosecond.
        FormatCase{"duration", kDuration, 0, "0.000000000s"},
        FormatCase{"duration", kDuration, 1'234'567 * kMicrosecond, "1.234567000s"},
        FormatCase{"duration", kDuration, kTickPeriod, "0.000976562s"},
        FormatCase{"duration", kDuration, 999, "0.000000000s"},
        FormatCase{"duration", kDuration, kSecond - 1, "0.999999999s"},
        FormatCase{"duration", kDuration, kLongestTime, "3600000.000000000s"},
        // The largest unit that states the time exactly.
        FormatCase{"exact", kExact, 0, "0ps"}, FormatCase{"exact", kExact, 4 * kMicrosecond, "4us"},
        FormatCase{"exact", kExact, kTickPeriod, "976562500ps"},
        FormatCase{"exact", kExact, 1'500 * kNanosecond, "1500ns"},
        FormatCase{"exact", kExact, 10 * kSecond, "10s"},
        FormatCase{"exact", kExact, 120 * kSecond, "2min"},
        FormatCase{"exact", kExact, 90 * kMinute, "90min"},
        FormatCase{"exact", kExact, 2 * kHour, "2h"},
        FormatCase{"exact", kExact, kMillisecond + 1, "1000000001ps"},
        // The fewest decimals that give the time back.
        FormatCase{"seconds_exact", kSecondsExact, 0, "0"},
        FormatCase{"seconds_exact", kSecondsExact, 1'500 * kMillisecond, "1.5"},
        FormatCase{"seconds_exact", kSecondsExact, kTickPeriod, "0.0009765625"},
        FormatCase{"seconds_exact", kSecondsExact, kSecond + kTickPeriod, "1.0009765625"},
        FormatCase{"seconds_exact", kSecondsExact, 1, "0.000000000001"},
        FormatCase{"seconds_exact", kSecondsExact, 86'400 * kSecond, "86400"},
        // Six decimals, rounded to the microsecond.
        FormatCase{"seconds_fixed", kSecondsFixed, 0, "0.000000s"},
        FormatCase{"seconds_fixed", kSecondsFixed, 1'500 * kMillisecond, "1.500000s"},
        FormatCase{"seconds_fixed", kSecondsFixed, 2'963'867 * kMicrosecond, "2.963867s"},
        FormatCase{"seconds_fixed", kSecondsFixed, 1'499'999, "0.000001s"},
        FormatCase{"seconds_fixed", kSecondsFixed, 2'500'001, "0.000003s"},
        FormatCase{"seconds_fixed", kSecondsFixed, kTickPeriod, "0.000977s"},
        // Rounded to the nanosecond, a half up, no trailing zeros.
        FormatCase{"seconds_short", kSecondsShort, 0, "0 s"},
        FormatCase{"seconds_short", kSecondsShort, 3'900 * kMillisecond, "3.9 s"},
        FormatCase{"seconds_short", kSecondsShort, 879'504'417 * kNanosecond, "0.879504417 s"},
        FormatCase{"seconds_short", kSecondsShort, 86'400 * kSecond, "86400 s"},
        FormatCase{"seconds_short", kSecondsShort, 499, "0 s"},
        FormatCase{"seconds_short", kSecondsShort, 1'499, "0.000000001 s"},
        FormatCase{"seconds_short", kSecondsShort, 1'500, "0.000000002 s"},
        FormatCase{"seconds_short", kSecondsShort, kTickPeriod, "0.000976563 s"},
        // A fraction that rounds up to a whole second carries into the seconds.
        FormatCase{"seconds_short", kSecondsShort, kSecond - 500, "1 s"},
        FormatCase{"seconds_short", kSecondsShort, 2 * kSecond - 600, "1.999999999 s"},
        // Six significant digits in the given unit.
        FormatCase{"in_unit", kInSeconds, 3 * kMinute, "180 s"},
        FormatCase{"in_unit", kInSeconds, 125 * kMicrosecond, "0.000125 s"},
        FormatCase{"in_unit", kInSeconds, 100 * kNanosecond, "1e-07 s"},
        FormatCase{"in_unit", kInSeconds, 1'234'567 * kSecond, "1.23457e+06 s"},
        FormatCase{"in_unit", kInMinutes, 90 * kSecond, "1.5 min"},
        FormatCase{"in_unit", kInMinutes, 2 * kHour, "120 min"},
        FormatCase{"in_unit", kInHours, 90 * kMinute, "1.5 h"}));

// What format_exact writes, parse_duration reads back to the same time.
TEST(TimeFormat, ExactTextParsesBack) {
  for (const Picoseconds t : {Picoseconds{1}, kTickPeriod, 7 * kMinute, kLongestTime}) {
    EXPECT_EQ(parse_duration(format_exact(t), nullptr), t) << format_exact(t);
  }
}

} // namespace
} // namespace tavrel
