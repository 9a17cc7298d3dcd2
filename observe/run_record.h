// What one run leaves behind, as a value: what was asked, what the node did (its figures and how
// it ended), what the observers kept (series, serial lines, fault windows) and, for a scenario,
// the judgement. Every output of a run (the pages, the plot, JUnit, the stats) is made from it.
//
// Contract:
// - A RunRecord is filled once, after the run has ended: `figures` is the run report as
//   node/run_report.h's to_json gives it (the closed ledger), computed once; `outcomes` are the
//   scenario's judgement in the file's order (none without a scenario), judged once.
// - Series are bounded whatever the run's length (observe/minmax_series.h); the serial lines kept
//   are the first and last few and those around each instant asked for (observe/run_recorder.h).
// - A record refers to nothing of the node: it outlives it and may be copied.
#pragma once

#include "board/host_text.h"
#include "board/run_end.h"
#include "board/time.h"
#include "observe/minmax_series.h"
#include "observe/run_picture_data.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::sim {

// One expectation judged, as a page or a summary shows it.
struct ExpectationOutcome {
  static constexpr std::size_t kNone = SIZE_MAX; // a problem that belongs to no expectation
  std::size_t index = kNone;
  bool held = true;
  std::string place;    // "FILE:LINE:COLUMN", or the file alone
  std::string expected; // the expectation as the file states it; empty for kNone
  std::string seen;     // what was seen (instead, when it did not hold)
  std::string message;  // the whole line a verdict prints for it
  // The instant or the window of virtual time it is about (none: the run as a whole).
  std::optional<Picoseconds> from;
  std::optional<Picoseconds> until;
};

// A serial line as it left the wire.
struct SerialLine {
  Picoseconds first = 0; // its first start bit
  Picoseconds end = 0;   // its LF's stop bit
  std::string text;      // its bytes, CR LF left out (cut at RunRecorder::kLongestLineKept)
};

// The lines around an instant: those that ended before it and those that end from it on.
struct LinesAround {
  Picoseconds at = 0;
  std::vector<SerialLine> before;
  std::vector<SerialLine> after;
};

struct RunRecord {
  // The sampled host variables, in the order of kChartedVariables (board/debug_access.h).
  static constexpr std::size_t kSampled = kChartedVariables.size();

  // How the run ended.
  Picoseconds end = 0;
  RunEnd end_reason = RunEnd::duration;
  std::string end_detail;

  nlohmann::ordered_json figures;          // the run report
  std::vector<std::uint64_t> latency_bins; // the run report's 1 µs bins, the last one over range

  // Series (empty unless the record was asked to keep them).
  std::uint64_t samples = 0; // how many times the host variables were sampled
  std::array<std::vector<MinMaxSeries::Point>, 2> converters; // adc1, adc2 as read off the bus
  std::array<std::vector<MinMaxSeries::Point>, kSampled> sampled;
  std::vector<MinMaxSeries::Point> reports_per_second;
  std::vector<MinMaxSeries::Point> wire_utilisation; // percent of each second
  std::vector<FaultWindow> faults;

  // Serial lines (empty unless asked to keep them).
  std::uint64_t lines = 0; // every line that left the wire, an unfinished last one included
  std::vector<SerialLine> first_lines;
  std::vector<SerialLine> last_lines;
  std::vector<LinesAround> around; // in time order of `at`

  // A scenario's judgement.
  bool judged = false;
  std::vector<ExpectationOutcome> outcomes;
  bool cut_short = false; // interrupted before its end without expecting it: no verdict
  // The one word a page leads with: "passed", "failed", "interrupted" for a scenario; "ended"
  // for a run that reached its duration or was stopped; else how it ended ("halted", ...).
  std::string verdict;
};

} // namespace tavrel::sim
