// Assembles a node from tavrel-sim's options and reports when its run ends.
//
// Contract: `install(options)` prepares the runtime factory that Board_init calls and the end
// handler that the scheduler's end or a halt calls. Exit statuses: 0 the run ended (duration
// reached or interrupted by Ctrl-C/SIGTERM), 1 the run could not start (a file could not be
// opened), 2 bad command line, 3 the simulated processor halted.
#pragma once

#include "platform/runtime.h"
#include "tools/tavrel-sim/options.h"

#include <iosfwd>

namespace tavrel::sim {

inline constexpr int kExitOk = 0;
inline constexpr int kExitCannotStart = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitHalted = 3;

// Builds the runtime (board, kernel, devices, trace) described by `options`. On failure returns
// nullptr and sets *error.
std::unique_ptr<platform::Runtime> build_runtime(const Options& options, std::string* error);

// Installs the factory and end handler for a process that runs the firmware's main.
void install(const Options& options);

// The `--stats` summary.
void write_summary(std::ostream& out, platform::Runtime& runtime);

} // namespace tavrel::sim
