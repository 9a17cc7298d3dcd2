// tavrel-sim: options → node → the firmware's own main → report.
//
// The firmware's main (tavrel/main.cpp) is compiled with its entry renamed to
// tavrel_firmware_main, so the program has an ordinary main of its own and the firmware starts
// exactly as the board starts it, on a node that is already assembled.
#include "tools/tavrel-sim/cli/run_server.h"
#include "tools/tavrel-sim/cli/scenario_batch.h"
#include "tools/tavrel-sim/cli/simulator.h"

#include "board/board.h"
#include "node/node.h"

#include <csignal>
#include <cstdio>
#include <cstring>

int tavrel_firmware_main();

namespace {

void on_stop_signal(int signal_number) {
  tavrel::Board::request_interrupt();
  // A second signal ends the process the hard way, in case the run cannot reach a preemption point.
  std::signal(signal_number, SIG_DFL);
}

// One run of the options: start, run, finish; `record` gets a scenario's verdict.
int run_one(const tavrel::sim::Options& options, bool listing,
            tavrel::sim::ScenarioRecord* record) {
  using namespace tavrel::sim;
  std::string error;
  int status = kExitOk;
  const std::unique_ptr<Session> session = start_session(options, &error, &status);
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
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
  run_session(*session, &tavrel_firmware_main);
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

} // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], tavrel::sim::kRunServerOption) == 0) {
    tavrel::sim::ensure_standard_streams();
    // Built once here, the settings' table is every run's from the start.
    tavrel::node::settings_registry();
    return tavrel::sim::serve_runs(argv[0], &run_program);
  }
  return run_program(argc, argv);
}
