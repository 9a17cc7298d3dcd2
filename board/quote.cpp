/*
 * Passes printable ASCII through and turns every other byte into a four-character hex escape, so a
 * line feed (10) comes out as \x0A.
 */
#include "board/quote.h"

namespace tavrel {

std::string quote_excerpt(std::string_view text, std::size_t max_bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string quoted = "'";
  for (std::size_t i = 0; i < text.size() && i < max_bytes; ++i) {
    // Bytes from 0x80 up must not go negative here, or the shift below would index outside kHex.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '\'') {
      quoted += static_cast<char>(c);
    } else {
      quoted += "\\x";
      quoted += kHex[c >> 4];
      quoted += kHex[c & 0xF];
    }
  }
  quoted += text.size() > max_bytes ? "'..." : "'";
  return quoted;
}

} // namespace tavrel
