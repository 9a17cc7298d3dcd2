// The run server: `tavrel-sim --run-server`, how a campaign starts its runs without starting a
// program for each. The server keeps worker processes, each forked from the server's own, already
// loaded process, and each running requests one after another; a request runs exactly as
// `tavrel-sim ARGS...` would in a process of its own. Neither the server nor a worker between
// runs ever runs the node: each run starts from the program's initial state, as a new process
// would (io/run_protocol.h lists what a run could leave behind and how it is put back).
//
// The protocol it speaks is io/run_protocol.h.
#pragma once

#include "io/run_protocol.h"

#include <string>
#include <vector>

namespace tavrel::sim {

struct RunHooks {
  int (*run)(int argc, char** argv); // the program's main body
  // Called in the worker before each run: puts back the program's own state a run may change.
  void (*prepare)();
  // Called in the worker after each run: whether nothing of the program's own state is left that
  // `prepare` does not put back.
  bool (*reusable)();
};

// Serves until stdin ends; returns the exit status.
int serve_runs(const char* program, const RunHooks& hooks);

} // namespace tavrel::sim
