/*
 * Runs the simulator as a child process whose stdout and stderr go to files in a temporary
 * directory, waits for it to end, then reads both files into the result. Both public run functions
 * share this path, and signal number 0 means no signal is sent.
 */
#include "run_sim.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tavrel::testing {

std::vector<std::string> shipped_scenarios() {
  std::vector<std::string> paths;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(TAVREL_SOURCE_DIR) + "/scenarios")) {
    if (entry.path().extension() == ".yaml") {
      paths.push_back(entry.path().string());
    }
  }
  // directory_iterator yields entries in an unspecified order, so sorting keeps the list the same
  // from run to run.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::string> tool_lines_of(const std::string& err) {
  std::vector<std::string> lines = lines_of(err);
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("=="); });
  return lines;
}

namespace {

SimRun run_sim_impl(const std::vector<std::string>& args, int wall_ms, int signal_number) {
  TempDir dir;
  const std::string out_path = dir.path("stdout");
  const std::string err_path = dir.path("stderr");
  const pid_t child = fork();
  if (child < 0) {
    throw std::runtime_error("fork failed");
  }
  if (child == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(TAVREL_SIM_PATH));
    for (const std::string& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(TAVREL_SIM_PATH, argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  if (signal_number != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(wall_ms));
    // A child that has already ended keeps its pid until waitpid below, so the signal cannot reach
    // another process.
    kill(child, signal_number);
  }
  int status = 0;
  waitpid(child, &status, 0);
  SimRun run;
  // Exit code 2 stays 2, while death by SIGTERM (15) gives 143.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

} // namespace

SimRun run_sim(const std::vector<std::string>& args) {
  return run_sim_impl(args, 0, 0);
}

SimRun run_sim_then_signal(const std::vector<std::string>& args, int wall_ms, int signal_number) {
  return run_sim_impl(args, wall_ms, signal_number);
}

} // namespace tavrel::testing
