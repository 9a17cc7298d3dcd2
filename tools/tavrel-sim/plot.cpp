#include "tools/tavrel-sim/plot.h"

#include "tools/tavrel-sim/debug_host.h"
#include "tools/tavrel-sim/host_text.h"

#include <algorithm>
#include <cerrno>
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

namespace {

// The panels, top to bottom: a title and the variables drawn in it (data columns from 2 on, in
// this order).
struct Panel {
  const char* title;
  std::vector<const char*> variables;
};

const std::vector<Panel>& panels() {
  static const std::vector<Panel> all{
      {"converter readings (code units)", {"raw_adc_1", "raw_adc_2"}},
      {"humidity (%RH)", {"humidity_g"}},
      {"temperature (°C)", {"tempC_g"}},
      {"light (reading)", {"light_reading"}},
      {"rate code", {"sps_samples", "previous_SPS"}},
  };
  return all;
}

std::vector<HostElement> plotted_elements() {
  std::vector<HostElement> elements;
  for (const Panel& panel : panels()) {
    for (const char* name : panel.variables) {
      elements.push_back(*parse_host_element(name, nullptr));
    }
  }
  return elements;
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

// Runs `program` with one argument, its output and errors to `log`; the exit status, or -1 when
// it could not be started.
int run_program(const std::string& program, const std::string& argument, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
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

} // namespace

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

std::unique_ptr<Plot> Plot::start(const std::string& path, OutputFile& output, Board& board,
                                  std::optional<Picoseconds> duration, std::vector<Mark> marks,
                                  std::string* error) {
  const auto format = format_of(path);
  if (!format) {
    *error = "--plot: '" + quote_for_message(path) + "' must end in .svg or .png";
    return nullptr;
  }
  if (!on_path("gnuplot")) {
    *error = "--plot needs gnuplot, which is not on PATH (make deps installs it)";
    return nullptr;
  }
  auto table = HostTable::resolve(error);
  if (!table) {
    return nullptr;
  }
  Picoseconds period = 10 * kMillisecond;
  if (duration) {
    period = std::max<Picoseconds>(kMillisecond, (*duration + kMaxSamples - 1) / kMaxSamples);
  }
  std::unique_ptr<Plot> plot(new Plot(output, board, *table, *format, period, std::move(marks)));
  std::string pattern = (std::getenv("TMPDIR") != nullptr ? std::string(std::getenv("TMPDIR"))
                                                          : std::string("/tmp")) +
                        "/tavrel-plot-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    *error = "--plot: cannot make a temporary directory: " + std::string(std::strerror(errno));
    return nullptr;
  }
  plot->directory_ = pattern;
  plot->data_ = std::fopen((pattern + "/samples.dat").c_str(), "w");
  if (plot->data_ == nullptr) {
    *error = "--plot: cannot write in " + pattern + ": " + std::strerror(errno);
    return nullptr;
  }
  Plot* self = plot.get();
  board.timeline().at(0, [self] { self->sample(); });
  return plot;
}

Plot::Plot(OutputFile& output, Board& board, HostTable table, std::string format,
           Picoseconds period, std::vector<Mark> marks)
    : output_(output), board_(board), table_(table), elements_(plotted_elements()),
      format_(std::move(format)), period_(period), marks_(std::move(marks)) {}

Plot::~Plot() {
  if (data_ != nullptr) {
    std::fclose(data_);
  }
  if (!directory_.empty()) {
    for (const char* name : {"samples.dat", "plot.gp", "picture", "gnuplot.log"}) {
      ::unlink((directory_ + '/' + name).c_str());
    }
    ::rmdir(directory_.c_str());
  }
}

void Plot::sample() {
  board_.timeline().declare_inert();
  if (data_ == nullptr) {
    return;
  }
  std::string row = format_seconds(board_.now());
  for (const HostElement& element : elements_) {
    row += ' ' + format_host_value(kHostVariables[element.variable].type, table_.read(element));
  }
  row += '\n';
  if (std::fputs(row.c_str(), data_) < 0) {
    data_failed_ = true;
  }
  ++samples_;
  board_.timeline().after(period_, [this] { sample(); });
}

std::string Plot::script(const std::string& data, const std::string& picture) const {
  std::ostringstream gp;
  const int height = 220 * static_cast<int>(panels().size());
  if (format_ == "svg") {
    gp << "set terminal svg size 1100," << height << " dynamic font 'sans,11'\n";
  } else {
    gp << "set terminal pngcairo size 1100," << height << " font 'sans,10'\n";
  }
  // Names are drawn as they are: no underscore subscripts.
  gp << "set termoption noenhanced\n";
  gp << "set output " << *gnuplot_string(picture) << '\n';
  gp << "set multiplot layout " << panels().size() << ",1 title 'tavrel node'\n";
  gp << "set grid\nset key outside right top\nset xlabel 'virtual time (s)'\n";
  gp << "set lmargin 12\nset rmargin 24\n";
  for (std::size_t index = 0; index < marks_.size(); ++index) {
    const Mark& mark = marks_[index];
    const double x = to_seconds(mark.at);
    gp << "set arrow " << index + 1 << " from " << x << ", graph 0 to " << x
       << ", graph 1 nohead dashtype 2 linecolor rgb '#888888'\n";
    // Labels only in the top panel, so the others stay readable.
  }
  std::size_t column = 2;
  for (std::size_t index = 0; index < panels().size(); ++index) {
    const Panel& panel = panels()[index];
    gp << "set title " << *gnuplot_string(panel.title) << '\n';
    if (index == 0) {
      for (std::size_t m = 0; m < marks_.size(); ++m) {
        if (const auto label = gnuplot_string(marks_[m].label)) {
          gp << "set label " << m + 1 << ' ' << *label << " at " << to_seconds(marks_[m].at)
             << ", graph 1.02 rotate by 30 font ',8' textcolor rgb '#555555'\n";
        }
      }
    } else if (!marks_.empty()) {
      gp << "unset label\n";
    }
    if (index + 1 == panels().size()) {
      gp << "set yrange [-0.5:7.5]\n";
    }
    gp << "plot ";
    for (std::size_t v = 0; v < panel.variables.size(); ++v, ++column) {
      gp << (v > 0 ? ", " : "") << *gnuplot_string(data) << " using 1:" << column
         << " with steps title " << *gnuplot_string(panel.variables[v]);
    }
    gp << '\n';
  }
  gp << "unset multiplot\n";
  return gp.str();
}

bool Plot::finish(std::string* error) {
  if (data_ == nullptr) {
    *error = "--plot: no samples were taken";
    return false;
  }
  const bool closed = std::fclose(data_) == 0;
  data_ = nullptr;
  if (!closed || data_failed_) {
    *error = "--plot: the samples could not be written in " + directory_;
    return false;
  }
  if (samples_ == 0) {
    *error = "--plot: the run ended before the first sample";
    return false;
  }
  const std::string data = directory_ + "/samples.dat";
  const std::string picture = directory_ + "/picture";
  const std::string script_path = directory_ + "/plot.gp";
  {
    std::ofstream file(script_path);
    file << script(data, picture);
    if (!file.flush()) {
      *error = "--plot: the gnuplot script could not be written in " + directory_;
      return false;
    }
  }
  const std::string log = directory_ + "/gnuplot.log";
  const int status = run_program("gnuplot", script_path, log);
  if (status != 0) {
    const std::string why = first_line_of(log);
    *error = "--plot: gnuplot failed" +
             (why.empty() ? std::string() : ": " + quote_for_message(why, 200));
    return false;
  }
  std::ifstream drawn(picture, std::ios::binary);
  std::ostringstream bytes;
  bytes << drawn.rdbuf();
  if (!drawn || bytes.str().empty()) {
    *error = "--plot: gnuplot drew nothing";
    return false;
  }
  output_.write(bytes.str());
  return output_.flush();
}

} // namespace tavrel::sim
