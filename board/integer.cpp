/*
 * Reads integer text into a sign and an unsigned 64-bit magnitude in one left-to-right pass,
 * leaving the fit to a particular type to parse_integer.
 */
#include "board/integer.h"

namespace tavrel::detail {

std::optional<IntegerText> read_integer_text(std::string_view text, IntegerGrammar grammar) {
  IntegerText read;
  if (!text.empty() && grammar.signs != IntegerGrammar::Signs::none &&
      (text.front() == '-' ||
       (text.front() == '+' && grammar.signs == IntegerGrammar::Signs::plus_or_minus))) {
    read.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::uint64_t base = 10;
  // A bare "0x" is too short to count as a prefix, so it stays decimal and is refused at the 'x'.
  if (grammar.hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  for (const char c : text) {
    std::uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint64_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint64_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Both steps need the check: 18446744073709551616 passes the last multiplication and overflows
    // only when its final 6 is added.
    if (__builtin_mul_overflow(read.magnitude, base, &read.magnitude) ||
        __builtin_add_overflow(read.magnitude, digit, &read.magnitude)) {
      return std::nullopt;
    }
  }
  return read;
}

} // namespace tavrel::detail
