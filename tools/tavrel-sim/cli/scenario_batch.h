// Several scenarios run in turn (--scenario given more than once, or a directory).
//
// Contract:
// - Every file was read and checked before this runs (a malformed one stopped the program with
//   exit 2 first). Each scenario runs in a process of its own, forked from this one before any
//   node exists: the firmware's globals start as the program loaded them, as for a single run.
//   Runs go one at a time, in the order given, each printing its own failure lines and then
//   "PASS FILE" or "FAIL FILE: N problems (F of M expectations failed)" on stderr; the serial
//   bytes of each go where --serial says, one run after the other.
// - The last line counts them: "tavrel-sim: 3 scenarios: 2 passed, 1 failed" (and how many were
//   interrupted or not run).
// - Ctrl-C, SIGTERM or SIGHUP reaches the run in progress (the terminal's reaches it directly, a
//   signal sent to this process alone is passed on); no further scenario starts.
// - --junit FILE is this process's output: declared, checked against the scenarios and their
//   CSV inputs, created before the first run, written whole after the last (scenarios not run
//   appear with their expectations skipped).
// - Exit status: 5 when interrupted, else 4 when the JUnit file could not be written, else 1
//   when any scenario did not pass (failed, could not start, ended without a verdict), else 0.
#pragma once

#include "render/junit.h"
#include "tools/tavrel-sim/cli/options.h"

#include <functional>
#include <vector>

namespace tavrel::sim {

// Runs one scenario's options in the current process and returns its exit status; it fills
// `record` with the verdict when the run gives one.
using ScenarioRunner = std::function<int(const Options& options, ScenarioRecord* record)>;

int run_scenarios(const std::vector<Options>& runs, const ScenarioRunner& run_one);

} // namespace tavrel::sim
