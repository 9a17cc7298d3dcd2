// Runs the real tavrel-sim binary as a user does and collects what it printed and how it ended.
#pragma once

#include "support/files.h"
#include "support/text.h"

#include <string>
#include <vector>

namespace tavrel::testing {

struct SimRun {
  int exit_status = -1; // exit code, or 128 + signal number
  std::string out;      // stdout
  std::string err;      // stderr
};

// `args` exclude the program name. Output goes through files, so large outputs cannot dead-lock.
SimRun run_sim(const std::vector<std::string>& args);

// Appends `--set KEY=VALUE` for each assignment: the node's settings as a user gives them, the
// same assignments the unit tests build their settings from (support/settings.h).
inline void append_settings(std::vector<std::string>& args,
                            const std::vector<std::string>& assignments) {
  for (const std::string& assignment : assignments) {
    args.push_back("--set");
    args.push_back(assignment);
  }
}

// Starts tavrel-sim, waits `wall_ms` of wall time, sends `signal_number`, and collects the run.
SimRun run_sim_then_signal(const std::vector<std::string>& args, int wall_ms, int signal_number);

// The shipped example scenarios (scenarios/*.yaml), in name order.
std::vector<std::string> shipped_scenarios();

// The lines of stderr the tool wrote ("tavrel-sim..."), without what a sanitizer runtime adds
// (its "==PID==WARNING" lines in the ASan build).
std::vector<std::string> tool_lines_of(const std::string& err);

} // namespace tavrel::testing
