// Quoting outside text in one-line messages (board/quote.h): the one form every message uses.

#include "board/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel {
namespace {

// The expected column is C++ source, so a doubled backslash there is one character of output: a
// carriage return becomes the four characters \x0D, with two uppercase hex digits. Escaping the
// quote and the backslash keeps the form unambiguous: the only bare quotes are the outer pair, and
// a backslash in the output starts an escape.
TEST(QuoteExcerpt, EscapesEveryByteThatIsNotPrintableAsciiAndItsOwnQuoteAndBackslash) {
  const struct {
    const char* name;
    // A std::string, not a pointer, so that the nul row can state its length of 3; built from a
    // bare pointer, the text would end at "a".
    std::string text;
    std::string quoted;
  } cases[] = {
      {"plain", "nack@1s", "'nack@1s'"},
      {"empty", "", "''"},
      {"space_and_tilde", " ~", "' ~'"},
      {"line_breaks", "a\r\nb", "'a\\x0D\\x0Ab'"},
      {"nul", std::string("a\0b", 3), "'a\\x00b'"},
      {"delete_and_high_bytes", "\x7F\xC3\xA9\xFF", "'\\x7F\\xC3\\xA9\\xFF'"},
      {"terminal_escape", "\x1B[2J", "'\\x1B[2J'"},
      {"its_quote", "it's", "'it\\x27s'"},
      {"its_backslash", "a\\x41", "'a\\x5Cx41'"},
      {"double_quote_is_printable", "\"", "'\"'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_excerpt(c.text), c.quoted) << c.name;
    // Holds only for rows within the default limit, since quote_excerpt cuts longer text and
    // escape_line does not.
    EXPECT_EQ("'" + escape_line(c.text) + "'", c.quoted) << c.name << ": the same escaping";
  }
}

TEST(QuoteExcerpt, CutsAfterItsBytesAndSaysSoOutsideTheQuotes) {
  // With the dots outside the closing quote, a cut text can't be confused with one that itself
  // ends in three dots.
  EXPECT_EQ(quote_excerpt(std::string(100, 'x'), 5), "'xxxxx'...");
  EXPECT_EQ(quote_excerpt(std::string(5, 'x'), 5), "'xxxxx'") << "exactly the limit: whole";
  EXPECT_EQ(quote_excerpt(std::string(kExcerptBytes + 1, 'y')),
            "'" + std::string(kExcerptBytes, 'y') + "'...");
  // The limit counts the text's bytes, not the escapes they become.
  EXPECT_EQ(quote_excerpt("\n\n\n", 2), "'\\x0A\\x0A'...");
}

TEST(EscapeLine, KeepsTheWholeTextOnOneLine) {
  const std::string long_text(1000, 'z');
  EXPECT_EQ(escape_line(long_text), long_text);
  EXPECT_EQ(escape_line("end of map\nnot found"), "end of map\\x0Anot found");
}

// A valid multi-byte sequence is kept whole, while the bytes of a broken one are escaped one by
// one: after the cut E2 82, the x that follows still shows as itself. Valid encoding alone is not
// enough, as C2 80 to C2 9F encode control characters and are escaped too; C2 A0 is the first
// kept. Backslashes stay bare, so this form can't be turned back into the original bytes.
TEST(TerminalText, EscapesWhatATerminalWouldActOnAndKeepsValidUtf8) {
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "runs/0001-ab.yaml", "runs/0001-ab.yaml"},
      {"empty", "", ""},
      {"utf8_kept",
       "temp\xC2\xB0"
       "C \xE2\x82\xAC \xF0\x9F\x98\x80",
       "temp\xC2\xB0"
       "C \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"backslash_and_quotes_kept", "'a'\\''b\"", "'a'\\''b\""},
      {"escape_sequence", "a\x1B[31mred\x1B[0m", "a\\x1B[31mred\\x1B[0m"},
      {"osc_title", "\x1B]0;owned\x07", "\\x1B]0;owned\\x07"},
      {"line_breaks_and_tab", "a\r\nb\tc", "a\\x0D\\x0Ab\\x09c"},
      {"nul", std::string("a\0b", 3), "a\\x00b"},
      {"delete", "\x7F", "\\x7F"},
      {"c1_csi",
       "\xC2\x9B"
       "2J",
       "\\xC2\\x9B"
       "2J"},
      {"c1_first_and_last", "\xC2\x80\xC2\x9F\xC2\xA0", "\\xC2\\x80\\xC2\\x9F\xC2\xA0"},
      {"raw_c1_byte",
       "\x9B"
       "2J",
       "\\x9B"
       "2J"},
      {"lone_continuation", "\x80", "\\x80"},
      {"overlong_slash", "\xC0\xAF", "\\xC0\\xAF"},
      {"overlong_three_bytes", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
      {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"past_u10ffff", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"cut_sequence", "\xE2\x82", "\\xE2\\x82"},
      {"cut_then_ascii", "\xE2\x82x", "\\xE2\\x82x"},
      {"invalid_lead", "\xFF\xFE", "\\xFF\\xFE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_text(c.text), c.shown) << c.name;
  }
}

} // namespace
} // namespace tavrel
