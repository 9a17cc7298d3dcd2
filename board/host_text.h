// How a host spells the debug table's names and values: parsing "NAME" and "NAME[i]", parsing
// and formatting the three word types. Messages quote outside text as board/quote.h says.
//
// Contract: pure functions of their arguments, on any thread. Every parser returns nullopt and
// one line in *error naming what is wrong; none reads past its input or keeps it.
#pragma once

#include "board/debug_access.h"
#include "board/time.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

// "sps_samples, previous_SPS, ...": every variable's name, for messages.
std::string host_variable_names();
// "sps_samples", or "data_adc_1[0]" for an element of an array.
std::string host_element_name(HostElement element);
// A name as a host spells it: "NAME" (a whole variable) or "NAME[i]" (decimal i, an element of an
// array).
struct HostName {
  std::size_t variable = 0;
  std::optional<std::uint8_t> index;
};
// Returns nullopt and sets *error (one line, naming what is wrong) for an unknown name, a
// malformed index, an index on a variable that is not an array or an index past the array's end.
std::optional<HostName> parse_host_name(std::string_view text, std::string* error);
// As parse_host_name, and an array must be named by element: the one word a write changes.
std::optional<HostElement> parse_host_element(std::string_view text, std::string* error);

// "int", "uint32" or "float".
const char* host_type_name(HostType type);
// Parses a value for `type` into its 32-bit representation. int: -2147483648..2147483647 and
// uint32: 0..4294967295, each in decimal or 0x-hex with an optional sign; float: a finite decimal
// (as C writes it, with an optional sign and exponent) that rounds to a float without overflowing
// or vanishing to zero. On failure returns nullopt and sets *error (one line, says why).
std::optional<std::uint32_t> parse_host_value(HostType type, std::string_view text,
                                              std::string* error);
// The value of a word of `type` as a number, exactly (a double holds every int32, uint32 and
// float).
double host_value_as_number(HostType type, std::uint32_t word);
// The value in decimal. Floats are written in the shortest form that reads back (strtof,
// std::from_chars) to the same bits: "0.1", "-0", "1e-45", "3.4028235e+38".
std::string format_host_value(HostType type, std::uint32_t word);

// A word a host writes at a virtual time (`--host-write TIME:NAME=VALUE`, a session's schedule).
struct TimedHostWrite {
  Picoseconds at = 0;
  HostElement element;
  std::uint32_t word = 0;
};

} // namespace tavrel
