// The one integer reader (board/integer.h): what each grammar accepts, and the range of the type
// read into, at both ends.
#include "board/integer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string_view>

namespace tavrel {
namespace {

// The lowest value's magnitude, 2^63, is one more than the highest value, 2^63 - 1, so the two
// ends need separate cases.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kUnsignedMax = std::numeric_limits<std::uint64_t>::max();

// One text read under one grammar. An empty value means that the text must be refused, which keeps
// a refusal distinct from a valid reading of 0.
struct SignedCase {
  // A view does not own its characters. The cases here view string literals, which last for the
  // whole program; a view of a temporary string would dangle by the time the test runs.
  std::string_view text;
  IntegerGrammar grammar;
  std::optional<std::int64_t> value;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case as its quoted text,
// so blanks at either end, as in " 1", stay visible.
std::ostream& operator<<(std::ostream& out, const SignedCase& c) {
  return out << '"' << c.text << '"';
}

class SignedInteger : public testing::TestWithParam<SignedCase> {};

TEST_P(SignedInteger, ReadsTheWholeTextOrNothing) {
  // Comparing optionals checks acceptance and value together: "1 " must give nullopt, not the 1
  // that a reader stopping at the blank would return.
  EXPECT_EQ(parse_integer(GetParam().text, GetParam().grammar), GetParam().value);
}

// The widest grammar here: either sign, and hexadecimal after 0x or 0X, so "0x1F" is 1 * 16 + 15 =
// 31. The sign counts in the range check: "-0x8000000000000000" is exactly kMin, while the same
// digits without the minus are one past kMax and refused.
INSTANTIATE_TEST_SUITE_P(
    Settings, SignedInteger,
    testing::Values(SignedCase{"0", kSettingInteger, 0}, SignedCase{"42", kSettingInteger, 42},
                    SignedCase{"007", kSettingInteger, 7}, SignedCase{"-5", kSettingInteger, -5},
                    SignedCase{"+5", kSettingInteger, 5}, SignedCase{"-0", kSettingInteger, 0},
                    SignedCase{"0x1F", kSettingInteger, 31},
                    SignedCase{"0X1f", kSettingInteger, 31},
                    SignedCase{"-0x10", kSettingInteger, -16},
                    SignedCase{"9223372036854775807", kSettingInteger, kMax},
                    SignedCase{"-9223372036854775808", kSettingInteger, kMin},
                    SignedCase{"0x7fffffffffffffff", kSettingInteger, kMax},
                    SignedCase{"-0x8000000000000000", kSettingInteger, kMin},
                    SignedCase{"9223372036854775808", kSettingInteger, std::nullopt},
                    SignedCase{"-9223372036854775809", kSettingInteger, std::nullopt},
                    SignedCase{"0x8000000000000000", kSettingInteger, std::nullopt},
                    SignedCase{"99999999999999999999999", kSettingInteger, std::nullopt},
                    SignedCase{"", kSettingInteger, std::nullopt},
                    SignedCase{"-", kSettingInteger, std::nullopt},
                    SignedCase{"+", kSettingInteger, std::nullopt},
                    SignedCase{"0x", kSettingInteger, std::nullopt},
                    SignedCase{"0xg", kSettingInteger, std::nullopt},
                    SignedCase{"x10", kSettingInteger, std::nullopt},
                    SignedCase{"1f", kSettingInteger, std::nullopt},
                    SignedCase{" 1", kSettingInteger, std::nullopt},
                    SignedCase{"1 ", kSettingInteger, std::nullopt},
                    SignedCase{"1.0", kSettingInteger, std::nullopt},
                    SignedCase{"1e3", kSettingInteger, std::nullopt},
                    SignedCase{"--1", kSettingInteger, std::nullopt},
                    SignedCase{"+-1", kSettingInteger, std::nullopt},
                    SignedCase{"1_000", kSettingInteger, std::nullopt}));

// Differs from the settings grammar in refusing a leading plus, before decimal and hexadecimal
// alike; a minus and the 0x prefix are still read.
INSTANTIATE_TEST_SUITE_P(WholeNumbers, SignedInteger,
                         testing::Values(SignedCase{"-5", kWholeNumber, -5},
                                         SignedCase{"0x10", kWholeNumber, 16},
                                         SignedCase{"12", kWholeNumber, 12},
                                         SignedCase{"+5", kWholeNumber, std::nullopt},
                                         SignedCase{"+0x10", kWholeNumber, std::nullopt}));

// Neither a sign nor a prefix is accepted, so "-5" is refused even though the type could hold it.
INSTANTIATE_TEST_SUITE_P(DecimalDigits, SignedInteger,
                         testing::Values(SignedCase{"12", kDecimalDigits, 12},
                                         SignedCase{"0", kDecimalDigits, 0},
                                         SignedCase{"-5", kDecimalDigits, std::nullopt},
                                         SignedCase{"+5", kDecimalDigits, std::nullopt},
                                         SignedCase{"0x10", kDecimalDigits, std::nullopt}));

// The type read into bounds the value; the grammar is the same.
TEST(IntegerRange, IsTheTypesRange) {
  // Each pair takes the type's last value and the one just beyond it, so an off-by-one limit or a
  // wrapped result fails.
  EXPECT_EQ(parse_integer<std::uint64_t>("18446744073709551615", kDecimalDigits), kUnsignedMax);
  EXPECT_EQ(parse_integer<std::uint64_t>("18446744073709551616", kDecimalDigits), std::nullopt);
  EXPECT_EQ(parse_integer<std::int32_t>("2147483647", kDecimalDigits), 2'147'483'647);
  EXPECT_EQ(parse_integer<std::int32_t>("2147483648", kDecimalDigits), std::nullopt);
  // The grammar must admit a minus, or the next line's refusal would say nothing about range. The
  // expected value is written as a subtraction because 2147483648 does not fit a 32-bit int.
  EXPECT_EQ(parse_integer<std::int32_t>("-2147483648", kWholeNumber), -2'147'483'647 - 1);
  EXPECT_EQ(parse_integer<std::int32_t>("-2147483649", kWholeNumber), std::nullopt);
  EXPECT_EQ(parse_integer<std::uint8_t>("255", kDecimalDigits), 255);
  EXPECT_EQ(parse_integer<std::uint8_t>("256", kDecimalDigits), std::nullopt);
  // A negative value has no unsigned form; minus zero is zero.
  EXPECT_EQ(parse_integer<std::uint64_t>("-1", kSettingInteger), std::nullopt);
  EXPECT_EQ(parse_integer<std::uint64_t>("-0", kSettingInteger), 0u);
}

} // namespace
} // namespace tavrel
