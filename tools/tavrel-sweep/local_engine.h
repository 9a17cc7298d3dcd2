// The local engine: runs of a plan executed by worker processes on this machine, at most `jobs` at
// a time.
//
// Contract:
// - A run is `SIM --scenario OUT/scenarios/ID.yaml --serial none --stats-json TEMP` (with
//   `--report TEMP` when `all_run_pages` is set), started by one `SIM --run-server` that the
//   engine starts and ends (tools/tavrel-sim/cli/run_server.h: workers forked from an already
//   loaded simulator, each running run after run, each run as the same command line would in a
//   process of its own). Each run's worker is in its own process group, with no standard input, and
//   its stderr and outputs in a directory of its own (removed when it ends, with whatever a killed
//   run left in it) inside the engine's OUT/runs/.work.XXXXXX, both made by mkdtemp so that no
//   name planted beforehand is ever written through; the server is in a group of its own too (a
//   Ctrl-C at the terminal reaches the engine alone, which decides).
// - When a run ends, its result (results.h) is written as OUT/runs/ID.json whole, then
//   its temporary files are removed. A run that did not pass (and did not time out) is run once
//   more with `--report` before its result is written: the same run, so its page shows what was
//   judged; the page is kept as OUT/runs/ID.html and the result names it (with `all_run_pages`
//   every run keeps the page of its only run). The server ending early is an error: the runs in
//   flight are lost. A pid the server names is signalled only while it is the server's worker (its
//   child, leading a process group of its own); naming any other process is an error. A run over
//   `timeout_s` of wall time is killed and judged `timeout`. A run killed by a signal the engine
//   did not send (SIGKILL, SIGTERM: a cancelled task, an operator) or that the simulator reports as
//   interrupted gets no result: it is lost and a resume runs it. A crash (any other signal) is an
//   `error`.
// - Every wait on the server (for a reply, for a run's end, for its own end) watches the
//   engine's signals and its runs' deadlines. A server that does not answer a request in a run's
//   time limit, nor report within a few seconds the end of a run the engine killed, nor end once
//   its input is closed, is killed with its workers: the runs in flight are lost, an error
//   unless a signal had stopped the campaign.
// - SIGINT, SIGTERM or SIGHUP to the engine stops it: no run is started, every run in flight is
//   killed and gets no result. The engine blocks those signals and SIGCHLD while it works and
//   restores the mask when it returns.
// - A result that cannot be written (a full disk) stops the engine the same way, and says which
//   file and why.
// - Progress goes to `progress` (stderr): on a terminal one line rewritten in place (done/total,
//   not passed so far, runs a second, time left), else a plain line every 10 s.
#pragma once

#include "tools/tavrel-sweep/results.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tavrel::sweep {

struct LocalOptions {
  std::string out; // the results directory, as the plan names it
  std::string sim;
  unsigned jobs = 1;
  double timeout_s = 600;
  bool terminal = false;      // whether progress is a line rewritten in place
  bool all_run_pages = false; // keep every run's page, not only those of runs that did not pass
};

struct LocalOutcome {
  std::uint64_t ran = 0;        // runs that got a result
  std::uint64_t not_passed = 0; // of those, the ones that did not pass
  std::uint64_t lost = 0;       // runs started that got no result
  bool stopped = false;         // a signal stopped the engine
  std::string error;            // a result could not be written
};

// Removes the engine directories under OUT/runs whose engine has gone (killed outright: its
// lock is held by nobody), with whatever their runs left there; a live engine's is left alone.
void remove_stale_work(const std::string& out);

LocalOutcome run_local(const PlanFile& plan, const std::vector<const PlanEntry*>& todo,
                       const LocalOptions& options, std::ostream& progress);

// The number of processors this process may run on (its affinity, which a Slurm task's
// allocation sets), at least 1.
unsigned usable_processors();

} // namespace tavrel::sweep
