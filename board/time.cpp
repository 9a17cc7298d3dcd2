/*
 * Turns text into picosecond counts and counts back into text. Parsing stays in integers
 * throughout: parse_window splits its text and hands each side to parse_duration, which gathers
 * the digits into one whole number, scales it by the unit and refuses what is not exact. The
 * formatters are independent of each other and differ in whether they truncate, round or keep the
 * time exact; two of them go through a double. The parser's own messages use format_exact to state
 * the limit.
 */
#include "board/time.h"

#include "board/quote.h"

#include <array>
#include <cstdio>
#include <utility>

namespace tavrel {

namespace {

struct Unit {
  std::string_view name;
  Picoseconds scale;
};

// The order is free here, because parse_duration compares the whole suffix: "ms" cannot match "s".
constexpr std::array kUnits{Unit{"ps", kPicosecond},  Unit{"ns", kNanosecond},
                            Unit{"us", kMicrosecond}, Unit{"ms", kMillisecond},
                            Unit{"min", kMinute},     Unit{"s", kSecond},
                            Unit{"h", kHour}};

// A null error drops the message. Callers here ignore the result and return nullopt themselves.
bool fail(std::string* error, std::string message) {
  if (error != nullptr) {
    *error = std::move(message);
  }
  return false;
}

} // namespace

std::optional<TimeWindow> parse_window(std::string_view text, std::string* error) {
  // The first pair of dots splits the text, so "1s...5s" reads as "1s" and ".5s". A bare ".." is
  // accepted and means from 0 with no end.
  const std::size_t dots = text.find("..");
  if (dots == std::string_view::npos) {
    fail(error, "the time window is FROM..UNTIL, e.g. 1s..2s, ..2s or 1s.. (not " +
                    quote_excerpt(text) + ")");
    return std::nullopt;
  }
  TimeWindow window;
  const std::string_view from_text = text.substr(0, dots);
  const std::string_view until_text = text.substr(dots + 2);
  if (!from_text.empty()) {
    const auto from = parse_duration(from_text, error);
    if (!from) {
      return std::nullopt;
    }
    window.from = *from;
  }
  if (!until_text.empty()) {
    window.until = parse_duration(until_text, error);
    if (!window.until) {
      return std::nullopt;
    }
    // An equal end is refused as well, since [2s, 2s) would hold no instant.
    if (*window.until <= window.from) {
      fail(error, "the window ends before it starts");
      return std::nullopt;
    }
  }
  return window;
}

std::optional<Picoseconds> parse_duration(std::string_view text, std::string* error) {
  const std::string quoted = quote_excerpt(text);
  std::size_t digits_end = 0;
  // A sign, a space or an exponent is not taken as part of the number and ends up in the unit,
  // which then matches nothing. This is how negative times are refused.
  while (digits_end < text.size() &&
         ((text[digits_end] >= '0' && text[digits_end] <= '9') || text[digits_end] == '.')) {
    ++digits_end;
  }
  const std::string_view number = text.substr(0, digits_end);
  const std::string_view unit_name = text.substr(digits_end);
  const Unit* unit = nullptr;
  for (const Unit& candidate : kUnits) {
    if (candidate.name == unit_name) {
      unit = &candidate;
    }
  }
  const std::size_t dot = number.find('.');
  // One side of the point may be empty, so "5.s" and ".5s" pass, while a lone point or a second
  // one does not.
  const bool well_formed =
      !number.empty() && number != "." && unit != nullptr &&
      (dot == std::string_view::npos || number.find('.', dot + 1) == std::string_view::npos);
  if (!well_formed) {
    fail(error, quoted + " is not a time (a number with ps, ns, us, ms, s, min or h, e.g. 10s)");
    return std::nullopt;
  }
  const std::string_view whole = number.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
  // Exact decimal scaling: value = (whole * 10^k + fraction) * scale / 10^k, every step checked
  // for overflow (a text of any length reaches the checks, never undefined arithmetic).
  Picoseconds mantissa = 0;
  // Ten to the number of decimals. For "1.5ms" the mantissa is 15 and the divisor 10; the
  // reduction below makes the scale 100,000,000 and the divisor 1, giving 1,500,000,000 ps.
  Picoseconds divisor = 1;
  const auto append_digit = [&mantissa](char c) {
    return !__builtin_mul_overflow(mantissa, 10, &mantissa) &&
           !__builtin_add_overflow(mantissa, c - '0', &mantissa);
  };
  for (char c : whole) {
    if (!append_digit(c)) {
      fail(error, quoted + " is too long a time (at most " + format_exact(kLongestTime) + ")");
      return std::nullopt;
    }
  }
  for (char c : fraction) {
    // Trailing zeros count too: the divisor overflows at the nineteenth decimal, whatever the
    // digits are.
    if (!append_digit(c) || __builtin_mul_overflow(divisor, 10, &divisor)) {
      fail(error, quoted + " has too many decimals");
      return std::nullopt;
    }
  }
  // Reduce before multiplying so that long decimals of large units do not overflow.
  Picoseconds scale = unit->scale;
  while (divisor > 1 && scale % 10 == 0) {
    scale /= 10;
    divisor /= 10;
  }
  Picoseconds scaled = 0;
  // The quotient is only evaluated if the product fitted. It truncates, so a fraction of a
  // picosecond above the limit passes here and is caught by the remainder test.
  if (__builtin_mul_overflow(mantissa, scale, &scaled) || scaled / divisor > kLongestTime) {
    fail(error, quoted + " is too long a time (at most " + format_exact(kLongestTime) + ")");
    return std::nullopt;
  }
  // "1.5ps" leaves 15 % 10 = 5 and is refused; "1.0ps" leaves 0 and gives 1.
  if (scaled % divisor != 0) {
    fail(error, quoted + " is not a whole number of picoseconds");
    return std::nullopt;
  }
  return scaled / divisor;
}

std::string format_duration(Picoseconds t) {
  char text[48];
  std::snprintf(text, sizeof text, "%lld.%09llds", static_cast<long long>(t / kSecond),
                static_cast<long long>((t % kSecond) / kNanosecond));
  return text;
}

std::string format_seconds_exact(Picoseconds t) {
  std::string text = std::to_string(t / kSecond);
  Picoseconds fraction = t % kSecond;
  if (fraction == 0) {
    return text;
  }
  // Twelve decimals are whole picoseconds; trailing zeros are dropped.
  std::string decimals(12, '0');
  // Fills from the right, so leading zeros stay: 976,562,500 ps gives "000976562500", then
  // "0.0009765625".
  for (std::size_t digit = decimals.size(); digit-- > 0; fraction /= 10) {
    decimals[digit] = static_cast<char>('0' + fraction % 10);
  }
  decimals.erase(decimals.find_last_not_of('0') + 1);
  return text + "." + decimals;
}

std::string format_seconds_fixed(Picoseconds t) {
  char text[48];
  std::snprintf(text, sizeof text, "%.6fs", to_seconds(t));
  return text;
}

std::string format_seconds_short(Picoseconds t) {
  // Rounded as a whole, so that a fraction that rounds up to a second carries into the seconds.
  const Picoseconds nanoseconds = (t + kNanosecond / 2) / kNanosecond;
  // For 999,999,999,600 ps the rounding gives 1,000,000,000 ns, which splits into 1 and 0 and
  // prints as "1 s".
  const Picoseconds per_second = kSecond / kNanosecond;
  char text[48];
  std::snprintf(text, sizeof text, "%lld.%09lld", static_cast<long long>(nanoseconds / per_second),
                static_cast<long long>(nanoseconds % per_second));
  std::string out = text;
  // The point stops the trim, so "10.000000000" becomes "10." and keeps the zero of its ten.
  out.erase(out.find_last_not_of('0') + 1);
  if (out.back() == '.') {
    out.pop_back();
  }
  return out + " s";
}

std::string format_in_unit(Picoseconds t, Picoseconds unit, std::string_view unit_name) {
  char text[32];
  // Large quotients switch to an exponent: 1,234,567 ps in picoseconds gives "1.23457e+06". The
  // unit must not be zero.
  std::snprintf(text, sizeof text, "%.6g", static_cast<double>(t) / static_cast<double>(unit));
  return std::string(text) + ' ' + std::string(unit_name);
}

std::string format_exact(Picoseconds t) {
  static constexpr std::array kExactUnits{Unit{"h", kHour},         Unit{"min", kMinute},
                                          Unit{"s", kSecond},       Unit{"ms", kMillisecond},
                                          Unit{"us", kMicrosecond}, Unit{"ns", kNanosecond}};
  for (const Unit& unit : kExactUnits) {
    // Zero divides by every unit and would come out as "0h" without the first test. The units run
    // from largest to smallest, so 120 minutes gives "2h".
    if (t != 0 && t % unit.scale == 0) {
      return std::to_string(t / unit.scale) + std::string(unit.name);
    }
  }
  return std::to_string(t) + "ps";
}

} // namespace tavrel
