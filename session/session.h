// A run of the node as a library: a typed description of the run, a session that builds the node
// from it, runs it to a virtual time, lets its caller read and write the host's variables and
// change settings between steps, and gives the run report's figures at the end. Programs that drive
// a node from outside (tests, bindings, searches) are built on it; the command line is one of them.
//
// Contract:
// - `RunSpec` is typed: its settings were parsed once, when they were assigned (`RunSpec::set`,
//   a scenario's inputs as its file was read), as `--set` parses them; the node is built from what
//   they parsed into, and nothing reads their text again. A bad setting is refused by `set` with
//   one line naming it.
// - A program that drives the run itself (the command line) adds to it through `Attachments`:
//   pacing, the trace's stream, the scenario's serial reader, and listeners the session subscribes
//   in the one order every run's observers hear the node: the program's wire listeners, the
//   scenario's, the run report (whose reports the scenario hears first), then the program's later
//   listeners (a recorder, a waveform's node side); the RunSpec's timed host writes are scheduled
//   after all of them, as the command line's debug host schedules its own.
// - The firmware's entry (`main` of the program's launcher) is the caller's: the library links no
//   sketch. The first session of a process captures the firmware's writable data as the program
//   loaded it, and every session starts from that image, so sessions one after another in one
//   process behave as runs in fresh processes. One session runs at a time; a session lives on the
//   thread that made it.
// - `run()` runs until the run ends: its duration, an interruption (Board::request_interrupt) or
//   a halt; without a duration only the latter two end it.
// - `run_until(t)` pauses at the first scheduling point at or after t (Node::run_firmware_until);
//   true while the run goes on, false once it has ended (its duration, a halt). A run paused any
//   number of times gives the same serial bytes and figures as one run straight through with the
//   same RunSpec and the same writes made at the same points.
// - `read`/`write` are the debug host's access to the named globals (board/host_variables.h),
//   names spelled and refused as every host's (board/host_text.h), a write made as every host
//   write is (`write_host_word`, via "session"); `change_setting` is Node::change_setting. Each
//   is a call between steps, at virtual time `now()`.
// - `host_writes` are made at their times as `--host-write` makes them (through the debug table,
//   traced via "timed"). A `scenario`'s steps run and its expectations are judged as
//   `--scenario` does; `scenario_spec` makes the RunSpec of a scenario file as the command line
//   merges it (the file's inputs, seed and duration).
// - `record()` (once the run has ended, checked) is the run's record (session/record.h): made
//   once, from the given recorder (or none) and with figures unless asked not to, the same object
//   afterwards; `figures()` is its run report as `--stats-json` writes it without the simulator's
//   own bookkeeping.
#pragma once

#include "board/debug_access.h"
#include "board/host_text.h"
#include "board/time.h"
#include "node/node.h"
#include "node/run_report.h"
#include "observe/run_record.h"
#include "observe/run_recorder.h"
#include "scenario/scenario.h"
#include "scenario/scenario_run.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::session {

struct RunSpec {
  std::uint64_t seed = 1;
  std::optional<Picoseconds> duration; // none: until the caller stops running it
  // Parsed, on top of the node's defaults.
  Settings settings{node::settings_registry()};
  std::vector<TimedHostWrite> host_writes;
  std::shared_ptr<const sim::Scenario> scenario; // none: no steps, nothing judged

  // KEY=VALUE, as --set takes it (a later one of a key wins); false and *error as --set refuses.
  bool set(std::string_view assignment, std::string* error) {
    return settings.assign(assignment, error);
  }
};

// What a program that runs the session itself adds to it (the contract above); every member may
// be left empty.
struct Attachments {
  double speed = 0; // pacing against the wall clock; 0: as fast as possible
  std::ostream* trace_out = nullptr;
  bool trace_out_is_file = false;
  // The scenario's serial steps: the port's reader taken away (false) and given back (true).
  std::function<void(bool attach)> serial_reader;
  // Listeners of the wire before the scenario's (a serial sink, a waveform's serial line).
  std::function<bool(node::Node&, std::string* error)> first_listeners;
  // Listeners after the run report (a waveform's other signals, a recorder).
  std::function<bool(node::Node&, node::RunReport&, sim::ScenarioRun*, std::string* error)>
      later_listeners;
};

// The RunSpec of the scenario file at `path`: its inputs as settings, its seed and its duration
// (`duration`, when given, wins over the file's, as on the command line). nullopt and *error
// (one line naming the file and what is wrong) when it does not read.
std::optional<RunSpec> scenario_spec(const std::string& path, std::optional<Picoseconds> duration,
                                     std::string* error);

class Session {
public:
  static std::unique_ptr<Session> create(const RunSpec& run_spec, int (*firmware_main)(),
                                         std::string* error, const Attachments& attachments = {});
  // Captures the firmware's data as the program loaded it, for every later session to start from
  // (done by the first `create` otherwise): a program that runs many sessions calls it before any
  // node exists. False and *error when the image cannot be taken.
  static bool capture_firmware_image(std::string* error);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool run_until(Picoseconds until);
  // Runs until the run ends (the contract above); false, as run_until's end.
  bool run();
  Picoseconds now() const;
  bool ended() const { return node_->ended(); }
  RunEnd end_reason() const;

  // A variable or an element (`data_adc_1[1]`) as a number: its int, unsigned or float value.
  std::optional<double> read(std::string_view name, std::string* error) const;
  // Stores `value` as the variable's type holds it: an int or unsigned in its range and whole, a
  // float finite and in range (rounded to the nearest float). False, with *error, otherwise or
  // for an unknown name.
  bool write(std::string_view name, double value, std::string* error);
  bool change_setting(std::string_view key, std::string_view value, std::string* error);

  const sim::RunRecord& record(sim::RunRecorder* recorder = nullptr, bool figures = true);
  nlohmann::ordered_json figures() { return record().figures; }

  node::Node& node() { return *node_; }
  node::RunReport& report() { return *report_; }
  // The firmware's globals as the debug host reads and writes them.
  const HostTable& host_table() const { return *table_; }
  // Null without a scenario.
  sim::ScenarioRun* scenario() { return scenario_.get(); }

private:
  Session() = default;
  // The scenario and every listener, in the order the contract gives.
  bool attach(const RunSpec& run_spec, const Attachments& attachments, std::string* error);
  std::optional<HostElement> element(std::string_view name, std::string* error) const;

  int (*firmware_main_)() = nullptr;
  std::unique_ptr<node::Node> node_;
  std::unique_ptr<node::RunReport> report_;
  std::unique_ptr<sim::ScenarioRun> scenario_;
  std::optional<HostTable> table_;
  std::optional<sim::RunRecord> record_;
};

} // namespace tavrel::session
