// The run page's building blocks: min/max decimation keeps every extreme within a bounded number of
// points, and user text (serial bytes, paths, command lines) cannot become markup or end the
// page's data block.
#include "observe/minmax_series.h"
#include "render/html_page.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

namespace tavrel::sim {
namespace {

TEST(MinMaxSeries, KeepsAOneSampleSpikeAndTheLeastValueOfADayInAFewThousandPoints) {
  // A day of samples every 10 ms, flat at 100, one spike to 9000 at 12:00:00.01 and one dip to
  // -5 at 23:59:59.99.
  MinMaxSeries series(1500, kSecond);
  const Picoseconds step = 10 * kMillisecond;
  const Picoseconds spike = 12 * 3600 * kSecond + step;
  const Picoseconds dip = 24 * 3600 * kSecond - step;
  for (Picoseconds t = 0; t < 24 * 3600 * kSecond; t += step) {
    series.add(t, t == spike ? 9000.0 : t == dip ? -5.0 : 100.0);
  }
  const auto points = series.points();
  EXPECT_LE(points.size(), 3000u);
  EXPECT_GE(points.size(), 1000u); // the whole day, not the first part of it
  const auto high = std::max_element(points.begin(), points.end(),
                                     [](auto& a, auto& b) { return a.value < b.value; });
  const auto low = std::min_element(points.begin(), points.end(),
                                    [](auto& a, auto& b) { return a.value < b.value; });
  EXPECT_EQ(high->value, 9000.0);
  EXPECT_EQ(high->at, spike);
  EXPECT_EQ(low->value, -5.0);
  EXPECT_EQ(low->at, dip);
  EXPECT_TRUE(
      std::is_sorted(points.begin(), points.end(), [](auto& a, auto& b) { return a.at < b.at; }));
}

TEST(MinMaxSeries, KeepsEverySampleWhileTheyFitAndSkipsValuesThatAreNotNumbers) {
  MinMaxSeries series(10, kSecond);
  series.add(0, 1);
  series.add(3 * kSecond, 2);
  series.add(4 * kSecond, std::nan(""));
  ASSERT_EQ(series.points().size(), 2u);
  EXPECT_EQ(series.points()[1].at, 3 * kSecond);
  EXPECT_EQ(series.points()[1].value, 2);
}

TEST(HtmlText, EscapesEveryCharacterThatCouldStartMarkupOrEndAnAttribute) {
  EXPECT_EQ(html::escape("<script>a&b\"c'd</script>"),
            "&lt;script&gt;a&amp;b&quot;c&#39;d&lt;/script&gt;");
  // Bytes off the wire: printable ASCII kept, the rest shown, always valid UTF-8.
  EXPECT_EQ(html::visible_text(std::string("a\r\n\xff\x01<\tb", 8)), "a\\x0D\\x0A\\xFF\\x01< b");
}

TEST(HtmlText, DataCannotEndTheScriptBlockAndReadsBackTheSame) {
  const std::string hostile = "</script><script>alert(1)</script><!-- & \u2028";
  const nlohmann::ordered_json data{{"label", hostile}};
  const std::string text = html::json_for_script(data);
  EXPECT_EQ(text.find('<'), std::string::npos) << text;
  EXPECT_EQ(text.find('>'), std::string::npos) << text;
  EXPECT_EQ(nlohmann::json::parse(text)["label"], hostile);
}

TEST(HtmlPage, HasTheBodyOnceTheDataBlockOnceAndNoScriptEndInTheInlinedCode) {
  html::Page page;
  page.kind = "run";
  page.title = "a <b> title";
  page.body = "<p id=\"mine\">x</p>";
  page.data = nlohmann::ordered_json{{"x", "</script>"}};
  const std::string text = html::render(page);
  EXPECT_NE(text.find("<title>a &lt;b&gt; title</title>"), std::string::npos);
  EXPECT_NE(text.find("<body data-page=\"run\">"), std::string::npos);
  EXPECT_NE(text.find("Content-Security-Policy"), std::string::npos);
  // Three script elements (the data, the chart library, the page's own) and as many ends.
  std::size_t opened = 0;
  std::size_t closed = 0;
  for (std::size_t at = text.find("<script"); at != std::string::npos;
       at = text.find("<script", at + 1)) {
    ++opened;
  }
  for (std::size_t at = text.find("</script>"); at != std::string::npos;
       at = text.find("</script>", at + 1)) {
    ++closed;
  }
  EXPECT_EQ(opened, 3u);
  EXPECT_EQ(closed, 3u);
  EXPECT_EQ(text.find("sourceMappingURL"), std::string::npos);
}

} // namespace
} // namespace tavrel::sim
