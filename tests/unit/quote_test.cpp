// Quoting outside text in one-line messages (board/quote.h): the one form every message uses.

#include "board/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel {
namespace {

// A backslash is escaped like a control byte, so every backslash in the output starts an escape:
// the five characters a\x41 come out as a\x5Cx41 and cannot be read as an escaped A.
TEST(QuoteExcerpt, EscapesEveryByteThatIsNotPrintableAsciiAndItsOwnQuoteAndBackslash) {
  const struct {
    const char* name;
    // A std::string, not a C string, so that the "nul" row can carry its zero byte; that row
    // passes the length 3, without which the text would end at "a".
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
    EXPECT_EQ("'" + escape_line(c.text) + "'", c.quoted) << c.name << ": the same escaping";
  }
}

TEST(QuoteExcerpt, CutsAfterItsBytesAndSaysSoOutsideTheQuotes) {
  EXPECT_EQ(quote_excerpt(std::string(100, 'x'), 5), "'xxxxx'...");
  EXPECT_EQ(quote_excerpt(std::string(5, 'x'), 5), "'xxxxx'") << "exactly the limit: whole";
  // No limit is passed here: one byte over kExcerptBytes is the shortest text that shows where the
  // default cuts.
  EXPECT_EQ(quote_excerpt(std::string(kExcerptBytes + 1, 'y')),
            "'" + std::string(kExcerptBytes, 'y') + "'...");
  // The limit counts the text's bytes, not the escapes they become.
  EXPECT_EQ(quote_excerpt("\n\n\n", 2), "'\\x0A\\x0A'...");
}

// Unlike quote_excerpt(), escape_line() takes no limit and adds neither quotes nor dots.
TEST(EscapeLine, KeepsTheWholeTextOnOneLine) {
  const std::string long_text(1000, 'z');
  EXPECT_EQ(escape_line(long_text), long_text);
  EXPECT_EQ(escape_line("end of map\nnot found"), "end of map\\x0Anot found");
}

} // namespace
} // namespace tavrel
