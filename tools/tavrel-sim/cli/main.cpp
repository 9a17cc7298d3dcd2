// tavrel-sim: options → node → the firmware's own main → report.
//
// The firmware's main (tavrel/main.cpp) is compiled with its entry renamed to
// tavrel_firmware_main, so the program has an ordinary main of its own and the firmware starts
// exactly as the board starts it, on a node that is already assembled.
#include "tools/tavrel-sim/base/progress.h"
#include "tools/tavrel-sim/cli/run_server.h"
#include "tools/tavrel-sim/cli/scenario_batch.h"
#include "tools/tavrel-sim/cli/simulator.h"

#include "board/board.h"
#include "node/node.h"
#include "platform/runtime.h"

#include <csignal>
#include <cstdio>
#include <cstring>

int tavrel_firmware_main();

namespace {

// Set by a stop signal: one that comes while the node is being built (whose board starts with no
// stop request) is passed on once it is built.
volatile std::sig_atomic_t g_stop_signalled = 0;

void on_stop_signal(int signal_number) {
  g_stop_signalled = 1;
  tavrel::Board::request_interrupt();
  // A second signal ends the process the hard way, in case the run cannot reach a preemption point.
  std::signal(signal_number, SIG_DFL);
}

// How the last node of this process ended (`running`: none has run since the last reset).
tavrel::RunEnd g_last_end = tavrel::RunEnd::running;

// One run of the options: start, run, finish; `record` gets a scenario's verdict.
int run_one(const tavrel::sim::Options& options, bool listing,
            tavrel::sim::ScenarioRecord* record) {
  using namespace tavrel::sim;
  std::string error;
  int status = kExitOk;
  // The terminal closing (SIGHUP) ends the run as Ctrl-C does: cleanly, so that what it made to
  // be left only while it runs (a pseudo-terminal's link, the host socket) is taken away. Caught
  // from before the start, which makes that link and says where the port is: a signal the moment
  // after must not leave it behind.
  g_stop_signalled = 0;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    std::signal(signal_number, on_stop_signal);
  }
  const std::unique_ptr<Session> session =
      start_session(options, &tavrel_firmware_main, &error, &status);
  if (!session) {
    std::fprintf(stderr, "tavrel-sim: error: %s\n", error.c_str());
    if (listing) {
      std::fprintf(stderr, "FAIL %s: could not start\n", options.scenario->path.c_str());
    }
    if (record != nullptr && options.scenario) {
      *record = error_record(options.scenario->path, "could not start: " + error);
    }
    return status;
  }
  session->listing = listing;
  if (g_stop_signalled != 0) {
    tavrel::Board::request_interrupt();
  }
  run_session(*session);
  g_last_end = session->node().board().end_reason();
  const int ended = finish_session(*session);
  if (record != nullptr && session->record) {
    *record = *session->record;
  }
  return ended;
}

// One invocation of the program: what `main` does, and what a run server's child does.
int run_program(int argc, char** argv) {
  using namespace tavrel::sim;
  // Before anything is opened: no output may take the number of a closed standard stream.
  ensure_standard_streams();
  // A reader that goes away is seen as a write error (EPIPE), which ends the run cleanly.
  std::signal(SIGPIPE, SIG_IGN);
  const ParseResult parsed = parse_options(argc, argv, tavrel::node::settings_registry());
  switch (parsed.kind) {
  case ParseResult::Kind::print_and_exit:
    std::fputs(parsed.text.c_str(), stdout);
    return kExitOk;
  case ParseResult::Kind::error:
    std::fprintf(stderr, "tavrel-sim: error: %s\n", parsed.text.c_str());
    return kExitUsage;
  case ParseResult::Kind::run:
    break;
  }
  if (!parsed.scenario_runs.empty()) {
    return run_scenarios(parsed.scenario_runs, [](const Options& options, ScenarioRecord* record) {
      return run_one(options, /*listing=*/true, record);
    });
  }
  return run_one(parsed.options, /*listing=*/false, nullptr);
}

// Before each run of a run server's worker. Every run's session starts from the firmware's data
// as the program loaded it (session/session.h); the rest of what a run changes is the node's,
// gone with it, or the process's, which the server puts back itself.
void prepare_run() {
  g_last_end = tavrel::RunEnd::running;
}

// After each run: nothing of it is left in the program's own state (no runtime current, no stop
// request pending, no progress line on a terminal), so another may run in the same process. A
// node that did not end at its duration (a halt leaves the firmware's stacks without unwinding
// them; an interrupted or failed run was cut short) is not trusted to have left nothing: the
// worker goes.
bool run_left_nothing() {
  using tavrel::RunEnd;
  return (g_last_end == RunEnd::running || g_last_end == RunEnd::duration) &&
         tavrel::platform::detail::g_current == nullptr && !tavrel::Board::interrupt_requested() &&
         !tavrel::sim::progress_line_drawn();
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], tavrel::sim::kRunServerOption) == 0) {
    tavrel::sim::ensure_standard_streams();
    // Built once here, the settings' table is every run's from the start.
    tavrel::node::settings_registry();
    std::string error;
    if (!tavrel::session::Session::capture_firmware_image(&error)) {
      std::fprintf(stderr, "tavrel-sim: run server: %s\n", error.c_str());
      return 1;
    }
    static const tavrel::sim::RunHooks hooks{&run_program, &prepare_run, &run_left_nothing};
    return tavrel::sim::serve_runs(argv[0], hooks);
  }
  return run_program(argc, argv);
}
