// tavrel-sim's command line.
//
// Contract: `parse_options` never exits and never prints; it returns either the options or a
// one-line error naming the offending option or setting, or says that help or the settings list was
// asked for (with the text to print).
#pragma once

#include "board/settings.h"
#include "board/time.h"
#include "scenario/scenario.h"
#include "tools/tavrel-sim/base/serial_sink.h"
#include "tools/tavrel-sim/host/host_options.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::sim {

struct Options {
  std::optional<Picoseconds> duration;
  double speed = 1.0; // 0 = as fast as possible
  std::uint64_t seed = 1;
  // --set KEY=VALUE, parsed once (a scenario's inputs before them): what the node is built from.
  std::vector<SettingAssignment> assignments;
  bool stats = false;
  bool stats_verbose = false;  // --stats=verbose: also how the simulator ran the node
  std::string stats_json_path; // --stats-json FILE: the run report as one JSON object
  std::string trace_path;
  SerialSinkChoice serial;        // --serial, stdout by default
  bool serial_timestamps = false; // --serial-timestamps
  bool serial_chosen = false;     // --serial was given (stdout by choice shows every line)
  HostOptions host; // the debug host: --host-write, --watch, --dump-vars, --host-socket
  // --vcd FILE, --vcd-window FROM..UNTIL, --vcd-timescale UNIT
  std::string vcd_path;
  Picoseconds vcd_from = 0;
  std::optional<Picoseconds> vcd_until;
  Picoseconds vcd_timescale = kNanosecond;
  // --scenario FILE: its run settings and inputs are merged into the fields above already (the
  // command line winning); its steps and expectations run with the node. One copy, shared by
  // whoever holds the options and by the run.
  std::shared_ptr<const Scenario> scenario;
  // --junit FILE: the scenarios' verdicts as JUnit XML (render/junit.h)
  std::string junit_path;
  // -v/--verbose: a scenario that passes lists each expectation with what was seen
  bool verbose = false;
  // --plot FILE.svg|FILE.png
  std::string plot_path;
  // --report FILE.html, and the command line as given (the page shows it to be run again)
  std::string report_path;
  std::vector<std::string> command_line;
};

struct ParseResult {
  enum class Kind { run, print_and_exit, error } kind = Kind::run;
  Options options;
  // Several scenarios (--scenario given more than once, or a directory): the options of each
  // run, in turn, each merged with its scenario as `options` is with a single one. Empty
  // otherwise. Every file was read and checked before any runs.
  std::vector<Options> scenario_runs;
  std::string text; // help or settings list, or the error line
};

ParseResult parse_options(int argc, const char* const* argv, const SettingsRegistry& registry);

// The `--list-settings` text.
std::string describe_settings(const SettingsRegistry& registry);

} // namespace tavrel::sim
