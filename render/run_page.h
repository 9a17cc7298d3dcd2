// `--report FILE.html`: one run as a page a person opens offline in a browser. What was asked (the
// command line, version, seed, duration), the verdict and each expectation with what was seen;
// the node's quantities against virtual time in charts that zoom together, with the scenario's
// steps marked and fault windows shaded; the run report's ledger, bus and latency; and the
// serial lines that matter (the first, the last, and those around each failed expectation).
//
// Contract:
// - `start` (while the session is assembled, before the run) subscribes to what the node
//   publishes: the I2C controller's transfers (the converters' readings, as the firmware read
//   them), the UART's bytes on the wire (serial lines, wire time), the run report's reports, and
//   samples of the host-visible variables on the timeline (humidity, temperature, light, rate
//   code) every `sample_period` (at most 100 ms; inert events read through the debug table),
//   for as long as any other event is pending, so a node with nothing left to happen still ends
//   its run idle. It changes nothing the node does.
// - Bounded whatever the run's length: every series keeps at most 2 · kBuckets points, decimated
//   by min and max (a spike stays visible; observe/minmax_series.h); reports a
//   second and wire utilisation are whole-second figures fed into such series; serial lines kept
//   are at most kEdgeLines first and last and kContextLines either side of each instant asked for.
//   A 24-hour run's page stays well under 5 MB.
// - Instants: every scenario expectation's instant is asked for at `start`; `note_instant` adds
//   one while the run goes (a `never` text seen). The lines kept for an instant are the
//   kContextLines lines that ended before it and the kContextLines that end from it on.
// - `finish` (once, after the run, before the outputs close) writes the whole page into the
//   output; the session's output rules make it whole or a failed run (exit 4).
// - Single-threaded, as the node.
#pragma once

#include "board/board.h"
#include "board/debug_access.h"
#include "io/outputs.h"
#include "node/node.h"
#include "node/run_report.h"
#include "observe/minmax_series.h"
#include "observe/run_picture_data.h"
#include "scenario/scenario.h"
#include "scenario/scenario_run.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::sim {

class RunPage {
public:
  static constexpr std::size_t kBuckets = 1500;
  static constexpr std::size_t kEdgeLines = 20;
  static constexpr std::size_t kContextLines = 4;

  // What the page says about how the run was asked for.
  struct Request {
    std::vector<std::string> command_line;
    std::uint64_t seed = 1;
    std::optional<Picoseconds> duration;
    std::vector<std::string> assignments; // the run's settings, the scenario's inputs included
    const Scenario* scenario = nullptr;   // outlives the page
  };

  static std::unique_ptr<RunPage> start(OutputFile& output, node::Node& node,
                                        node::RunReport& report, Request request,
                                        std::string* error);
  RunPage(const RunPage&) = delete;
  RunPage& operator=(const RunPage&) = delete;

  void note_instant(Picoseconds at);

  // `outcomes` is the scenario's judgement (nullptr without a scenario); `verdict` the one word
  // the page leads with ("passed", "failed", "ended", "halted", ...).
  void finish(const nlohmann::ordered_json& figures,
              const std::vector<ExpectationOutcome>* outcomes, const std::string& verdict,
              const std::string& ended);

  // The sampling period of the host-visible variables for a run of `duration`.
  static Picoseconds sample_period(std::optional<Picoseconds> duration);

  struct Line {
    Picoseconds first = 0; // its first start bit
    Picoseconds end = 0;   // its LF's stop bit
    std::string text;      // its bytes, CR LF left out (cut at kLongestLineKept)
  };

private:
  struct Instant {
    Picoseconds at = 0;
    std::vector<Line> before;
    std::vector<Line> after;
  };
  // Whole-second amounts (reports, wire time) fed into a series as each second closes.
  struct PerSecond {
    std::int64_t second = 0;
    double amount = 0;
  };

  RunPage(OutputFile& output, node::Node& node, node::RunReport& report, Request request,
          HostTable table);
  void sample();
  void on_transfer(const I2cTransfer& transfer);
  void on_wire(const Uart::WireByte& wire);
  void on_report_left(const node::RunReport::ReportLeft& report);
  void on_line_end(Picoseconds end);
  // The last `count` lines (fewer at the start), oldest first.
  std::vector<Line> recent(std::size_t count) const;
  void add_per_second(PerSecond& counter, MinMaxSeries& series, Picoseconds at, double amount,
                      double scale);
  void close_seconds(PerSecond& counter, MinMaxSeries& series, std::int64_t until_second,
                     double scale);
  std::string body(const nlohmann::ordered_json& figures,
                   const std::vector<ExpectationOutcome>* outcomes, const std::string& verdict,
                   const std::string& ended) const;
  nlohmann::ordered_json data(const nlohmann::ordered_json& figures,
                              const std::vector<ExpectationOutcome>* outcomes) const;
  nlohmann::ordered_json fault_windows() const;

  OutputFile& output_;
  node::Node& node_;
  node::RunReport& report_;
  Request request_;
  HostTable table_;
  Picoseconds period_;
  FaultTimeline faults_;

  // Series: adc1, adc2 (bus reads); sampled variables; reports and wire a second.
  ConverterReadings readings_;
  std::array<MinMaxSeries, 2> converters_;
  struct Sampled {
    HostElement element;
    MinMaxSeries series;
  };
  std::vector<Sampled> sampled_; // humidity_g, tempC_g, light_reading, sps_samples, previous_SPS
  MinMaxSeries reports_per_second_;
  MinMaxSeries wire_utilisation_;
  PerSecond reports_{};
  PerSecond wire_{};

  // Serial lines.
  std::string partial_;
  std::optional<Picoseconds> partial_first_;
  std::uint64_t lines_ = 0;
  std::vector<Line> first_lines_;
  std::array<Line, kEdgeLines> ring_; // the last kEdgeLines lines; their strings are reused
  std::size_t ring_next_ = 0;
  std::size_t ring_count_ = 0;
  std::vector<Instant> instants_; // in time order of `at`; those before next_unopened_ opened
  std::size_t next_unopened_ = 0;
  std::vector<std::size_t> collecting_; // opened instants still taking lines after them
  bool finished_ = false;
};

} // namespace tavrel::sim
