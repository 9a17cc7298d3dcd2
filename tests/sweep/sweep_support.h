// Runs tavrel-sweep (or any program) as a user does, and the small things the campaign tests
// share: a fresh directory, files read whole, a run's result without its wall-clock fields.
#pragma once

#include "support/files.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tavrel::testing {

struct Ran {
  int exit_status = -1; // exit code, or 128 + signal number
  std::string out;
  std::string err;
};

// `program` with `args`, in the current directory; `extra_env` KEY=VALUE added to the
// environment (in place of an inherited KEY). `while_running`, when given, is called with the
// child's pid once it has started, and the child is waited for when it returns. `before_start`,
// when given, is called with the child's pid before the program starts in it (to prepare what
// depends on its pid).
Ran run_program(const std::string& program, const std::vector<std::string>& args,
                const std::function<void(int pid)>& while_running = {},
                const std::vector<std::string>& extra_env = {},
                const std::function<void(int pid)>& before_start = {});
Ran run_sweep(const std::vector<std::string>& args,
              const std::function<void(int pid)>& while_running = {},
              const std::vector<std::string>& extra_env = {});

// Every process now, as /proc shows it: pid to (command name, parent pid).
struct ProcessEntry {
  std::string command;
  int parent = 0;
};
std::map<int, ProcessEntry> processes();
void write_text(const std::string& path, const std::string& text);

// DIR/runs/*.json by run id, each without what depends on the wall clock, the host or the
// directory (wall_s, host, the report's wall_s and speed, the reproducer's paths).
std::map<std::string, nlohmann::json> comparable_results(const std::string& dir);

} // namespace tavrel::testing
