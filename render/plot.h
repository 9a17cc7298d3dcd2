// `--plot FILE.svg|FILE.png`: the node's quantities against virtual time, one panel each (the two
// converters' readings, humidity, temperature, light, the rate code), with what happened to the
// run drawn over them, by gnuplot at the run's end.
//
// Contract:
// - `Plot::start` (while the session is assembled, before the run) checks that gnuplot can be
//   found on PATH and that FILE ends in .svg or .png, and makes its temporary directory; it fails
//   with one line and touches no file.
// - What is drawn comes from the run's record (observe/run_recorder.h): the converters' readings
//   taken off the bus at every read, the host variables sampled on the timeline, each series a
//   MinMaxSeries of kBuckets spans, so a one-reading spike and a flat stretch both show however
//   long the run. `plot_content` is a pure function of the record (the run's end sets the time
//   axis).
// - `draw` writes one gnuplot script with the data inline, gnuplot runs on it (no shell: the
//   program and its one argument, in the temporary directory, so the script names its files
//   relatively whatever TMPDIR holds), and the picture is copied into the session's output for
//   FILE, so FILE is written whole or the run says it could not (exit 4). The temporary files are
//   removed either way.
// - The picture (PlotContent → script, a pure function):
//   - time in the unit `time_unit` picks from the run's length (s, min or h), the axis saying it;
//   - each panel's y range padded by kPad of the span its values and expected values cover (a
//     flat series: kPad of its magnitude, at least 1 either side); the rate code spans its codes;
//   - events (scenario steps, --host-write writes) a dashed line through every panel and a
//     number in the strip above them, explained in the legend below; expectations a number
//     "E<n>" in the strip, green when they held and red when they did not, their windows a bar
//     of that colour, a variable's expected value a point in its panel; fault windows shaded in
//     every panel, one colour a device, listed in the legend;
//   - labels in the strip never share a place: a label goes in the first row where it clears the
//     ones before it by kLabelGap, and the strip grows a row when none has room.
#pragma once

#include "board/host_text.h"
#include "io/outputs.h"
#include "observe/minmax_series.h"
#include "observe/run_picture_data.h"
#include "observe/run_record.h"
#include "observe/run_recorder.h"
#include "scenario/scenario.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::sim {

// Everything one picture shows, in virtual time.
struct PlotContent {
  // The series in panel order: raw_adc_1, raw_adc_2 (the converters' readings), humidity_g,
  // tempC_g, light_reading, sps_samples, previous_SPS.
  static constexpr std::size_t kSeries = 7;
  static const std::array<const char*, kSeries> kSeriesNames;

  struct Event {
    Picoseconds at = 0;
    std::string label; // "sps_samples=7", "hdc1010.fault=nack", ...
    bool host_write = false;
  };
  struct Check {
    std::optional<Picoseconds> from; // none: the run as a whole
    std::optional<Picoseconds> until;
    bool held = true;
    std::string label;
    // A variable's expectation: its series (index into kSeriesNames) and the value expected.
    std::optional<std::size_t> series;
    double value = 0;
  };

  std::string format = "svg"; // or "png"
  std::string title;
  Picoseconds end = 0; // the time axis runs from 0 to here
  std::array<std::vector<MinMaxSeries::Point>, kSeries> series;
  std::vector<Event> events;       // in time order
  std::vector<FaultWindow> faults; // shaded
  std::vector<Check> checks;       // in the scenario's order
};

struct TimeUnit {
  const char* name; // "s", "min", "h"
  Picoseconds size;
};
// Seconds up to 3 minutes, minutes up to 3 hours, hours beyond.
TimeUnit time_unit(Picoseconds end);

// The picture's gnuplot script, data inline, drawing into `picture` (a file name).
std::string plot_script(const PlotContent& content, const std::string& picture);

// The picture's content from a run's record (its series kept: observe/run_recorder.h), the
// scenario it ran (may be null) and the run's --host-write writes.
PlotContent plot_content(const RunRecord& record, const Scenario* scenario,
                         const std::vector<TimedHostWrite>& host_writes, std::string format);

class Plot {
public:
  static constexpr std::size_t kBuckets = RunRecorder::kBuckets;
  static constexpr double kPad = 0.05;
  // Room a strip label keeps from the next one in its row, in pixels of the picture.
  static constexpr int kLabelGap = 8;

  // Checks FILE's name and that gnuplot is on PATH, and makes the temporary directory it draws
  // in; nullptr and *error (one line) otherwise, touching no file.
  static std::unique_ptr<Plot> start(const std::string& path, std::string* error);
  ~Plot();
  Plot(const Plot&) = delete;
  Plot& operator=(const Plot&) = delete;

  const std::string& format() const { return format_; }
  // Draws `content` into `output`; false and *error when it could not. `samples` is how many
  // times the record sampled the node: none, and there is nothing to draw.
  bool draw(const PlotContent& content, std::uint64_t samples, OutputFile& output,
            std::string* error);

  // "svg" or "png" for a path ending in .svg or .png (any case), else nullopt.
  static std::optional<std::string> format_of(const std::string& path);
  // `text` as a gnuplot single-quoted string: ' doubled; nullopt for text with a line break,
  // which such a string cannot hold.
  static std::optional<std::string> gnuplot_string(const std::string& text);

private:
  explicit Plot(std::string format) : format_(std::move(format)) {}

  std::string format_;
  std::string directory_; // temporary, holds the script, gnuplot's picture and its log
};

} // namespace tavrel::sim
