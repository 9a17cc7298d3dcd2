// A tavrel-sim run that goes on in the background (LiveSim) and a client of its debug socket
// (HostClient), for the system tests that talk to a live run.
//
// Contract:
// - Header-only test code. A LiveSim is killed when destroyed unless `stop` ended it first; its
//   standard output and error go to files in the test's directory.
// - Every wait is bounded by kHangGuard and fails the test when it runs out: nothing here depends
//   on how long anything takes, the guard only turns a hang into a failure.
#pragma once

#include "run_sim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::testing {

inline constexpr auto kHangGuard = std::chrono::seconds(120);

// Why a debugger cannot attach to a run here, if it cannot: the tests that need one fail with it
// (`make test` installs gdb).
inline std::optional<std::string> why_no_debugger() {
  if (std::system("command -v gdb >/dev/null 2>&1") != 0) {
    return "gdb is not installed";
  }
  std::ifstream scope_file("/proc/sys/kernel/yama/ptrace_scope");
  int scope = 0;
  if (scope_file >> scope) {
    if (scope >= 3) {
      return "Yama forbids ptrace on this machine (ptrace_scope 3)";
    }
    if (scope == 2 && ::geteuid() != 0) {
      return "Yama lets only root use ptrace here (ptrace_scope 2)";
    }
  }
  return std::nullopt;
}

// A run that goes on in the background until the test stops it.
class LiveSim {
public:
  LiveSim(const std::vector<std::string>& args, const TempDir& dir)
      : out_path_(dir.path("live.stdout")), err_path_(dir.path("live.stderr")) {
    std::vector<std::string> argv{TAVREL_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, out_path_, err_path_);
  }
  ~LiveSim() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LiveSim(const LiveSim&) = delete;
  LiveSim& operator=(const LiveSim&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // SIGTERM, as a user's Ctrl-C or a service manager ends a run, then what it left.
  SimRun stop() {
    ::kill(pid_, SIGTERM);
    return finish();
  }

  // Waits for the run to end by itself (its duration), then what it left.
  SimRun finish() {
    SimRun run;
    run.exit_status = wait_for_exit(pid_);
    pid_ = -1;
    run.out = read_file(out_path_);
    run.err = read_file(err_path_);
    return run;
  }

  static pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path,
                     const std::string& err_path) {
    const pid_t child = ::fork();
    if (child == 0) {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      std::vector<char*> raw;
      for (const std::string& arg : argv) {
        raw.push_back(const_cast<char*>(arg.c_str()));
      }
      raw.push_back(nullptr);
      ::execvp(raw[0], raw.data());
      ::_exit(127);
    }
    return child;
  }

  // The exit status (128 + signal when killed); kills the process if it outlives the guard.
  static int wait_for_exit(pid_t pid) {
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "process " << pid << " did not end; killed";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

private:
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
};

// One connection to a live run's --host-socket.
class HostClient {
public:
  // Connects once the run has created the socket.
  HostClient(const std::string& path, const LiveSim& sim) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < give_up && sim.running()) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return;
      }
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "could not connect to " << path;
  }
  ~HostClient() { close(); }
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;

  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  bool connected() const { return fd_ >= 0; }

  void send_raw(const std::string& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "send: " << std::strerror(errno);
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }

  std::string read_line() {
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < give_up && fd_ >= 0) {
      const std::size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, 100) == 1) {
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
          return "(connection closed)";
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
    ADD_FAILURE() << "no answer";
    return "(no answer)";
  }

  std::string ask(const std::string& line) {
    send_raw(line + "\n");
    return read_line();
  }

  std::int64_t virtual_time() {
    const std::string answer = ask("time");
    const std::string prefix = "ok t_ps = ";
    if (answer.rfind(prefix, 0) != 0) {
      ADD_FAILURE() << answer;
      return -1;
    }
    return std::stoll(answer.substr(prefix.size()));
  }

  // Polls until the run's virtual time has reached `t_ps`.
  void wait_for_virtual_time(std::int64_t t_ps) {
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    while (virtual_time() < t_ps) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "virtual time never reached " << t_ps;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Polls `get NAME` until it answers `expected`.
  void wait_for_value(const std::string& name, const std::string& expected) {
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    const std::string wanted = "ok " + name + " = " + expected;
    std::string answer;
    while ((answer = ask("get " + name)) != wanted) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << name << " never became " << expected << "; last answer: " << answer;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

private:
  int fd_ = -1;
  std::string buffer_;
};

} // namespace tavrel::testing
