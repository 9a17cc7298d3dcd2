// --report FILE.html as a user meets it on disk: one whole file that replaces FILE only once it is
// complete, with user text in it as text. (What the page shows is checked in a browser:
// tests/browser/run_page_test.py.)
#include "run_sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

std::string scenario(const char* name) {
  return std::string(TAVREL_SOURCE_DIR) + "/scenarios/" + name;
}

TEST(RunPage, AScenarioRunWritesOneWholePageInPlaceOfTheOldFileAndNothingElse) {
  TempDir dir;
  std::ofstream(dir.path("r.html")) << "old";
  const SimRun run =
      run_sim({"--scenario", scenario("humidity-sensor-leaves.yaml"), "--serial", "none",
               "--report", dir.path("r.html"), "--stats-json", dir.path("s.json")});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(names_in(dir.path("")), (std::vector<std::string>{"r.html", "s.json"}));
  const std::string page = read_file(dir.path("r.html"));
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_TRUE(page.ends_with("</html>\n"));
  EXPECT_NE(page.find("class=\"verdict good\">passed</span>"), std::string::npos);
  const auto stats = nlohmann::json::parse(read_file(dir.path("s.json")));
  EXPECT_NE(page.find("data-figure=\"reports\">" + stats["reports"].dump() + "<"),
            std::string::npos);
  EXPECT_NE(
      page.find("data-figure=\"bus.0x40.nacks\">" + stats["bus"]["0x40"]["nacks"].dump() + "<"),
      std::string::npos);
  // A 14-second run is far from the bound of a few thousand points a series.
  EXPECT_LT(page.size(), 1'000'000u);
}

TEST(RunPage, ARunWithoutAScenarioIsJudgedByHowItEnded) {
  TempDir dir;
  const SimRun run = run_sim(
      {"--duration", "3s", "--speed", "max", "--serial", "none", "--report", dir.path("r.html")});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string page = read_file(dir.path("r.html"));
  EXPECT_NE(page.find("class=\"verdict good\">ended</span>"), std::string::npos);
  EXPECT_EQ(page.find("id=\"expectations\""), std::string::npos);
}

TEST(RunPage, AStartThatFailsLeavesTheOldFileAndNoTemporaryOne) {
  TempDir dir;
  std::ofstream(dir.path("r.html")) << "old";
  const SimRun run = run_sim({"--duration", "1s", "--speed", "max", "--report", dir.path("r.html"),
                              "--dump-vars=/nonexistent/x"});
  EXPECT_EQ(run.exit_status, 1) << run.err;
  EXPECT_EQ(read_file(dir.path("r.html")), "old");
  EXPECT_EQ(names_in(dir.path("")), std::vector<std::string>{"r.html"});
}

TEST(RunPage, ADirectoryIsRefusedBeforeTheRun) {
  TempDir dir;
  std::filesystem::create_directory(dir.path("r.html"));
  const SimRun run =
      run_sim({"--duration", "1s", "--speed", "max", "--report", dir.path("r.html")});
  EXPECT_EQ(run.exit_status, 1) << run.err;
  EXPECT_NE(run.err.find("cannot open --report file"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Is a directory"), std::string::npos) << run.err;
}

TEST(RunPage, ATextThatMustNeverComeIsShownWithTheLinesAroundItsArrival) {
  TempDir dir;
  std::ofstream(dir.path("never.yaml")) << "run: {duration: 2s}\n"
                                           "expect:\n"
                                           "  - {serial: \"b\\r\\n\", never: true}\n";
  const SimRun run = run_sim(
      {"--scenario", dir.path("never.yaml"), "--serial", "none", "--report", dir.path("r.html")});
  ASSERT_EQ(run.exit_status, 1) << run.err;
  // "... it was seen at 5347us" (the time the text's last byte left the wire).
  const std::string said = run.err.substr(run.err.find("it was seen at "));
  const std::string page = read_file(dir.path("r.html"));
  const std::size_t around = page.find("<h3 class=\"around\" data-index=\"0\">Around ");
  ASSERT_NE(around, std::string::npos) << said;
  // The lines before the instant end with the report's "a" line and its value; the first line
  // after it is the "b" line that was not to come.
  const std::size_t mark = page.find("<span class=\"instant\">", around);
  const std::size_t end = page.find("</pre>", mark);
  ASSERT_NE(mark, std::string::npos);
  const std::string after = page.substr(mark, end - mark);
  const std::size_t first_after = after.find("s</span>  ");
  ASSERT_NE(first_after, std::string::npos) << after;
  EXPECT_EQ(after.substr(first_after + 10, 2), "b\n") << after;
}

TEST(RunPage, TextFromTheCommandLineIsShownAsTextNeverAsMarkup) {
  // A scenario whose path holds markup: the page names it in its title, its heading, the command
  // line and each expectation's place.
  TempDir dir;
  std::filesystem::create_directory(dir.path("x<"));
  const std::string path = dir.path("x</script><i>.yaml");
  std::filesystem::copy_file(scenario("humidity-sensor-leaves.yaml"), path);
  const SimRun run =
      run_sim({"--scenario", path, "--serial", "none", "--report", dir.path("r.html")});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string page = read_file(dir.path("r.html"));
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_EQ(page.find("x</script>"), std::string::npos);
  EXPECT_NE(page.find("x&lt;/script&gt;&lt;i&gt;.yaml"), std::string::npos);
  // The copy button's text is the command as typed, quoted for a shell.
  EXPECT_NE(page.find("--scenario &#39;" + dir.path("x&lt;/script&gt;&lt;i&gt;.yaml") + "&#39;"),
            std::string::npos);
}

} // namespace
} // namespace tavrel::testing
