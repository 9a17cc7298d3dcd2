// Quoting outside text inside a one-line error message.
//
// Contract: `quote_excerpt(text)` is the text in single quotes, cut to its first `max_bytes` bytes
// (then followed by "..."), every byte other than printable ASCII, and the backslash and the quote
// themselves, written as \xNN. The result is one line whatever the text holds (NUL, CR, LF,
// terminal escapes, megabytes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

inline constexpr std::size_t kExcerptBytes = 40;

std::string quote_excerpt(std::string_view text, std::size_t max_bytes = kExcerptBytes);

} // namespace tavrel
