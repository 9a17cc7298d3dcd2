#include "render/plot.h"

#include "board/debug_access.h"
#include "board/host_text.h"
#include "board/quote.h"
#include "render/run_page.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavrel::sim {

// The converters' readings, then what the record sampled, in its order.
const std::array<const char*, PlotContent::kSeries> PlotContent::kSeriesNames{
    kReadingVariables[0].data(), kReadingVariables[1].data(), kChartedVariables[0].data(),
    kChartedVariables[1].data(), kChartedVariables[2].data(), kChartedVariables[3].data(),
    kChartedVariables[4].data()};

namespace {

// The panels, top to bottom: a title (the y axis's label) and the series drawn in it, indices
// into PlotContent::kSeriesNames.
struct Panel {
  const char* title;
  std::vector<std::size_t> series;
  // The range of a quantity with a fixed set of values; else it is worked out from the data.
  std::optional<std::pair<double, double>> fixed;
};

const std::vector<Panel>& panels() {
  static const std::vector<Panel> all{
      // One converter a panel: over a long run each fills its range, and two would hide each
      // other.
      {"adc1 reading (code)", {0}, std::nullopt},
      {"adc2 reading (code)", {1}, std::nullopt},
      {"humidity (%RH)", {2}, std::nullopt},
      {"temperature (°C)", {3}, std::nullopt},
      {"light (reading)", {4}, std::nullopt},
      // Codes 0 to 7, half a code clear of either frame.
      {"rate code", {5, 6}, std::make_pair(-0.5, 7.5)},
  };
  return all;
}

// The picture's layout, in pixels from its top left corner.
constexpr int kWidth = 1100;
constexpr int kLeft = 100;           // the panels' left edge: room for the y labels
constexpr int kRight = kWidth - 200; // their right edge: room for the series' keys
constexpr int kTitleHeight = 40;
constexpr int kRowHeight = 16;       // a strip row, a legend line
constexpr int kPanelHeight = 130;    // the graph itself
constexpr int kPanelGap = 36;        // under each graph: its tic labels
constexpr int kAxisLabelHeight = 24; // the time axis's label, under the last panel
constexpr double kCharWidth = 7.0;   // of the picture's font, in pixels, about
constexpr int kLegendColumnWidth = 500;
constexpr int kSwatchWidth = 24;

const char* const kHeldColour = "#1a9850";
const char* const kFailedColour = "#d73027";
const char* const kStepColour = "#777777";
const char* const kWriteColour = "#2166ac";
// Each series its own colour; the rate code in force (previous_SPS) dashed, as it mostly follows
// the one asked for.
const std::array<const char*, PlotContent::kSeries> kSeriesStyles{
    "linewidth 1.5 linecolor rgb '#7b3294'",         "linewidth 1.5 linecolor rgb '#008837'",
    "linewidth 1.5 linecolor rgb '#2166ac'",         "linewidth 1.5 linecolor rgb '#b2182b'",
    "linewidth 1.5 linecolor rgb '#e08214'",         "linewidth 1.5 linecolor rgb '#7b3294'",
    "linewidth 2 dashtype 2 linecolor rgb '#008837'"};
const std::array<const char*, 4> kFaultColours{"#f4a582", "#92c5de", "#c2a5cf", "#b8e186"};

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

std::string quoted(const std::string& text) {
  // Labels come from the run's own text (steps, expectations): a line break cannot be drawn, so
  // it is shown as a space.
  std::string flat = text;
  std::replace_if(
      flat.begin(), flat.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return *Plot::gnuplot_string(flat);
}

// At most `chars` characters (UTF-8 sequences kept whole), "..." marking a cut.
std::string cut(const std::string& text, std::size_t chars) {
  std::vector<std::size_t> starts; // where each character begins
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      starts.push_back(i);
    }
  }
  if (starts.size() <= chars) {
    return text;
  }
  return text.substr(0, starts[chars - 3]) + "...";
}

// A label in the strip above the panels: it takes [left, right] of the time axis (in pixels
// from the axis's start) in its row.
struct Placed {
  double left = 0;
  double right = 0;
  int row = 0;
};

// Rows for labels taking [left, right], from the leftmost on: each in the first row whose last
// label ends kLabelGap before it starts; `rows` grows when none has room.
void place(std::vector<Placed>& labels, int* rows) {
  std::vector<std::size_t> order(labels.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return labels[a].left < labels[b].left; });
  std::vector<double> row_end;
  for (const std::size_t i : order) {
    Placed& label = labels[i];
    std::size_t row = 0;
    while (row < row_end.size() && row_end[row] + Plot::kLabelGap > label.left) {
      ++row;
    }
    if (row == row_end.size()) {
      row_end.push_back(label.right);
    } else {
      row_end[row] = label.right;
    }
    label.row = static_cast<int>(row);
  }
  *rows = static_cast<int>(row_end.size());
}

std::pair<double, double> padded_range(const std::vector<double>& values) {
  if (values.empty()) {
    return {-1, 1};
  }
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  double pad = (*high - *low) * Plot::kPad;
  if (pad == 0) {
    // A flat series: a range around its value, so it is drawn clear of the frame.
    pad = std::max(1.0, std::abs(*low) * Plot::kPad);
  }
  return {*low - pad, *high + pad};
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string directory(rest.substr(0, colon));
    if (directory.empty()) {
      directory = ".";
    }
    if (::access((directory + '/' + program).c_str(), X_OK) == 0) {
      return true;
    }
    if (colon == std::string_view::npos) {
      return false;
    }
    rest.remove_prefix(colon + 1);
  }
}

// Runs `program` in `directory` with one argument (a name in that directory), its output and
// errors to `log` (another); the exit status, or -1 when it could not be started.
int run_program(const std::string& program, const std::string& directory,
                const std::string& argument, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()),
                          nullptr};
  pid_t child = 0;
  const int failure =
      ::posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failure != 0) {
    return -1;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string first_line_of(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.find_first_not_of(" \t^") != std::string::npos) {
      return line;
    }
  }
  return {};
}

// gnuplot's SVG writes a label's '&' and '<' as references but its '>' as it is, so a label
// holding "]]>" (which XML forbids in text) makes the picture malformed. Every '>' in text is
// written as a reference instead; markup (tags, comments, CDATA sections, declarations) is kept
// as it is, a '>' inside a quoted attribute value included.
std::string escaped_svg_text(const std::string& svg) {
  std::string out;
  out.reserve(svg.size());
  std::size_t i = 0;
  const auto skip_past = [&](const char* end) {
    const std::size_t found = svg.find(end, i);
    const std::size_t stop = found == std::string::npos ? svg.size() : found + std::strlen(end);
    out.append(svg, i, stop - i);
    i = stop;
  };
  while (i < svg.size()) {
    const char c = svg[i];
    if (c == '>') {
      out += "&gt;";
      ++i;
    } else if (c != '<') {
      out += c;
      ++i;
    } else if (svg.compare(i, 4, "<!--") == 0) {
      skip_past("-->");
    } else if (svg.compare(i, 9, "<![CDATA[") == 0) {
      skip_past("]]>");
    } else if (svg.compare(i, 2, "<?") == 0) {
      skip_past("?>");
    } else {
      // A tag, to its '>' outside quotes.
      char quote = 0;
      std::size_t stop = i + 1;
      for (; stop < svg.size(); ++stop) {
        const char t = svg[stop];
        if (quote != 0) {
          quote = t == quote ? 0 : quote;
        } else if (t == '"' || t == '\'') {
          quote = t;
        } else if (t == '>') {
          ++stop;
          break;
        }
      }
      out.append(svg, i, stop - i);
      i = stop;
    }
  }
  return out;
}

constexpr const char* kScript = "plot.gp";
constexpr const char* kPicture = "picture";
constexpr const char* kLog = "gnuplot.log";

} // namespace

TimeUnit time_unit(Picoseconds end) {
  if (end <= 3 * kMinute) {
    return {"s", kSecond};
  }
  if (end <= 3 * kHour) {
    return {"min", kMinute};
  }
  return {"h", kHour};
}

namespace {

// Where each thing the picture shows goes: the strip's rows, the legend's lines, the panels' tops
// and the picture's height, in pixels from its top left.
struct PlotLayout {
  TimeUnit unit;
  double x_end = 0; // the time axis's end, in `unit`
  std::vector<Placed> event_labels;
  int event_rows = 0;
  std::vector<std::size_t> timed_checks; // the expectations with a time, in order
  std::vector<Placed> check_labels;      // one for each of timed_checks
  int check_rows = 0;
  int strip_rows = 0;
  int strip_height = 0;
  std::vector<std::pair<std::string, std::string>> legend; // text, colour
  std::vector<std::string> devices; // in order of first fault, one colour each
  std::size_t first_fault_line = 0;
  int legend_rows = 0;
  std::size_t legend_chars = 0;
  int panels_top = 0;
  int panel_count = 0;
  int height = 0;

  double x_of(Picoseconds t) const {
    return static_cast<double>(t) / static_cast<double>(unit.size);
  }
  // Pixels from the time axis's start.
  double px_of(Picoseconds t) const { return x_of(t) / x_end * (kRight - kLeft); }
  std::string screen_x(double px) const { return number(px / kWidth); }
  std::string screen_y(double px) const { return number(1.0 - px / height); }
  const char* fault_colour(const std::string& device) const {
    const auto index = std::find(devices.begin(), devices.end(), device) - devices.begin();
    return kFaultColours[static_cast<std::size_t>(index) % kFaultColours.size()];
  }
};

PlotLayout lay_out(const PlotContent& content) {
  PlotLayout l;
  l.unit = time_unit(content.end);
  l.x_end =
      static_cast<double>(std::max<Picoseconds>(content.end, 1)) / static_cast<double>(l.unit.size);
  const TimeUnit& unit = l.unit;
  const auto text_width = [](const std::string& text) {
    return static_cast<double>(text.size()) * kCharWidth;
  };

  // The strip: events, then expectations with a time, each group in its own rows.
  for (std::size_t i = 0; i < content.events.size(); ++i) {
    const double at = l.px_of(content.events[i].at);
    // A marker at the time, the number to its right.
    l.event_labels.push_back({at - 4, at + 6 + text_width(std::to_string(i + 1)), 0});
  }
  place(l.event_labels, &l.event_rows);
  for (std::size_t i = 0; i < content.checks.size(); ++i) {
    const PlotContent::Check& check = content.checks[i];
    if (!check.from) {
      continue;
    }
    l.timed_checks.push_back(i);
    const double at = l.px_of(*check.from);
    const double bar_end = check.until ? l.px_of(*check.until) : at;
    l.check_labels.push_back(
        {at - 4, std::max(bar_end, at + 6 + text_width("E" + std::to_string(i + 1))), 0});
  }
  place(l.check_labels, &l.check_rows);
  l.strip_rows = l.event_rows + l.check_rows;
  l.strip_height = l.strip_rows > 0 ? l.strip_rows * kRowHeight + 8 : 0;

  // The l.legend: one line an event, a fault window, an expectation.
  for (std::size_t i = 0; i < content.events.size(); ++i) {
    const PlotContent::Event& event = content.events[i];
    l.legend.emplace_back(std::to_string(i + 1) + "  " +
                              format_in_unit(event.at, unit.size, unit.name) + "  " +
                              (event.host_write ? "host write " : "") + event.label,
                          event.host_write ? kWriteColour : "#333333");
  }
  for (const FaultWindow& window : content.faults) {
    if (std::find(l.devices.begin(), l.devices.end(), window.device) == l.devices.end()) {
      l.devices.push_back(window.device);
    }
  }
  l.first_fault_line = l.legend.size();
  for (const FaultWindow& window : content.faults) {
    l.legend.emplace_back(window.device + " " + window.fault + "  " +
                              format_in_unit(window.from, unit.size, unit.name) + " .. " +
                              format_in_unit(window.until, unit.size, unit.name),
                          "#333333");
  }
  for (std::size_t i = 0; i < content.checks.size(); ++i) {
    const PlotContent::Check& check = content.checks[i];
    l.legend.emplace_back("E" + std::to_string(i + 1) + (check.held ? "  held  " : "  FAILED  ") +
                              check.label,
                          check.held ? kHeldColour : kFailedColour);
  }
  const int columns = l.legend.size() > 8 ? 2 : 1;
  l.legend_rows = static_cast<int>((l.legend.size() + columns - 1) / columns);
  const int legend_height = l.legend_rows > 0 ? l.legend_rows * kRowHeight + 16 : 0;
  l.legend_chars =
      static_cast<std::size_t>((columns == 2 ? kLegendColumnWidth : kWidth - kLeft) / kCharWidth) -
      2;

  l.panels_top = kTitleHeight + l.strip_height;
  l.panel_count = static_cast<int>(panels().size());
  l.height =
      l.panels_top + l.panel_count * (kPanelHeight + kPanelGap) + kAxisLabelHeight + legend_height;

  return l;
}

// The strip over the panels: the numbered steps and the expectations with a time, each group in
// rows of its own.
void write_strip(std::ostream& gp, const PlotContent& content, const PlotLayout& l) {
  if (l.strip_rows == 0) {
    return;
  }
  gp << "# strip: " << l.event_rows << " event rows, " << l.check_rows << " expectation rows\n";
  gp << "set tmargin at screen " << l.screen_y(kTitleHeight) << "\nset bmargin at screen "
     << l.screen_y(kTitleHeight + l.strip_height - 4) << '\n';
  gp << "set yrange [" << l.strip_rows << ":0]\nunset ytics\nset format x ''\n"
     << "unset key\nset border 0\nunset grid\nset xtics scale 0\n";
  int label = 2;
  for (std::size_t i = 0; i < content.events.size(); ++i) {
    const PlotContent::Event& event = content.events[i];
    const char* colour = event.host_write ? kWriteColour : kStepColour;
    gp << "set label " << label++ << " '" << i + 1 << "' at " << number(l.x_of(event.at)) << ", "
       << number(l.event_labels[i].row + 0.5) << " left offset 0.6,0 textcolor rgb '" << colour
       << "' point pointtype 9 pointsize 0.8 linecolor rgb '" << colour << "'\n";
  }
  for (std::size_t k = 0; k < l.timed_checks.size(); ++k) {
    const std::size_t i = l.timed_checks[k];
    const PlotContent::Check& check = content.checks[i];
    const char* colour = check.held ? kHeldColour : kFailedColour;
    const double row = l.event_rows + l.check_labels[k].row;
    if (check.until && *check.until > *check.from) {
      gp << "set object " << content.faults.size() + 1 + k << " rectangle from "
         << number(l.x_of(*check.from)) << ", " << number(row + 0.2) << " to "
         << number(l.x_of(*check.until)) << ", " << number(row + 0.8) << " front fillcolor rgb '"
         << colour << "' fillstyle transparent solid 0.3 border rgb '" << colour << "'\n";
    }
    gp << "set label " << label++ << " 'E" << i + 1 << "' at " << number(l.x_of(*check.from))
       << ", " << number(row + 0.5) << " left offset 0.6,0 textcolor rgb '" << colour
       << "' point pointtype 7 pointsize 0.7 linecolor rgb '" << colour << "'\n";
  }
  if (l.event_rows > 0) {
    gp << "set label " << label++ << " 'steps' at screen " << l.screen_x(kLeft - 8) << ", first "
       << number(0.5) << " right textcolor rgb '" << kStepColour << "'\n";
  }
  if (l.check_rows > 0) {
    gp << "set label " << label++ << " 'expected' at screen " << l.screen_x(kLeft - 8) << ", first "
       << number(l.event_rows + 0.5) << " right textcolor rgb '" << kStepColour << "'\n";
  }
  gp << "plot NaN notitle\n";
  for (std::size_t k = 0; k < l.timed_checks.size(); ++k) {
    if (content.checks[l.timed_checks[k]].until) {
      gp << "unset object " << content.faults.size() + 1 + k << '\n';
    }
  }
}

// Panel `p`: its series, the expectations of them, and under the last one the time axis's label
// and the legend.
void write_panel(std::ostream& gp, const PlotContent& content, const PlotLayout& l, int p) {
  const Panel& panel = panels()[static_cast<std::size_t>(p)];
  const bool last = p + 1 == l.panel_count;
  const int top = l.panels_top + p * (kPanelHeight + kPanelGap);
  gp << "# panel: " << panel.title << '\n';
  gp << "set tmargin at screen " << l.screen_y(top) << "\nset bmargin at screen "
     << l.screen_y(top + kPanelHeight) << '\n';
  gp << "set ylabel " << quoted(panel.title) << '\n';
  gp << "set xlabel " << (last ? quoted(std::string("virtual time (") + l.unit.name + ")") : "''")
     << '\n';
  // The range: the values drawn and the values expected of them.
  std::vector<double> values;
  for (const std::size_t s : panel.series) {
    for (const MinMaxSeries::Point& point : content.series[s]) {
      values.push_back(point.value);
    }
  }
  int label = 1;
  for (std::size_t i = 0; i < content.checks.size(); ++i) {
    const PlotContent::Check& check = content.checks[i];
    if (!check.series || !check.from ||
        std::find(panel.series.begin(), panel.series.end(), *check.series) == panel.series.end()) {
      continue;
    }
    values.push_back(check.value);
    const char* colour = check.held ? kHeldColour : kFailedColour;
    gp << "set label " << label++ << " 'E" << i + 1 << "' at " << number(l.x_of(*check.from))
       << ", " << number(check.value) << " left offset 0.8,0.6 textcolor rgb '" << colour
       << "' point pointtype 6 pointsize 1.4 linewidth 2 linecolor rgb '" << colour << "' front\n";
  }
  const auto [low, high] = panel.fixed ? *panel.fixed : padded_range(values);
  gp << "set yrange [" << number(low) << ':' << number(high) << "]\n";
  if (last) {
    // The l.legend, under the time axis: numbered events, fault windows, expectations.
    const int legend_top = top + kPanelHeight + kPanelGap + kAxisLabelHeight + 8;
    for (std::size_t line = 0; line < l.legend.size(); ++line) {
      const int column = static_cast<int>(line) / l.legend_rows;
      const int row = static_cast<int>(line) % l.legend_rows;
      const double x = kLeft + column * kLegendColumnWidth;
      const double y = legend_top + row * kRowHeight + kRowHeight / 2.0;
      const bool fault =
          line >= l.first_fault_line && line < l.first_fault_line + content.faults.size();
      // A fault window's line starts with its colour.
      const double text_x = fault ? x + kSwatchWidth + 6 : x;
      gp << "set label " << label++ << ' ' << quoted(cut(l.legend[line].first, l.legend_chars))
         << " at screen " << l.screen_x(text_x) << ", screen " << l.screen_y(y)
         << " left textcolor rgb '" << l.legend[line].second << "'\n";
      if (fault) {
        const FaultWindow& window = content.faults[line - l.first_fault_line];
        gp << "set object " << content.faults.size() + 1 + l.timed_checks.size() + line
           << " rectangle from screen " << l.screen_x(x) << ", screen " << l.screen_y(y + 5)
           << " to screen " << l.screen_x(x + kSwatchWidth) << ", screen " << l.screen_y(y - 5)
           << " fillcolor rgb '" << l.fault_colour(window.device)
           << "' fillstyle transparent solid 0.4 noborder\n";
      }
    }
  }
  std::vector<std::string> plotted;
  for (const std::size_t s : panel.series) {
    if (!content.series[s].empty()) {
      plotted.push_back("$s" + std::to_string(s) + " using 1:2 with steps " + kSeriesStyles[s] +
                        " title " + quoted(PlotContent::kSeriesNames[s]));
    }
  }
  if (plotted.empty()) {
    plotted.emplace_back("NaN notitle");
  }
  gp << "plot ";
  for (std::size_t i = 0; i < plotted.size(); ++i) {
    gp << (i > 0 ? ", " : "") << plotted[i];
  }
  gp << "\nunset label\n";
}

} // namespace

std::string plot_script(const PlotContent& content, const std::string& picture) {
  const PlotLayout l = lay_out(content);
  std::ostringstream gp;
  if (content.format == "svg") {
    gp << "set terminal svg size " << kWidth << ',' << l.height << " dynamic font 'sans,11'\n";
  } else {
    gp << "set terminal pngcairo size " << kWidth << ',' << l.height << " font 'sans,10'\n";
  }
  // Names are drawn as they are: no underscore subscripts.
  gp << "set termoption noenhanced\n";
  gp << "set output " << quoted(picture) << '\n';
  for (std::size_t s = 0; s < PlotContent::kSeries; ++s) {
    gp << "$s" << s << " << EOD\n";
    for (const MinMaxSeries::Point& point : content.series[s]) {
      gp << number(l.x_of(point.at)) << ' ' << number(point.value) << '\n';
    }
    gp << "EOD\n";
  }
  gp << "set multiplot\n";
  gp << "set label 1 " << quoted(content.title) << " at screen 0.5, screen "
     << l.screen_y(kTitleHeight / 2.0) << " center font ',13'\n";
  gp << "set xrange [0:" << number(l.x_end) << "]\n";
  gp << "set lmargin at screen " << l.screen_x(kLeft) << "\nset rmargin at screen "
     << l.screen_x(kRight) << '\n';

  // Fault windows and events stay set for every panel (and the strip).
  for (std::size_t i = 0; i < content.faults.size(); ++i) {
    const FaultWindow& window = content.faults[i];
    gp << "set object " << i + 1 << " rectangle from " << number(l.x_of(window.from))
       << ", graph 0 to " << number(l.x_of(window.until)) << ", graph 1 behind fillcolor rgb '"
       << l.fault_colour(window.device) << "' fillstyle transparent solid 0.4 noborder\n";
  }
  for (std::size_t i = 0; i < content.events.size(); ++i) {
    const PlotContent::Event& event = content.events[i];
    gp << "set arrow " << i + 1 << " from " << number(l.x_of(event.at)) << ", graph 0 to "
       << number(l.x_of(event.at)) << ", graph 1 nohead dashtype 2 linecolor rgb '"
       << (event.host_write ? kWriteColour : kStepColour) << "'\n";
  }

  write_strip(gp, content, l);
  gp << "unset label\nset border 15\nset grid\nset xtics scale 1\nset ytics\n"
     << "set key outside right top\nset format x '%g'\n";

  for (int p = 0; p < l.panel_count; ++p) {
    write_panel(gp, content, l, p);
  }
  gp << "unset multiplot\n";
  return gp.str();
}

std::optional<std::string> Plot::format_of(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) {
    return std::nullopt;
  }
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == "svg" || extension == "png") {
    return extension;
  }
  return std::nullopt;
}

std::optional<std::string> Plot::gnuplot_string(const std::string& text) {
  if (text.find_first_of("\r\n") != std::string::npos) {
    return std::nullopt;
  }
  std::string quoted = "'";
  for (char c : text) {
    quoted += c;
    if (c == '\'') {
      quoted += '\'';
    }
  }
  return quoted + "'";
}

std::unique_ptr<Plot> Plot::start(const std::string& path, std::string* error) {
  const auto format = format_of(path);
  if (!format) {
    *error = "--plot: " + quote_excerpt(path) + " must end in .svg or .png";
    return nullptr;
  }
  if (!on_path("gnuplot")) {
    *error = "--plot needs gnuplot, which is not on PATH (make deps installs it)";
    return nullptr;
  }
  std::unique_ptr<Plot> plot(new Plot(*format));
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern =
      (tmpdir != nullptr && *tmpdir != '\0' ? std::string(tmpdir) : "/tmp") + "/tavrel-plot-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    *error = "--plot: cannot make a temporary directory in " +
             quote_excerpt(pattern.substr(0, pattern.size() - 19), 80) + ": " +
             std::strerror(errno);
    return nullptr;
  }
  plot->directory_ = pattern;
  return plot;
}

Plot::~Plot() {
  if (!directory_.empty()) {
    for (const char* name : {kScript, kPicture, kLog}) {
      ::unlink((directory_ + '/' + name).c_str());
    }
    ::rmdir(directory_.c_str());
  }
}

PlotContent plot_content(const RunRecord& record, const Scenario* scenario,
                         const std::vector<TimedHostWrite>& host_writes, std::string format) {
  const std::vector<ExpectationOutcome>* outcomes = record.judged ? &record.outcomes : nullptr;
  PlotContent content;
  content.format = std::move(format);
  content.end = record.end;
  content.series[0] = record.converters[0];
  content.series[1] = record.converters[1];
  for (std::size_t s = 0; s < RunRecord::kSampled; ++s) {
    content.series[2 + s] = record.sampled[s];
  }
  if (scenario != nullptr) {
    for (const ScenarioStep& step : scenario->steps) {
      content.events.push_back({step.at, step_label(step), step.kind == ScenarioStep::Kind::write});
    }
  }
  for (const TimedHostWrite& write : host_writes) {
    content.events.push_back(
        {write.at,
         host_element_name(write.element) + '=' +
             format_host_value(kHostVariables[write.element.variable].type, write.word),
         true});
  }
  // Steps come in time order, writes in theirs: together, by time, steps first at equal times.
  std::stable_sort(
      content.events.begin(), content.events.end(),
      [](const PlotContent::Event& a, const PlotContent::Event& b) { return a.at < b.at; });
  content.faults = record.faults;
  std::size_t held = 0;
  if (outcomes != nullptr) {
    for (const ExpectationOutcome& outcome : *outcomes) {
      PlotContent::Check check;
      check.from = outcome.from;
      check.until = outcome.until;
      check.held = outcome.held;
      held += outcome.held ? 1 : 0;
      check.label = outcome.index == ExpectationOutcome::kNone ? outcome.message : outcome.expected;
      if (!outcome.held && !outcome.seen.empty()) {
        check.label += " (seen " + outcome.seen + ")";
      }
      if (scenario != nullptr && outcome.index < scenario->expectations.size()) {
        const ScenarioExpectation& expectation = scenario->expectations[outcome.index];
        if (expectation.kind == ScenarioExpectation::Kind::variable) {
          const std::string name = host_element_name(expectation.element);
          for (std::size_t s = 0; s < PlotContent::kSeries; ++s) {
            if (name == PlotContent::kSeriesNames[s]) {
              check.series = s;
              check.value = expectation.value;
            }
          }
        }
      }
      content.checks.push_back(std::move(check));
    }
  }
  const TimeUnit unit = time_unit(content.end);
  content.title =
      "tavrel node, 0 to " + format_in_unit(content.end, unit.size, unit.name) + " of virtual time";
  if (scenario != nullptr) {
    const std::size_t slash = scenario->path.rfind('/');
    content.title +=
        ": " + (slash == std::string::npos ? scenario->path : scenario->path.substr(slash + 1));
    if (outcomes != nullptr) {
      content.title += ", " + std::to_string(held) + " of " + std::to_string(outcomes->size()) +
                       " expectations held";
    }
  }
  return content;
}

bool Plot::draw(const PlotContent& content, std::uint64_t samples, OutputFile& output,
                std::string* error) {
  if (samples == 0) {
    *error = "--plot: the run ended before the first sample";
    return false;
  }
  {
    std::ofstream file(directory_ + '/' + kScript);
    file << plot_script(content, kPicture);
    if (!file.flush()) {
      *error = "--plot: the gnuplot script could not be written in the temporary directory";
      return false;
    }
  }
  const std::string log = directory_ + '/' + kLog;
  const std::string picture = directory_ + '/' + kPicture;
  const int status = run_program("gnuplot", directory_, kScript, kLog);
  if (status != 0) {
    const std::string why = first_line_of(log);
    *error =
        "--plot: gnuplot failed" + (why.empty() ? std::string() : ": " + quote_excerpt(why, 200));
    return false;
  }
  std::ifstream drawn(picture, std::ios::binary);
  std::ostringstream bytes;
  bytes << drawn.rdbuf();
  if (!drawn || bytes.str().empty()) {
    *error = "--plot: gnuplot drew nothing";
    return false;
  }
  output.write(format_ == "svg" ? escaped_svg_text(bytes.str()) : bytes.str());
  return output.flush();
}

} // namespace tavrel::sim
