// Bytes off the wire into the lines the firmware printed: an LF ends a line, CR LF and LF alone
// both do, a long line is kept cut and still ends, and what is under way stays apart.
#include "observe/serial_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

struct Case {
  const char* name;
  std::string bytes;
  std::size_t longest;
  std::vector<std::string> lines; // in the order they ended
  std::string partial;            // what is left under way
  sim::SerialLines::Ends ends = sim::SerialLines::Ends::dropped;
};

constexpr auto kKept = sim::SerialLines::Ends::kept;

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class SerialLinesCases : public ::testing::TestWithParam<Case> {};

TEST_P(SerialLinesCases, EndAtEachLineFeed) {
  const Case& c = GetParam();
  sim::SerialLines lines(c.longest, c.ends);
  std::vector<std::string> ended;
  for (const char byte : c.bytes) {
    if (lines.put(static_cast<std::uint8_t>(byte))) {
      ended.push_back(lines.line());
    }
  }
  EXPECT_EQ(ended, c.lines);
  EXPECT_EQ(lines.partial(), c.partial);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, SerialLinesCases,
    ::testing::Values(Case{"crlf", "a\r\n21.50\r\n", 100, {"a", "21.50"}, ""},
                      Case{"lf_alone", "x\ny", 100, {"x"}, "y"},
                      Case{"blank_lines", "\r\n\n", 100, {"", ""}, ""},
                      // The CR stays while the line is under way: it may be a CR LF's.
                      Case{"cr_under_way", "b\r", 100, {}, "b\r"},
                      Case{"cr_inside_is_kept", "a\rb\r\n", 100, {"a\rb"}, ""},
                      // Cut at 3 bytes: the CR is among those dropped, the LF still ends it.
                      Case{"long_line_cut", "abcdef\r\nz\n", 3, {"abc", "z"}, ""},
                      Case{"nothing", "", 100, {}, ""},
                      // Kept ends: every byte as it was sent, for a presentation to write.
                      Case{"kept_crlf", "a\r\n\nb\r", 100, {"a\r\n", "\n"}, "b\r", kKept},
                      Case{"kept_long_line_cut", "abcdef\n", 3, {"abc"}, "", kKept}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(SerialLines, AnUnfinishedLineEndsAsIfItsLineFeedHadCome) {
  sim::SerialLines lines(100);
  for (const char byte : std::string("first\r\nlast\r")) {
    lines.put(static_cast<std::uint8_t>(byte));
  }
  EXPECT_EQ(lines.line(), "first");
  lines.end_partial();
  EXPECT_EQ(lines.line(), "last");
  EXPECT_EQ(lines.partial(), "");
}

TEST(SerialLines, AnUnfinishedLineWithItsEndsKeptIsWhatWasSent) {
  sim::SerialLines lines(100, kKept);
  for (const char byte : std::string("last\r")) {
    lines.put(static_cast<std::uint8_t>(byte));
  }
  lines.end_partial();
  EXPECT_EQ(lines.line(), "last\r");
}

} // namespace
} // namespace tavrel::testing
