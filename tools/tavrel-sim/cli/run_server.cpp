#include "tools/tavrel-sim/cli/run_server.h"

#include "tools/tavrel-sim/base/outputs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace tavrel::sim {

namespace {

constexpr std::size_t kLargestRequest = 1 << 20;

// Splits off one complete request from the front of `buffer`. Returns 1 with `fields` filled, 0
// when the request is not complete yet, -1 when it is malformed (`error` says why).
int take_request(std::string& buffer, std::vector<std::string>& fields, std::string* error) {
  const std::size_t count_end = buffer.find('\0');
  if (count_end == std::string::npos) {
    if (buffer.size() > 20) {
      *error = "a request does not start with its field count";
      return -1;
    }
    return 0;
  }
  std::size_t count = 0;
  const auto [end, problem] = std::from_chars(buffer.data(), buffer.data() + count_end, count);
  if (problem != std::errc() || end != buffer.data() + count_end || count < 1 ||
      count > kLargestRequest / 2) {
    *error = "a request's field count is not a number from 1";
    return -1;
  }
  fields.clear();
  std::size_t at = count_end + 1;
  while (fields.size() < count) {
    const std::size_t field_end = buffer.find('\0', at);
    if (field_end == std::string::npos) {
      if (buffer.size() > kLargestRequest) {
        *error = "a request is larger than 1 MiB";
        return -1;
      }
      return 0;
    }
    fields.emplace_back(buffer, at, field_end - at);
    at = field_end + 1;
  }
  buffer.erase(0, at);
  if (fields.front().empty()) {
    *error = "a request names no stderr path";
    return -1;
  }
  return 1;
}

// In the child: becomes the run `tavrel-sim ARGS...` and never returns.
[[noreturn]] void become_run(const char* program, const std::vector<std::string>& fields,
                             int (*run)(int, char**)) {
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const int signal_number : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    std::signal(signal_number, SIG_DFL);
  }
  const int null_in = ::open("/dev/null", O_RDONLY);
  const int null_out = ::open("/dev/null", O_WRONLY);
  const int err = ::open(fields[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (null_in < 0 || null_out < 0 || err < 0) {
    ::_exit(127);
  }
  ::dup2(null_in, STDIN_FILENO);
  ::dup2(null_out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  // Nothing but the standard streams survives into the run: the server's pipes and its signal
  // descriptor are closed, so that the client sees end of file from a server alone.
  ::closefrom(3);
  std::vector<std::string> args(fields.begin() + 1, fields.end());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  const int status = run(static_cast<int>(argv.size() - 1), argv.data());
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

} // namespace

int serve_runs(const char* program, int (*run)(int argc, char** argv)) {
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_signal, nullptr);
  const int children_fd = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
  if (children_fd < 0) {
    std::fprintf(stderr, "tavrel-sim: run server: cannot watch its children: %s\n",
                 std::strerror(errno));
    return 1;
  }
  // The client decides when a run ends; a terminal's Ctrl-C reaches it, not the server.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  std::set<pid_t> running;
  std::string buffer;
  std::vector<std::string> fields;
  bool input_open = true;
  const auto reap = [&running] {
    while (true) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) {
        return true;
      }
      running.erase(pid);
      if (!write_all(STDOUT_FILENO,
                     "ended " + std::to_string(pid) + " " + std::to_string(status) + "\n")) {
        return false;
      }
    }
  };
  while (input_open || !running.empty()) {
    pollfd watched[2] = {{children_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(watched, input_open ? 2 : 1, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::fprintf(stderr, "tavrel-sim: run server: poll: %s\n", std::strerror(errno));
      return 1;
    }
    if (watched[0].revents != 0) {
      signalfd_siginfo info;
      while (::read(children_fd, &info, sizeof info) > 0) {
      }
      if (!reap() && input_open) {
        // The client is gone: nobody will judge what still runs.
        input_open = false;
        for (const pid_t pid : running) {
          ::kill(-pid, SIGKILL);
          ::kill(pid, SIGKILL);
        }
      }
    }
    if (input_open && watched[1].revents != 0) {
      char piece[65536];
      const ssize_t n = ::read(STDIN_FILENO, piece, sizeof piece);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        // The client is done or gone: nothing more runs, and nothing runs on unseen.
        input_open = false;
        for (const pid_t pid : running) {
          ::kill(-pid, SIGKILL);
          ::kill(pid, SIGKILL);
        }
        continue;
      }
      buffer.append(piece, static_cast<std::size_t>(n));
      std::string error;
      int taken = 0;
      while ((taken = take_request(buffer, fields, &error)) == 1) {
        std::cout.flush();
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
          become_run(program, fields, run);
        }
        if (pid < 0) {
          write_all(STDOUT_FILENO, "failed " + std::to_string(errno) + "\n");
          continue;
        }
        // Also set here: the client may signal the group as soon as it reads the pid.
        ::setpgid(pid, pid);
        running.insert(pid);
        write_all(STDOUT_FILENO, "started " + std::to_string(pid) + "\n");
      }
      if (taken < 0) {
        std::fprintf(stderr, "tavrel-sim: run server: %s\n", error.c_str());
        for (const pid_t pid : running) {
          ::kill(-pid, SIGKILL);
        }
        return 2;
      }
    }
  }
  return 0;
}

} // namespace tavrel::sim
