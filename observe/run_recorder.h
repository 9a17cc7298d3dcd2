// The one recorder of what a run's pictures show: the converters' readings as the firmware took
// them off the bus, the host-visible variables sampled on the timeline, reports and wire time a
// second, the serial lines that matter and the fault windows in force. It fills a RunRecord's
// series and lines (observe/run_record.h); the run page and the plot are drawn from that record.
//
// Contract:
// - `attach` (while the run is assembled, before it starts) subscribes to the node: its I2C
//   transfers and its fault setting changes always; with `keep.lines`, the UART's bytes on the
//   wire and the run report's reports too. Subscribe it after anything that notes instants from
//   the wire (a scenario's first sight of a text), so that an instant noted for a line's last
//   byte is opened at a later line. It changes nothing the node does.
// - Samples of the host-visible variables (kChartedVariables) are read through the debug
//   table (no virtual time spent) every `sample_period(duration)` from 0, as an inert event, for
//   as long as any other event is pending: a node with nothing left to happen still ends its run
//   idle.
// - Bounded whatever the run's length: every series keeps at most 2 · kBuckets points, decimated
//   by min and max (a spike stays visible); reports a second and wire utilisation are
//   whole-second figures fed into such series; serial lines kept are at most kEdgeLines first and
//   last and kContextLines either side of each instant noted. A 24-hour run's record stays well
//   under 5 MB.
// - Instants: `note_instant` (before the run or while it goes) asks for the lines around a time:
//   the kContextLines lines that ended before it and the kContextLines that end from it on.
// - `finish(record)` (once, after the run has ended) closes the last second and an unfinished
//   last line and fills the record's series, lines and fault windows (and, with `keep.lines`, the
//   run report's latency bins).
// - Single-threaded, as the node.
#pragma once

#include "board/debug_access.h"
#include "board/time.h"
#include "board/uart.h"
#include "node/node.h"
#include "node/run_report.h"
#include "observe/minmax_series.h"
#include "observe/run_picture_data.h"
#include "observe/run_record.h"
#include "observe/serial_lines.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::sim {

class RunRecorder {
public:
  static constexpr std::size_t kBuckets = 1500;
  static constexpr std::size_t kEdgeLines = 20;
  static constexpr std::size_t kContextLines = 4;
  // A serial line longer than this is kept cut (the firmware's lines are a few bytes).
  static constexpr std::size_t kLongestLineKept = 200;

  struct Keep {
    std::optional<Picoseconds> duration; // sets the series' spans and the sampling period
    bool lines = false;                  // serial lines, reports and wire time a second
  };
  // nullptr and *error when the host-visible variables cannot be resolved.
  static std::unique_ptr<RunRecorder> attach(node::Node& node, node::RunReport& report, Keep keep,
                                             std::string* error);
  RunRecorder(const RunRecorder&) = delete;
  RunRecorder& operator=(const RunRecorder&) = delete;

  void note_instant(Picoseconds at);
  void finish(RunRecord& record);

  // The sampling period of the host-visible variables for a run of `duration`.
  static Picoseconds sample_period(std::optional<Picoseconds> duration);

private:
  // Whole-second amounts (reports, wire time) fed into a series as each second closes.
  struct PerSecond {
    std::int64_t second = 0;
    double amount = 0;
  };

  RunRecorder(node::Node& node, const node::RunReport& report, Keep keep, HostTable table);
  void sample();
  void on_transfer(const I2cTransfer& transfer);
  void on_wire(const Uart::WireByte& wire);
  void on_report_left(const node::RunReport::ReportLeft& report);
  void on_line_end(Picoseconds end);
  // The last `count` lines (fewer at the start), oldest first.
  std::vector<SerialLine> recent(std::size_t count) const;
  void add_per_second(PerSecond& counter, MinMaxSeries& series, Picoseconds at, double amount,
                      double scale);
  void close_seconds(PerSecond& counter, MinMaxSeries& series, std::int64_t until_second,
                     double scale);

  node::Node& node_;
  const node::RunReport& report_;
  Keep keep_;
  HostTable table_;
  Picoseconds period_;
  FaultTimeline faults_;

  ConverterReadings readings_;
  std::array<MinMaxSeries, 2> converters_;
  std::array<HostElement, RunRecord::kSampled> sampled_elements_{};
  std::array<MinMaxSeries, RunRecord::kSampled> sampled_;
  std::uint64_t samples_ = 0;
  MinMaxSeries reports_per_second_;
  MinMaxSeries wire_utilisation_;
  PerSecond reports_{};
  PerSecond wire_{};

  // Serial lines.
  SerialLines splitter_{kLongestLineKept};
  std::optional<Picoseconds> partial_first_; // the first start bit of the line under way
  std::uint64_t lines_ = 0;
  std::vector<SerialLine> first_lines_;
  std::array<SerialLine, kEdgeLines> ring_; // the last kEdgeLines lines; their strings are reused
  std::size_t ring_next_ = 0;
  std::size_t ring_count_ = 0;
  std::vector<LinesAround> instants_; // in time order of `at`; those before next_unopened_ opened
  std::size_t next_unopened_ = 0;
  std::vector<std::size_t> collecting_; // opened instants still taking lines after them
  bool finished_ = false;
};

} // namespace tavrel::sim
