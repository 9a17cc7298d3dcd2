// A scenario: one run of the node described in a YAML file, with what happens during it and what
// must hold of it. `tavrel-sim --scenario FILE` runs it and exits 0 when every expectation holds.
//
// The file (every key optional but `run.duration` unless --duration is given; no other keys):
//
//   run:                       # command-line options given as well override these
//     duration: 12s            # virtual time to run
//     seed: 7                  # every random source
//     speed: max               # realtime, max or a factor; a scenario runs at max by default
//   inputs:                    # any setting, as --set takes it (tavrel-sim --list-settings)
//     adc1.code: "sine:amplitude=8000,period=2s"
//   steps:                     # at virtual times, in time order (file order at equal times)
//     - {at: 2s, write: {sps_samples: 7}}        # the debug host writes a variable
//     - {at: 3s, fault: {hdc1010: nack}}         # a device's fault switched (none switches it off)
//     - {at: 4s, set: {opt3001.lux: 250}}        # a device setting changed while the run goes on
//     - {at: 6s, serial: detach}                 # the serial port's reader goes away (or attach)
//   expect:
//     - {at: 2.5s, variable: previous_SPS, equals: 7}             # optional tolerance: X
//     - {at: 2s, variable: humidity_g, at_least: 40, at_most: 60} # within bounds (either alone)
//     - {during: 1s..3s, variable: raw_adc_1, at_least: 0}        # at every change in the window
//     - {serial: "a\r\n", by: 1s}                                 # seen on the wire by then
//     - {serial: "nan", never: true}                              # never seen in the run
//     - {serial_matches: "^b[0-9]+", by: 2s}                      # a line matching, by then
//     - {serial_matches: "nan|inf", never: true}                  # no line ever matching
//     - {reports: 3s..5s, at_least: 10, at_most: 100}             # reports ending in the window
//     - {figure: channels.adc1.missed, at_most: 0}                # a run-report figure at the end
//     - {ends: duration}                                          # how the run ended
//     - {tracks: {global: tempC_g, input: hdc1010.temperature_c, within: 0.2, after: 2s, lag: 2s}}
//   plausible: true              # every reading's plausibility checks (scenario/plausibility.h)
//
// Contract:
// - `parse_scenario` checks everything before anything runs: YAML syntax, every key, every time,
//   value, setting (with the settings' own validators), device (a part with a `<part>.fault`
//   setting in the context's registry), variable and write permission, report figure names (the
//   context's), and that no step or check lies after the run's end. It returns nullopt
//   and one line "FILE:LINE:COLUMN: what was expected there" on the first problem; it never
//   throws, whatever the text.
// - A figure is a dotted path into the run report's JSON object (`--stats-json`), e.g.
//   bus.total.timeouts, latency_ms.p99, channels.adc2.missed.
// - Messages quote the file's text as board/quote.h says.
// - Times are reported as the file writes them (`at: 4.9s` is "4.9s" in every message).
// - A variable's bounds are numbers compared with its value as a number; no value meets bounds
//   that exclude each other (a parse error, as for figures), and a NaN meets none. `during`
//   judges the value at its start and at every change within [FROM, UNTIL) (UNTIL absent: to the
//   run's end), wherever a change becomes observable: after every event and whenever a task hands
//   the CPU on (platform/kernel/kernel.h, observe_changes).
// - `serial_matches` takes a regular expression in RE2's syntax (a linear-time engine: no
//   back-references, no look-around; the time to match a line grows with its length only), byte
//   for byte (Latin-1, so any byte the node sends is a character). A line is the bytes up to a
//   line feed, a carriage return before it removed; it matches when the expression matches any
//   part of it (anchor with ^ and $). A line longer than kLongestSerialLine bytes is matched on
//   its first kLongestSerialLine. An expression RE2 refuses is a parse error at its value.
// - Unless the scenario has an `ends` expectation, the run must end by its duration (or an
//   interruption): a halt fails it.
// - `tracks` names a reading of node/readings.h and, optionally, one of the inputs it follows
//   (without: the inputs as the model takes them); `within`, `after` and `lag` default to the
//   reading's row (its tolerance, first_by and kLagCycles cycles). It is judged at every change
//   of the global from `after` on and every lag / 2 while it is unchanged.
// - `plausible: true` (or `add_plausibility`, for --check plausible) adds, for every reading of
//   node/readings.h, the expectations tracks, in_range, no_jump and fresh, and heard for each part
//   behind one, each placed at the key's value (at the scenario's path alone, for the command
//   line's).
// - Pure: reads only the text given; the settings registry is read-only.
#pragma once

#include "board/board.h"
#include "board/debug_access.h"
#include "board/settings.h"
#include "board/time.h"
#include "scenario/plausibility.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
} // namespace re2

namespace tavrel::sim {

// A serial line longer than this is matched on its first this many bytes.
inline constexpr std::size_t kLongestSerialLine = 4096;

// Where something stands in the scenario file, 1-based.
struct FilePlace {
  int line = 0;
  int column = 0;
};

struct ScenarioStep {
  enum class Kind { write, set, serial_reader };
  FilePlace place;
  Picoseconds at = 0;
  Kind kind = Kind::write;
  // write
  HostElement element;
  std::uint32_t word = 0;
  // set: a setting a run may change while it goes on, its value as its validator parsed it
  std::string key;
  SettingValue value;
  // serial_reader
  bool attach = true;
};

struct ScenarioExpectation {
  enum class Kind {
    variable,        // the value at `at` equals `word` (or `value` within `tolerance`)
    variable_within, // the value at `at` within the bounds
    variable_during, // the value within the bounds at every change in [from, until)
    serial_seen,
    serial_never,
    line_matches,       // a line matching `pattern` by `at`
    line_never_matches, // no line matching `pattern`
    reports,
    figure,
    ends,
    plausibility // a reading's plausibility check: `plausibility`
  };
  FilePlace place;
  Kind kind = Kind::variable;
  // variable kinds: the element's value at `at`, exactly the word `word` or within `tolerance` of
  // `value`, or within at_least/at_most (below)
  Picoseconds at = 0;
  std::string at_text; // `at` (or `by`) as the file writes it
  HostElement element;
  std::uint32_t word = 0;
  double value = 0;
  std::optional<double> tolerance;
  // serial_seen (by `at`) and serial_never: the text; line kinds: the expression as written
  std::string text;
  std::shared_ptr<const re2::RE2> pattern; // line kinds
  // reports: ending in [from, until); variable_during: [from, until); figure: the value at the end
  Picoseconds from = 0;
  std::optional<Picoseconds> until;
  std::string window_text; // the window as the file writes it, "3s..5s"
  std::string figure;
  std::optional<double> at_least;
  std::optional<double> at_most;
  std::optional<double> equals;
  // ends
  RunEnd end = RunEnd::duration;
  // plausibility
  PlausibilityTerms plausibility;

  // "previous_SPS at 2.5s equals 7", "\"a\\r\\n\" on the serial line by 1s", ... for messages.
  std::string describe() const;
};

struct Scenario {
  std::string path;
  std::optional<Picoseconds> duration;
  std::optional<std::uint64_t> seed;
  std::optional<double> speed;
  std::vector<SettingAssignment> inputs; // parsed, before the command line's --set
  std::vector<ScenarioStep> steps;       // in time order
  std::vector<ScenarioExpectation> expectations;
  bool plausible = false; // `plausible: true`, or --check plausible
};

// The plausibility checks of every reading (the contract above), placed at `place` (line 0: the
// command line's), unless the scenario has them already.
void add_plausibility(Scenario& scenario, FilePlace place);

struct ScenarioContext {
  const SettingsRegistry* registry = nullptr;
  HostWritePolicy write_policy;
  // The run's duration from the command line, which overrides the file's.
  std::optional<Picoseconds> duration_override;
  // Whether a setting may change while the run goes on (a `set` or `fault` step).
  std::function<bool(std::string_view key)> changeable;
  // The report figures a `figure:` expectation may name: node::RunReport::figure_names().
  std::span<const std::string> figures;
};

// `path` names the file in messages only.
std::optional<Scenario> parse_scenario(std::string_view text, const std::string& path,
                                       const ScenarioContext& context, std::string* error);
// Reads and parses the file at `path`; an unreadable file is a one-line error naming it.
std::optional<Scenario> load_scenario(const std::string& path, const ScenarioContext& context,
                                      std::string* error);

// "1 expectation", "2 expectations".
std::string count_of(std::size_t count, std::string_view one, std::string_view many);

// A figure or bound for messages: "7", "0.25", "1e+06".
std::string format_number(double value);

// "sps_samples=7", "hdc1010.fault=nack", "serial detach": a step in a picture's legend.
std::string step_label(const ScenarioStep& step);

} // namespace tavrel::sim
