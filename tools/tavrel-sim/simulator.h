// One run of tavrel-sim: the node built from the options, and what the tool attaches to it (the
// serial sink, the debug host), owned together.
//
// Contract:
// - `start_session` builds the node (node::Node::build) and attaches the sink and the debug host;
//   on failure it returns nullptr with a one-line error (exit status kExitCannotStart).
// - `finish_session` runs once after the node's run has ended (its duration, Ctrl-C/SIGTERM, a
//   halt): it finishes the sink and the debug host (the dump, the watch, the socket), prints the
//   halt and the `--stats` summary, and returns the exit status.
// - Members are destroyed host first, then sink, then node: nothing outlives what it observes.
//
// Exit statuses: 0 the run ended (duration reached or interrupted by Ctrl-C/SIGTERM), 1 the run
// could not start (a file could not be opened), 2 bad command line, 3 the simulated processor
// halted.
#pragma once

#include "node/node.h"
#include "tools/tavrel-sim/debug_host.h"
#include "tools/tavrel-sim/options.h"
#include "tools/tavrel-sim/serial_sink.h"

#include <iosfwd>
#include <memory>
#include <string>

namespace tavrel::sim {

inline constexpr int kExitOk = 0;
inline constexpr int kExitCannotStart = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitHalted = 3;

struct Session {
  Options options;
  std::unique_ptr<node::Node> node;
  std::unique_ptr<SerialSink> sink;
  std::unique_ptr<DebugHost> host;
};

std::unique_ptr<Session> start_session(const Options& options, std::string* error);

int finish_session(Session& session);

// The `--stats` summary.
void write_summary(std::ostream& out, Session& session);

} // namespace tavrel::sim
