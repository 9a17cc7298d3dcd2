/*
 * Converts between the text a host types or reads and the table's variables, elements and raw
 * 32-bit words. Names are looked up in `kHostVariables`, whose entry then decides whether an index
 * is allowed and how large it may be. Values are parsed and formatted by `HostType`, with a float
 * carried as its bit pattern. Parsers stop at the first problem and describe it through the error
 * pointer, which must not be null.
 */
#include "board/host_text.h"

#include "board/quote.h"
#include "board/settings.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace tavrel {

namespace {

// Used only for arrays, so `count` is at least 2. With a count of 2 the text ends "[0] and [1]";
// with 4 it would end "[0] to [3]".
std::string element_range(const HostVariable& variable) {
  const std::string last = std::to_string(variable.count - 1);
  return std::string(variable.name) + (variable.count == 2 ? " has elements [0] and [1]"
                                                           : " has elements [0] to [" + last + "]");
}

std::optional<std::uint32_t> parse_integer_word(HostType type, std::string_view text,
                                                std::string* error) {
  const auto value = parse_integer(text);
  if (!value) {
    *error = quote_excerpt(text) + " is not an integer (decimal or 0x-hex)";
    return std::nullopt;
  }
  if (type == HostType::int32) {
    constexpr auto min = std::numeric_limits<std::int32_t>::min();
    constexpr auto max = std::numeric_limits<std::int32_t>::max();
    if (*value < min || *value > max) {
      *error = quote_excerpt(text) + " is out of range for int (" + std::to_string(min) + " to " +
               std::to_string(max) + ")";
      return std::nullopt;
    }
    // Keeps the two's complement bits, so "-1" becomes 0xFFFFFFFF, which `format_host_value` turns
    // back into -1 for the same type.
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(*value));
  }
  const bool byte = type == HostType::uint8;
  // The limit is held in 64 signed bits because 4294967295 does not fit a signed 32-bit integer.
  const std::int64_t max =
      byte ? std::numeric_limits<std::uint8_t>::max() : std::numeric_limits<std::uint32_t>::max();
  if (*value < 0 || *value > max) {
    *error = quote_excerpt(text) + " is out of range for " + (byte ? "uint8" : "uint32") +
             " (0 to " + std::to_string(max) + ")";
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint32_t> parse_float_word(std::string_view text, std::string* error) {
  std::string_view digits = text;
  // from_chars takes no '+'; a host may write one, but only one sign.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      // Emptying the view makes "+-1" and "++1" fail as malformed; otherwise from_chars would
      // accept the "-1" left after the plus.
      digits = {};
    }
  }
  float value = 0.0F;
  const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                             std::chars_format::general);
  // Syntax is judged before range: from_chars must have consumed the whole text, so "1.5x" is
  // refused here. For a well-formed number such as "1e39" it also reaches the end, and the range
  // check below reports it.
  if (digits.empty() || status == std::errc::invalid_argument ||
      end != digits.data() + digits.size()) {
    *error = quote_excerpt(text) + " is not a decimal number";
    return std::nullopt;
  }
  // from_chars reports a value that overflows to infinity or vanishes to zero as out of range.
  if (status == std::errc::result_out_of_range) {
    *error = quote_excerpt(text) + " is out of range for float";
    return std::nullopt;
  }
  // from_chars accepts "inf" and "nan" as valid spellings without an error, so they have to be
  // refused separately.
  if (!std::isfinite(value)) {
    *error = quote_excerpt(text) + " is not finite";
    return std::nullopt;
  }
  std::uint32_t word = 0;
  // Copying the bytes keeps the exact bit pattern: 1.5 becomes 0x3FC00000. A cast would convert
  // the number to 1 instead.
  std::memcpy(&word, &value, sizeof word);
  return word;
}

} // namespace

std::string host_variable_names() {
  std::string names;
  for (const HostVariable& variable : kHostVariables) {
    if (!names.empty()) {
      names += ", ";
    }
    names += variable.name;
  }
  return names;
}

// For an element within the table, `parse_host_element` reads the result back to the same element.
std::string host_element_name(HostElement element) {
  const HostVariable& variable = kHostVariables[element.variable];
  std::string name(variable.name);
  if (variable.count > 1) {
    name += "[" + std::to_string(element.index) + "]";
  }
  return name;
}

std::optional<HostName> parse_host_name(std::string_view text, std::string* error) {
  const std::size_t bracket = text.find('[');
  // Without a bracket, `find` gives npos and `substr` takes the whole text. The base name is
  // checked first, so an unknown name is reported as such even when its index is malformed too.
  const std::string_view base = text.substr(0, bracket);
  const auto variable = find_host_variable(base);
  if (!variable) {
    *error = "unknown variable " + quote_excerpt(base);
    return std::nullopt;
  }
  HostName name{*variable, std::nullopt};
  if (bracket == std::string_view::npos) {
    return name;
  }
  const HostVariable& table_entry = kHostVariables[*variable];
  if (table_entry.count == 1) {
    *error = std::string(table_entry.name) + " is not an array";
    return std::nullopt;
  }
  // Only "[digits]" at the very end; at most three digits keeps the arithmetic trivially small.
  const std::string_view inside = text.substr(bracket + 1);
  const std::size_t close = inside.find(']');
  const std::string_view digits = inside.substr(0, close);
  // For "data_adc_1[1]" the inside is "1]", so `close` is 1 and `close + 1` equals its size of 2.
  // Text after the bracket, an empty index or a sign fails; leading zeros pass, so "[001]" means
  // element 1.
  const bool well_formed = close != std::string_view::npos && close + 1 == inside.size() &&
                           !digits.empty() && digits.size() <= 3 &&
                           digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!well_formed) {
    *error = quote_excerpt(text) + " is not NAME or NAME[i]";
    return std::nullopt;
  }
  unsigned index = 0;
  for (char c : digits) {
    index = index * 10 + static_cast<unsigned>(c - '0');
  }
  if (index >= table_entry.count) {
    *error = element_range(table_entry) + ", not [" + std::to_string(index) + "]";
    return std::nullopt;
  }
  // The cast loses nothing: the index is below `count`, itself a uint8.
  name.index = static_cast<std::uint8_t>(index);
  return name;
}

std::optional<HostElement> parse_host_element(std::string_view text, std::string* error) {
  const auto name = parse_host_name(text, error);
  if (!name) {
    return std::nullopt;
  }
  const HostVariable& variable = kHostVariables[name->variable];
  // A bare array name is valid for `parse_host_name`, which leaves the index empty, but it does
  // not name a single word.
  if (variable.count > 1 && !name->index) {
    const std::string name(variable.name);
    *error = name + " is an array: name one element, " + name + "[0] to " + name + "[" +
             std::to_string(variable.count - 1) + "]";
    return std::nullopt;
  }
  // A variable that is not an array has no index and becomes element 0. The variable's index fits
  // a uint8, as `HostWritePolicy` asserts at most 32 variables.
  return HostElement{static_cast<std::uint8_t>(name->variable), name->index.value_or(0)};
}

const char* host_type_name(HostType type) {
  switch (type) {
  case HostType::int32:
    return "int";
  case HostType::uint32:
    return "uint32";
  case HostType::float32:
    return "float";
  case HostType::uint8:
    return "uint8";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

std::optional<std::uint32_t> parse_host_value(HostType type, std::string_view text,
                                              std::string* error) {
  if (type == HostType::float32) {
    return parse_float_word(text, error);
  }
  return parse_integer_word(type, text, error);
}

double host_value_as_number(HostType type, std::uint32_t word) {
  switch (type) {
  case HostType::int32:
    // The cast restores the sign before widening: 0xFFFFFFFF gives -1 here, but 4294967295 as a
    // uint32.
    return static_cast<std::int32_t>(word);
  case HostType::uint32:
  case HostType::uint8:
    return word;
  case HostType::float32: {
    float value = 0.0F;
    std::memcpy(&value, &word, sizeof value);
    return value;
  }
  }
  return 0;
}

std::string format_host_value(HostType type, std::uint32_t word) {
  switch (type) {
  case HostType::int32:
    return std::to_string(static_cast<std::int32_t>(word));
  case HostType::uint32:
  case HostType::uint8:
    return std::to_string(word);
  case HostType::float32: {
    float value = 0.0F;
    std::memcpy(&value, &word, sizeof value);
    // Shortest round-trip form; locale-independent, unlike printf.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminating zero, so the string is built from the range it reports. The
    // shortest form of a float fits well within 32 characters.
    return std::string(text, result.ptr);
  }
  }
  return {};
}

} // namespace tavrel
