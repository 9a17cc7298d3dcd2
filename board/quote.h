// Quoting outside text inside a one-line error message.
//
// Contract: `quote_excerpt(text)` is the text in single quotes, cut to its first `max_bytes` bytes
// (then followed by "..."), every byte other than printable ASCII, and the backslash and the quote
// themselves, written as \xNN (two upper-case hex digits). The result is one line whatever the
// text holds (NUL, CR, LF, terminal escapes, megabytes), and it reads back unambiguously: a
// backslash in the result always starts an escape. `escape_line(text)` is the same escaping of
// the whole text without the quotes, for a sentence another library wrote (which may hold a byte
// of its input) and for a line that must stay one line (a comment of a generated file).
// Every message of this project that quotes user text quotes it so.
// `terminal_text(text)` is for names printed as they are, in a table or a listing (a campaign's
// file, a run's parameters, its reproducer): valid UTF-8 stays as it is, the backslash included
// (a reproducer stays a command to paste), and only what a terminal would act on or could not
// show — C0 and C1 control characters, DEL, bytes that are not valid UTF-8 — is written as \xNN,
// one escape a byte. `valid_utf8(text)` says whether all of `text` is well-formed UTF-8 (no
// overlong form, surrogate or code point past U+10FFFF): what names in JSON may hold.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

inline constexpr std::size_t kExcerptBytes = 40;

std::string quote_excerpt(std::string_view text, std::size_t max_bytes = kExcerptBytes);
std::string escape_line(std::string_view text);
std::string terminal_text(std::string_view text);
bool valid_utf8(std::string_view text);

} // namespace tavrel
