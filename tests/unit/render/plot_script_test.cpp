// The picture `--plot` draws, read from its gnuplot script: the time unit, each panel's range,
// the shaded fault windows, the marked events and expectations, and labels that never share a
// place. Expected values follow from the content and the picture's stated rules (a 5 % margin, s
// up to 3 min, min up to 3 h, h beyond).
#include "render/plot.h"

#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::sim {
namespace {

constexpr std::size_t kHumidity = 2;
constexpr std::size_t kTemperature = 3;
constexpr std::size_t kLight = 4;
constexpr const char* kHeld = "#1a9850";
constexpr const char* kFailed = "#d73027";

using ::tavrel::testing::lines_of;

// A variable's expectation at one time.
PlotContent::Check variable_check(Picoseconds at, bool held, std::string label, std::size_t series,
                                  double value) {
  PlotContent::Check check;
  check.from = at;
  check.held = held;
  check.label = std::move(label);
  check.series = series;
  check.value = value;
  return check;
}

// The script's lines from the one starting with `first` up to the next `plot` command.
std::vector<std::string> section(const std::string& script, const std::string& first) {
  std::vector<std::string> out;
  bool inside = false;
  for (const std::string& line : lines_of(script)) {
    if (!inside && line.rfind(first, 0) == 0) {
      inside = true;
    }
    if (inside) {
      out.push_back(line);
      if (line.rfind("plot ", 0) == 0) {
        break;
      }
    }
  }
  return out;
}

std::pair<double, double> yrange_of(const std::string& script, const std::string& panel) {
  for (const std::string& line : section(script, "# panel: " + panel)) {
    double low = 0;
    double high = 0;
    if (std::sscanf(line.c_str(), "set yrange [%lf:%lf]", &low, &high) == 2) {
      return {low, high};
    }
  }
  ADD_FAILURE() << "no range for " << panel;
  return {0, 0};
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& line : lines) {
    if (line.rfind(start, 0) == 0) {
      return true;
    }
  }
  return false;
}

// Where a "set label N 'TEXT' at X, Y ..." line puts its label, in the strip's coordinates.
struct StripLabel {
  std::string text;
  double x = 0;
  double y = 0;
};

std::vector<StripLabel> strip_labels(const std::string& script) {
  std::vector<StripLabel> labels;
  for (const std::string& line : section(script, "# strip")) {
    const std::size_t open = line.find('\'');
    const std::size_t close = line.find('\'', open + 1);
    const std::size_t at = line.find("' at ");
    if (line.rfind("set label", 0) != 0 || at == std::string::npos ||
        line.find("at screen") != std::string::npos) {
      continue;
    }
    StripLabel label{line.substr(open + 1, close - open - 1)};
    if (std::sscanf(line.c_str() + at + 5, "%lf, %lf", &label.x, &label.y) == 2) {
      labels.push_back(label);
    }
  }
  return labels;
}

PlotContent content_of(Picoseconds end) {
  PlotContent content;
  content.format = "png";
  content.title = "test";
  content.end = end;
  return content;
}

struct UnitCase {
  Picoseconds end;
  const char* unit;
  double axis_end; // the run's end in that unit
};

class PlotTimeUnit : public ::testing::TestWithParam<UnitCase> {};

TEST_P(PlotTimeUnit, IsChosenFromTheRunsLengthAndNamedOnTheAxis) {
  const UnitCase& c = GetParam();
  EXPECT_STREQ(time_unit(c.end).name, c.unit);
  const std::string script = plot_script(content_of(c.end), "picture");
  EXPECT_NE(script.find("set xlabel 'virtual time (" + std::string(c.unit) + ")'"),
            std::string::npos);
  double axis_end = 0;
  const std::size_t at = script.find("set xrange [0:");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(std::sscanf(script.c_str() + at, "set xrange [0:%lf]", &axis_end), 1);
  EXPECT_DOUBLE_EQ(axis_end, c.axis_end);
}

INSTANTIATE_TEST_SUITE_P(
    Plot, PlotTimeUnit,
    ::testing::Values(UnitCase{2 * kSecond, "s", 2}, UnitCase{60 * kSecond, "s", 60},
                      UnitCase{3 * kMinute, "s", 180}, UnitCase{4 * kMinute, "min", 4},
                      UnitCase{kHour, "min", 60}, UnitCase{3 * kHour, "min", 180},
                      UnitCase{24 * kHour, "h", 24}));

TEST(PlotScript, PadsEachPanelsRangeAroundItsValuesAndWhatIsExpectedOfThem) {
  PlotContent content = content_of(10 * kSecond);
  // Humidity from 40 to 50: 5 % of the span, 0.5, either side.
  content.series[kHumidity] = {{0, 40}, {kSecond, 50}};
  // A flat temperature of 22: 5 % of its magnitude, 1.1, either side.
  content.series[kTemperature] = {{0, 22}, {5 * kSecond, 22}};
  // A flat light reading of 0: at least 1 either side.
  content.series[kLight] = {{0, 0}, {5 * kSecond, 0}};
  const std::string plain = plot_script(content, "picture");
  const auto humidity = yrange_of(plain, "humidity");
  EXPECT_DOUBLE_EQ(humidity.first, 39.5);
  EXPECT_DOUBLE_EQ(humidity.second, 50.5);
  const auto temperature = yrange_of(plain, "temperature");
  EXPECT_DOUBLE_EQ(temperature.first, 20.9);
  EXPECT_DOUBLE_EQ(temperature.second, 23.1);
  const auto light = yrange_of(plain, "light");
  EXPECT_DOUBLE_EQ(light.first, -1);
  EXPECT_DOUBLE_EQ(light.second, 1);
  // The rate code's codes 0 to 7, half a code clear of the frame.
  const auto rate = yrange_of(plain, "rate code");
  EXPECT_DOUBLE_EQ(rate.first, -0.5);
  EXPECT_DOUBLE_EQ(rate.second, 7.5);

  // 60 %RH expected at 8 s: the range takes it in (40 to 60, 1 either side).
  content.checks.push_back(
      variable_check(8 * kSecond, false, "humidity_g at 8s equal to 60", kHumidity, 60));
  const auto expected = yrange_of(plot_script(content, "picture"), "humidity");
  EXPECT_DOUBLE_EQ(expected.first, 39);
  EXPECT_DOUBLE_EQ(expected.second, 61);
}

TEST(PlotScript, ShadesFaultWindowsAndMarksEventsAndExpectationsAtTheirTimes) {
  // The humidity sensor away from 4 s to 8 s of a 14 s run, three steps, three expectations.
  PlotContent content = content_of(14 * kSecond);
  content.series[kHumidity] = {{0, 50}, {14 * kSecond, 50}};
  content.faults.push_back({"hdc1010", "nack", 4 * kSecond, 8 * kSecond});
  content.events = {{4 * kSecond, "hdc1010.fault=nack", false},
                    {5 * kSecond, "hdc1010.humidity_pct=60", false},
                    {6500 * kMillisecond, "sps_samples=7", true}};
  const PlotContent::Check at_time =
      variable_check(3900 * kMillisecond, true, "humidity_g at 3900ms equal to 50", kHumidity, 50);
  PlotContent::Check window;
  window.from = 4 * kSecond;
  window.until = 8 * kSecond;
  window.held = false;
  window.label = "reports ending in 4s..8s at least 250";
  PlotContent::Check whole_run;
  whole_run.held = true;
  whole_run.label = "bus.0x40.nacks at least 4";
  content.checks = {at_time, window, whole_run};
  const std::string script = plot_script(content, "picture");
  const std::vector<std::string> lines = lines_of(script);

  EXPECT_TRUE(has_line_starting(lines, "set object 1 rectangle from 4, graph 0 to 8, graph 1 "));
  EXPECT_TRUE(has_line_starting(lines, "set arrow 1 from 4, graph 0 to 4, graph 1 nohead"));
  EXPECT_TRUE(has_line_starting(lines, "set arrow 2 from 5, graph 0 to 5, graph 1 nohead"));
  EXPECT_TRUE(has_line_starting(lines, "set arrow 3 from 6.5, graph 0 to 6.5, graph 1 nohead"));

  // The strip: each event's number and each timed expectation's at its time, in its colour.
  const std::vector<StripLabel> labels = strip_labels(script);
  std::vector<std::pair<std::string, double>> placed;
  for (const StripLabel& label : labels) {
    placed.emplace_back(label.text, label.x);
  }
  for (const auto& wanted : std::vector<std::pair<std::string, double>>{
           {"1", 4}, {"2", 5}, {"3", 6.5}, {"E1", 3.9}, {"E2", 4}}) {
    EXPECT_NE(std::find(placed.begin(), placed.end(), wanted), placed.end()) << wanted.first;
  }
  // The whole run's expectation has no time: the legend alone lists it.
  for (const StripLabel& label : labels) {
    EXPECT_NE(label.text, "E3");
  }
  const std::vector<std::string> strip = section(script, "# strip");
  const auto colour_of = [&](const std::string& text) {
    for (const std::string& line : strip) {
      if (line.find(" '" + text + "' at ") != std::string::npos) {
        return line.substr(line.find("textcolor rgb '") + 15, 7);
      }
    }
    return std::string();
  };
  EXPECT_EQ(colour_of("E1"), kHeld);
  EXPECT_EQ(colour_of("E2"), kFailed);
  // The window's bar runs from 4 s to 8 s in its colour.
  bool bar = false;
  for (const std::string& line : strip) {
    bar = bar || (line.find(" rectangle from 4, ") != std::string::npos &&
                  line.find(" to 8, ") != std::string::npos &&
                  line.find(std::string("fillcolor rgb '") + kFailed) != std::string::npos);
  }
  EXPECT_TRUE(bar);
  // The expected humidity is a point in the humidity panel at (3.9 s, 50).
  bool point = false;
  for (const std::string& line : section(script, "# panel: humidity")) {
    point = point || (line.find("'E1' at 3.9, 50 ") != std::string::npos &&
                      line.find(std::string("textcolor rgb '") + kHeld) != std::string::npos);
  }
  EXPECT_TRUE(point);
  // The legend names the events, the fault window and every expectation with its verdict.
  for (const char* text : {"'1  4 s  hdc1010.fault=nack'", "'3  6.5 s  host write sps_samples=7'",
                           "'hdc1010 nack  4 s .. 8 s'", "'E1  held  humidity_g at 3900ms",
                           "'E2  FAILED  reports ending", "'E3  held  bus.0x40.nacks"}) {
    EXPECT_NE(script.find(text), std::string::npos) << text;
  }
}

TEST(PlotScript, LabelsNeverShareAPlace) {
  // Steps at one instant, and at instants closer than a label is wide.
  PlotContent content = content_of(60 * kSecond);
  for (const Picoseconds at :
       {10 * kSecond, 10 * kSecond, 10 * kSecond, 10 * kSecond + 10 * kMillisecond, 40 * kSecond}) {
    content.events.push_back({at, "serial detach", false});
  }
  for (int i = 0; i < 3; ++i) {
    PlotContent::Check check;
    check.from = 20 * kSecond;
    check.label = "\"a\" on the serial line by 20s";
    content.checks.push_back(check);
  }
  const std::vector<StripLabel> labels = strip_labels(plot_script(content, "picture"));
  // Five events and three expectations.
  ASSERT_EQ(labels.size(), 8U);
  std::set<std::pair<double, double>> places;
  for (const StripLabel& label : labels) {
    EXPECT_TRUE(places.insert({label.x, label.y}).second) << label.text << " shares a place";
  }
  // Labels in one row are a label's width apart at least: on a 60 s axis 800 pixels wide, the
  // labels at 10 s and 10.01 s are in different rows.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    for (std::size_t j = i + 1; j < labels.size(); ++j) {
      if (labels[i].y == labels[j].y) {
        EXPECT_GT(std::abs(labels[i].x - labels[j].x), 1.0)
            << labels[i].text << " and " << labels[j].text << " overlap";
      }
    }
  }
}

} // namespace
} // namespace tavrel::sim
