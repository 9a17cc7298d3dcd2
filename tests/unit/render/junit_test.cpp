// JUnit text: what XML 1.0 may carry goes in as itself or as a reference, every other byte as
// the visible text "\xNN"; and a verdict record crosses from a scenario's process intact.
#include "render/junit.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::sim {
namespace {

TEST(XmlEscape, KeepsWhatXmlCarriesAndNamesEveryOtherByte) {
  const struct {
    const char* name;
    std::string text;
    std::string escaped;
  } cases[] = {
      {"markup", "a<b&c>\"d'e", "a&lt;b&amp;c&gt;&quot;d&#39;e"},
      // Tab, line feed and carriage return are characters; an attribute would fold them to spaces
      // unless written as references.
      {"white_space", "\t\n\r", "&#9;&#10;&#13;"},
      {"control_bytes", std::string("\x01\x1f", 2) + std::string(1, '\0'), "\\x01\\x1f\\x00"},
      {"delete_is_a_character", "\x7f", "\x7f"},
      {"two_byte_utf8", "\xc3\xa9", "\xc3\xa9"},
      {"four_byte_utf8", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
      {"lone_byte", "\xff", "\\xff"},
      {"cut_sequence", "a\xc3", "a\\xc3"},
      {"overlong", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"not_a_character", "\xef\xbf\xbe", "\\xef\\xbf\\xbe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xml_escape(c.text), c.escaped) << c.name;
  }
}

TEST(ScenarioRecord, CrossesAsJsonAndRefusesAnythingElse) {
  ScenarioRecord record;
  record.path = "s.yaml";
  record.cases = {{"previous_SPS at 1s equal to 3", 3, ScenarioRecord::State::held, "it was 3"},
                  {"the run", 0, ScenarioRecord::State::failed, "s.yaml: expected ..."}};
  const auto back = record_from_json(to_json(record).dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->path, "s.yaml");
  ASSERT_EQ(back->cases.size(), 2U);
  EXPECT_EQ(back->cases[0].line, 3);
  EXPECT_EQ(back->cases[1].state, ScenarioRecord::State::failed);
  EXPECT_EQ(back->cases[1].text, "s.yaml: expected ...");
  for (const char* wrong : {"", "{", "[]", R"({"path": "s", "cases": [{"name": "x"}]})",
                            R"({"path": "s", "cases": [{"name": "x", "line": 1, "state": "odd",
                               "text": ""}]})"}) {
    EXPECT_FALSE(record_from_json(wrong)) << wrong;
  }
}

} // namespace
} // namespace tavrel::sim
