/*
 * Starts programs as child processes and turns what they leave behind into values that tests can
 * compare. The parent builds the environment, forks, and holds the child at a pipe until the
 * caller's preparation is done; the child then sends its output to two scratch files, which the
 * parent reads after waiting for it. The other helpers read a results directory into a map by run
 * id, and /proc into a map by pid.
 */
#include "sweep/sweep_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tavrel::testing {

Ran run_program(const std::string& program, const std::vector<std::string>& args,
                const std::function<void(int pid)>& while_running,
                const std::vector<std::string>& extra_env,
                const std::function<void(int pid)>& before_start) {
  TempDir scratch;
  const std::string out_path = scratch.path("stdout");
  const std::string err_path = scratch.path("stderr");
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The key keeps its '=', so an extra "PATH=/x" replaces "PATH=/bin" but leaves "PATHS=/y"
    // alone.
    const std::string key = text.substr(0, text.find('=') + 1);
    // An entry of `extra_env` replaces the inherited one of its name.
    if (std::none_of(extra_env.begin(), extra_env.end(),
                     [&](const std::string& extra) { return extra.starts_with(key); })) {
      environment.push_back(text);
    }
  }
  environment.insert(environment.end(), extra_env.begin(), extra_env.end());
  // The pipe carries no data: the child blocks reading it until the parent closes the write end,
  // which leaves time for `before_start`.
  int go[2];
  if (pipe(go) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t child = fork();
  if (child < 0) {
    throw std::runtime_error("fork failed");
  }
  if (child == 0) {
    // The child's own copy of the write end has to go first, or its read below would never see end
    // of file.
    close(go[1]);
    char byte = 0;
    // End of file returns 0 and ends the loop; only a failed read, such as one interrupted by a
    // signal, is tried again.
    while (read(go[0], &byte, 1) < 0) {
    }
    close(go[0]);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) {
      envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  close(go[0]);
  if (before_start) {
    before_start(child);
  }
  // Lets the child go on to execve, so this must come after `before_start` has returned.
  close(go[1]);
  if (while_running) {
    while_running(child);
  }
  int status = 0;
  waitpid(child, &status, 0);
  Ran ran;
  // A child that exits with 3 gives 3; one killed by signal 9 gives 137.
  ran.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ran.out = read_file(out_path);
  ran.err = read_file(err_path);
  return ran;
}

Ran run_sweep(const std::vector<std::string>& args,
              const std::function<void(int pid)>& while_running,
              const std::vector<std::string>& extra_env) {
  return run_program(TAVREL_SWEEP_PATH, args, while_running, extra_env);
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::map<std::string, nlohmann::json> comparable_results(const std::string& dir) {
  std::map<std::string, nlohmann::json> results;
  for (const auto& item : std::filesystem::directory_iterator(dir + "/runs")) {
    const std::string name = item.path().filename().string();
    if (name.starts_with(".") || !name.ends_with(".json")) {
      continue;
    }
    nlohmann::json result = nlohmann::json::parse(read_file(item.path().string()));
    result.erase("wall_s");
    result.erase("host");
    result.erase("reproducer");
    // For a result without a report, operator[] adds a null one, so an absent report and a null
    // one compare equal.
    if (result["report"].is_object()) {
      result["report"].erase("wall_s");
      result["report"].erase("speed");
    }
    results[result["id"].get<std::string>()] = result;
  }
  return results;
}

std::map<int, ProcessEntry> processes() {
  std::map<int, ProcessEntry> all;
  for (const auto& item : std::filesystem::directory_iterator("/proc")) {
    const std::string name = item.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // "PID (COMMAND) STATE PPID ...": the command may hold spaces and parentheses.
    const std::string stat = read_file(item.path().string() + "/stat");
    const std::size_t open = stat.find('(');
    // The last ')' ends the command: "12 (a) b) S 1" gives the command "a) b" and the parent 1.
    const std::size_t close = stat.rfind(')');
    int parent = 0;
    if (open == std::string::npos || close == std::string::npos || close < open ||
        std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) != 1) {
      continue; // gone meanwhile
    }
    all[std::stoi(name)] = {stat.substr(open + 1, close - open - 1), parent};
  }
  return all;
}

} // namespace tavrel::testing
