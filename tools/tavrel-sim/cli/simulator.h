// One run of tavrel-sim: the node built from the options, and what the tool attaches to it (the
// serial sink, the debug host), owned together.
//
// Contract:
// - `start_session` checks everything before it touches the file system: the settings, that no
//   two outputs name the same file (kExitUsage), the node, the debug host's socket; only then does
//   it create or truncate the output files (io/outputs.h). On failure it returns
//   nullptr, a one-line error and the exit status, and leaves every existing file as it was.
// - While the run goes on, an output that fails ends it at the next tick: a closed pipe on stdout
//   as Ctrl-C does (the reader has gone; everything else is completed), any other write error as
//   RunEnd::output_failed.
// - `finish_session` runs once after the node's run has ended (its duration, Ctrl-C/SIGTERM/SIGHUP,
// a
//   halt): it finishes the sink and the debug host (the dump, the watch, the socket), closes every
//   output, prints one line for each that could not be written whole, the halt and the `--stats`
//   summary, and returns the exit status. `run_session` closes the run report as the run ends, so
//   whoever reads `report` after it (and the `--stats-json` file) sees the closed ledger.
// - The run report is built on every node, whatever the options ask for: it is cheap and others
//   read it after the run.
// - `finish_session` makes the run's record once (session/record.h: the figures computed and the
//   scenario judged once) and writes every output from it: the run page (--report, a whole
//   output: the file appears complete or not at all), the plot, JUnit, --stats-json and the
//   verdict.
// - Members are destroyed recorder and host first, then the library's session (report, scenario,
//   node), then sink and the trace's stream: nothing outlives what it observes, and nothing is
//   destroyed while something that may still write to it lives.
//
// - With --junit, the scenario's verdict is written as JUnit XML (junit.h), a whole output, before
//   the outputs close.
//
// Exit statuses: 0 the run ended (duration reached, interrupted by Ctrl-C/SIGTERM/SIGHUP, or its
// stdout reader went away), 1 the run could not start (a file could not be opened), 2 bad command
// line, 3 the simulated processor halted, 4 an output could not be written whole. With --scenario
// the scenario judges the run: 0 every expectation held (a halt included, when expected), 1 one did
// not, 5 it was interrupted before its end without expecting to be.
#pragma once

#include "io/exit_status.h"
#include "io/outputs.h"
#include "node/node.h"
#include "node/run_report.h"
#include "observe/run_record.h"
#include "observe/run_recorder.h"
#include "observe/vcd.h"
#include "render/junit.h"
#include "render/plot.h"
#include "render/run_page.h"
#include "scenario/scenario_run.h"
#include "session/session.h"
#include "tools/tavrel-sim/base/progress.h"
#include "tools/tavrel-sim/base/serial_sink.h"
#include "tools/tavrel-sim/cli/options.h"
#include "tools/tavrel-sim/host/debug_host.h"

#include <iosfwd>
#include <memory>
#include <ostream>
#include <string>

namespace tavrel::sim {

struct Session {
  Options options;
  OutputSet outputs;
  std::unique_ptr<VcdWriter> vcd;
  std::unique_ptr<std::streambuf> trace_buffer;
  std::unique_ptr<std::ostream> trace_stream;
  std::unique_ptr<SerialSink> sink;
  // The library's session: the node, its run report and the scenario (session/session.h).
  std::unique_ptr<session::Session> run_of_node;
  std::unique_ptr<DebugHost> host;
  // What the pictures are drawn from (with --plot or --report).
  std::unique_ptr<RunRecorder> recorder;
  std::unique_ptr<Plot> plot;      // --plot
  OutputFile* plot_file = nullptr; // in `outputs`; null without --plot
  // A scenario may take the serial port's reader away and give it back.
  bool serial_attached = true;
  OutputFile* page = nullptr;             // --report: in `outputs`
  std::unique_ptr<ProgressLine> progress; // null unless progress_wanted
  OutputFile* stats_json = nullptr;       // in `outputs`; null without --stats-json
  // Wall seconds of the run itself, without the end-of-run wait for a pty's reader.
  double run_wall_seconds = 0;
  OutputFile* junit = nullptr; // in `outputs`; null without --junit
  // The run's record, made once by finish_session: every output is written from it.
  RunRecord run;
  // A scenario's verdict, made by finish_session (the --junit file and a run of several
  // scenarios read it).
  std::optional<ScenarioRecord> record;
  // Several scenarios run in turn: the verdict closes with "PASS FILE" or "FAIL FILE: ...".
  bool listing = false;

  node::Node& node() { return run_of_node->node(); }
  node::RunReport& report() { return run_of_node->report(); }
  ScenarioRun* scenario() { return run_of_node->scenario(); }
};

// What the run reads, which no output may overwrite: the scenario file and the CSV files its
// settings and steps name.
void declare_run_inputs(const Options& options, OutputSet& outputs);

// The RunSpec of the options: seed, duration, the parsed settings, the timed host writes and the
// scenario.
session::RunSpec run_spec_of(const Options& options);

std::unique_ptr<Session> start_session(const Options& options, int (*firmware_main)(),
                                       std::string* error, int* status);

// Runs the firmware on the session's node until the run ends, then closes the run report. A sink
// that waits for its reader (--serial pty:wait) holds virtual time at 0 until one comes; an
// interrupt while it waits ends the run there, as it would a run already going (the stop signals'
// handlers must be in place).
void run_session(Session& session);

int finish_session(Session& session);

// The `--stats` summary.
void write_summary(std::ostream& out, Session& session);

} // namespace tavrel::sim
