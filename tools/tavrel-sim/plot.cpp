/*
 * Samples a fixed set of firmware variables over virtual time and has gnuplot draw them at the end
 * of the run. Plot::start checks what it can, makes a temporary directory and schedules the first
 * sample; each sample feeds the envelope and schedules the next at the envelope's current period.
 * Plot::finish, called once the run is over, writes the data and the script, runs gnuplot and
 * copies its picture to the output. The panel table ties it together: its order fixes the sampled
 * elements, the data columns and the plot commands.
 */
#include "tools/tavrel-sim/plot.h"

#include "board/quote.h"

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

// POSIX leaves this declaration to the program; it hands gnuplot the environment of this process.
extern char** environ;

namespace tavrel::sim {

namespace {

// The panels, top to bottom: a title and the variables drawn in it (data columns from 2 on, in
// this order).
struct Panel {
  const char* title;
  std::vector<const char*> variables;
};

// Order matters twice: script() counts data columns through this list (raw_adc_1 is column 2,
// previous_SPS column 8), and it gives the last panel a fixed y range.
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

// Every name in panels() must be one parse_host_element knows, because the result is dereferenced
// without a check.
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
    // An empty PATH entry, as in "/bin::/usr/bin", means the current directory.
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
  // The child carries out these actions in the order they were added, so the directory change
  // comes first for the relative log name to land there, and stderr is duplicated only after
  // stdout points at the log.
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
  // A signal can interrupt the wait while the child still runs, so EINTR tries again.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  // A child killed by a signal has no exit status and also gives -1, which the caller treats as a
  // failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string first_line_of(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    // Skips blank lines and those holding only the caret with which gnuplot points at an error, so
    // the message gets real text.
    if (line.find_first_not_of(" \t^") != std::string::npos) {
      return line;
    }
  }
  return {};
}

constexpr const char* kData = "samples.dat";
constexpr const char* kScript = "plot.gp";
constexpr const char* kPicture = "picture";
constexpr const char* kLog = "gnuplot.log";

} // namespace

SampleEnvelope::SampleEnvelope(std::size_t columns, std::size_t max_buckets, Picoseconds period)
    : columns_(columns), max_buckets_(std::max<std::size_t>(max_buckets, 2)), period_(period) {
  buckets_.reserve(max_buckets_);
}

// Whole extremes are copied, so a value keeps its own word and time. `into` must be the earlier
// bucket for the tie rule to hold.
void SampleEnvelope::merge_into(Bucket& into, const Bucket& from) {
  for (std::size_t i = 0; i < columns_; ++i) {
    // Ties keep the earlier sample, so a flat stretch stays where it began.
    if (from.low[i].value < into.low[i].value) {
      into.low[i] = from.low[i];
    }
    if (from.high[i].value > into.high[i].value) {
      into.high[i] = from.high[i];
    }
  }
}

void SampleEnvelope::add(Picoseconds at, const std::vector<double>& values,
                         const std::vector<std::uint32_t>& words) {
  Bucket sample;
  sample.index = at / span();
  for (std::size_t i = 0; i < columns_; ++i) {
    sample.low.push_back({values[i], words[i], at});
  }
  sample.high = sample.low;
  // Times only grow, so a sample can belong to the last bucket or a new one, never to an earlier
  // one.
  if (!buckets_.empty() && buckets_.back().index == sample.index) {
    merge_into(buckets_.back(), sample);
    return;
  }
  // With a 10 ms period and 2500 buckets of 20 ms, the sample at 50 s has index 2500 and finds
  // them full. The period becomes 20 ms, buckets 0 to 2499 shrink to 0 to 1249, and the sample
  // goes to index 1250. This relies on a sample every period(), so that indexes have no gaps and
  // merging frees room.
  if (buckets_.size() == max_buckets_) {
    // Full: neighbours merge in pairs, the span (and the sampling period) doubles.
    period_ *= 2;
    std::size_t kept = 0;
    for (Bucket& bucket : buckets_) {
      bucket.index /= 2; // the same start, in spans twice as long
      if (kept > 0 && buckets_[kept - 1].index == bucket.index) {
        merge_into(buckets_[kept - 1], bucket);
      } else {
        // Compacts in place: `kept` never passes the bucket being read. The test avoids moving a
        // bucket onto itself, which could empty its vectors.
        if (&buckets_[kept] != &bucket) {
          buckets_[kept] = std::move(bucket);
        }
        ++kept;
      }
    }
    buckets_.resize(kept);
    sample.index = at / span();
    // Happens with an odd bucket count: of three, 0, 1 and 2 become 0 and 1, and a sample at index
    // 3 now falls in 1.
    if (!buckets_.empty() && buckets_.back().index == sample.index) {
      merge_into(buckets_.back(), sample);
      return;
    }
  }
  buckets_.push_back(std::move(sample));
}

std::optional<std::string> Plot::format_of(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) {
    return std::nullopt;
  }
  // A dot in a directory name does no harm: "a.svg/plot" gives "svg/plot", which matches neither
  // format.
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == "svg" || extension == "png") {
    return extension;
  }
  return std::nullopt;
}

// For example, it's becomes 'it''s'. Callers dereference the result directly for the fixed names
// and titles, which hold no line break; mark labels are checked.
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
    *error = "--plot: " + quote_excerpt(path) + " must end in .svg or .png";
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
    // Rounded up so the run fits in kMaxSamples periods, but no finer than 1 ms: 60 s gives 12 ms,
    // while 1 s would give 0.2 ms and is raised to 1 ms.
    period = std::max<Picoseconds>(kMillisecond, (*duration + kMaxSamples - 1) / kMaxSamples);
  }
  std::unique_ptr<Plot> plot(new Plot(output, board, *table, *format, period, std::move(marks)));
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern =
      (tmpdir != nullptr && *tmpdir != '\0' ? std::string(tmpdir) : "/tmp") + "/tavrel-plot-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` then holds the real name. The 19 below is the
  // length of "/tavrel-plot-XXXXXX", cut off so the message names the parent directory; change
  // both together.
  if (::mkdtemp(pattern.data()) == nullptr) {
    *error = "--plot: cannot make a temporary directory in " +
             quote_excerpt(pattern.substr(0, pattern.size() - 19), 80) + ": " +
             std::strerror(errno);
    return nullptr;
  }
  plot->directory_ = pattern;
  Plot* self = plot.get();
  // The event holds a plain pointer, so the Plot must outlive any further running of the timeline.
  board.timeline().at(0, [self] { self->sample(); });
  return plot;
}

// envelope_ is sized from elements_, which therefore has to stay declared before it in the class.
// Half of kMaxSamples is passed because finish() writes two rows per bucket.
Plot::Plot(OutputFile& output, Board& board, HostTable table, std::string format,
           Picoseconds period, std::vector<Mark> marks)
    : output_(output), board_(board), table_(table), elements_(plotted_elements()),
      format_(std::move(format)), marks_(std::move(marks)),
      envelope_(elements_.size(), kMaxSamples / 2, period) {}

Plot::~Plot() {
  // Empty when start() failed to make the directory. rmdir removes only an empty directory, so any
  // new temporary file must join this list; unlinking one that was never written is harmless.
  if (!directory_.empty()) {
    for (const char* name : {kData, kScript, kPicture, kLog}) {
      ::unlink((directory_ + '/' + name).c_str());
    }
    ::rmdir(directory_.c_str());
  }
}

void Plot::sample() {
  board_.timeline().declare_inert();
  std::vector<double> values;
  std::vector<std::uint32_t> words;
  for (const HostElement& element : elements_) {
    const std::uint32_t word = table_.read(element);
    words.push_back(word);
    values.push_back(host_value_as_number(kHostVariables[element.variable].type, word));
  }
  envelope_.add(board_.now(), values, words);
  ++samples_;
  // Read after add(), which may just have doubled the period.
  board_.timeline().after(envelope_.period(), [this] { sample(); });
}

std::string Plot::script() const {
  std::ostringstream gp;
  const int height = 220 * static_cast<int>(panels().size());
  if (format_ == "svg") {
    gp << "set terminal svg size 1100," << height << " dynamic font 'sans,11'\n";
  } else {
    gp << "set terminal pngcairo size 1100," << height << " font 'sans,10'\n";
  }
  // Names are drawn as they are: no underscore subscripts.
  gp << "set termoption noenhanced\n";
  gp << "set output " << *gnuplot_string(kPicture) << '\n';
  gp << "set multiplot layout " << panels().size() << ",1 title 'tavrel node'\n";
  gp << "set grid\nset key outside right top\nset xlabel 'virtual time (s)'\n";
  gp << "set lmargin 12\nset rmargin 24\n";
  // Arrows are set once and stay for all panels. Tags start at 1, as gnuplot requires, and "graph
  // 0" to "graph 1" spans the panel's full height whatever its y range.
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
        // A label that cannot be quoted is left out, while its line is still drawn.
        if (const auto label = gnuplot_string(marks_[m].label)) {
          gp << "set label " << m + 1 << ' ' << *label << " at " << to_seconds(marks_[m].at)
             << ", graph 1.02 rotate by 30 font ',8' textcolor rgb '#555555'\n";
        }
      }
    } else if (!marks_.empty()) {
      gp << "unset label\n";
    }
    if (index + 1 == panels().size()) {
      // Set just before the last plot so the other panels keep scaling themselves. A panel added
      // after the rate code would take over this range.
      gp << "set yrange [-0.5:7.5]\n";
    }
    gp << "plot ";
    // `column` runs on across panels and is not reset, matching the row layout finish() writes;
    // column 1 is the time.
    for (std::size_t v = 0; v < panel.variables.size(); ++v, ++column) {
      gp << (v > 0 ? ", " : "") << *gnuplot_string(kData) << " using 1:" << column
         << " with steps title " << *gnuplot_string(panel.variables[v]);
    }
    gp << '\n';
  }
  gp << "unset multiplot\n";
  return gp.str();
}

bool Plot::finish(std::string* error) {
  if (samples_ == 0) {
    *error = "--plot: the run ended before the first sample";
    return false;
  }
  {
    // Each bucket is two rows: its columns' extremes in the order they were seen, the first at
    // the bucket's start and the second half a span later.
    std::ofstream data(directory_ + '/' + kData);
    const Picoseconds span = envelope_.span();
    for (const SampleEnvelope::Bucket& bucket : envelope_.buckets()) {
      for (int half = 0; half < 2; ++half) {
        // With a 20 ms span, bucket 3 gives rows at 60 and 70 ms.
        std::string row = format_seconds(bucket.index * span + half * (span / 2));
        for (std::size_t i = 0; i < elements_.size(); ++i) {
          // Decided per column. With the high at 1 s and the low at 3 s, low_first is false, so
          // the first row shows the high and the second the low.
          const bool low_first = bucket.low[i].at <= bucket.high[i].at;
          const SampleEnvelope::Extreme& shown =
              (half == 0) == low_first ? bucket.low[i] : bucket.high[i];
          row += ' ' + format_host_value(kHostVariables[elements_[i].variable].type, shown.word);
        }
        row += '\n';
        data << row;
      }
    }
    // Flushed here so a full disk is noticed before gnuplot reads a cut-off file.
    if (!data.flush()) {
      *error = "--plot: the samples could not be written in the temporary directory";
      return false;
    }
  }
  {
    std::ofstream file(directory_ + '/' + kScript);
    file << script();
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
    *error = "--plot: gnuplot failed" +
             (why.empty() ? std::string() : ": " + quote_for_message(why, 200));
    return false;
  }
  std::ifstream drawn(picture, std::ios::binary);
  std::ostringstream bytes;
  bytes << drawn.rdbuf();
  // An exit status of 0 does not prove there is a picture, so a missing or empty file is also a
  // failure.
  if (!drawn || bytes.str().empty()) {
    *error = "--plot: gnuplot drew nothing";
    return false;
  }
  // Reached only with the whole picture in memory, so no earlier failure in finish() writes to the
  // output.
  output_.write(bytes.str());
  return output_.flush();
}

} // namespace tavrel::sim
