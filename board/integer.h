// The one reader of integers written as text: settings, host writes, scenario and campaign files,
// command-line options, and the numbers in the tools' own protocols and in /proc.
//
// Contract:
// - `parse_integer<Integer>(text, grammar)` reads the whole text as one integer and returns it
//   when it fits in `Integer`; anything else (an empty text, a space anywhere, a character that is
//   not a digit of the base, digits only of a prefix, a value out of range) is nullopt. It never
//   throws, allocates nothing and reads nothing but `text`.
// - The grammar says what may come before the digits, on purpose per use, and nothing else
//   differs: `signs` none, '-' alone, or '+' or '-' (one sign at most); `hex` allows a "0x" or
//   "0X" prefix (after the sign) to digits 0-9, a-f, A-F, which then must follow. Without hex,
//   "0x10" is refused; digits are always ASCII, and leading zeros are allowed ("007" is 7).
// - A negative value fits a signed `Integer` only ("-0", where signs are allowed, is 0).
// - The grammars in use are named here: kSettingInteger (settings and host writes: "-5", "+5",
//   "0x1F"), kWholeNumber (campaign ranges and codes: as settings but no '+') and kDecimalDigits
//   (seeds, counts, indexes, process ids: digits alone, so nothing else is quietly read as one).
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace tavrel {

struct IntegerGrammar {
  enum class Signs { none, minus, plus_or_minus };
  Signs signs = Signs::none;
  bool hex = false;
};

inline constexpr IntegerGrammar kSettingInteger{IntegerGrammar::Signs::plus_or_minus, true};
inline constexpr IntegerGrammar kWholeNumber{IntegerGrammar::Signs::minus, true};
inline constexpr IntegerGrammar kDecimalDigits{IntegerGrammar::Signs::none, false};

namespace detail {

struct IntegerText {
  bool negative = false;
  std::uint64_t magnitude = 0;
};
// The sign and the magnitude (up to 2^64 - 1) of a text of `grammar`, or nullopt.
std::optional<IntegerText> read_integer_text(std::string_view text, IntegerGrammar grammar);

} // namespace detail

template <std::integral Integer = std::int64_t>
std::optional<Integer> parse_integer(std::string_view text,
                                     IntegerGrammar grammar = kSettingInteger) {
  static_assert(!std::is_same_v<Integer, bool>);
  const auto read = detail::read_integer_text(text, grammar);
  if (!read) {
    return std::nullopt;
  }
  using Unsigned = std::make_unsigned_t<Integer>;
  const auto largest = static_cast<std::uint64_t>(std::numeric_limits<Integer>::max());
  if (!read->negative || read->magnitude == 0) {
    if (read->magnitude > largest) {
      return std::nullopt;
    }
    return static_cast<Integer>(read->magnitude);
  }
  if constexpr (std::is_unsigned_v<Integer>) {
    return std::nullopt;
  } else {
    // The most negative value's magnitude is one more than the largest value's.
    if (read->magnitude > largest + 1) {
      return std::nullopt;
    }
    return static_cast<Integer>(static_cast<Unsigned>(std::uint64_t{0} - read->magnitude));
  }
}

} // namespace tavrel
