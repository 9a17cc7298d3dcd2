// tavrel-sim --run-server: the private protocol a campaign starts its runs through. Each request
// becomes a run exactly as the same command line would; the replies name each run and how it
// ended; a malformed request stops the server; the end of its input ends what still runs.
#include "system/run_sim.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using tavrel::testing::read_file;
using tavrel::testing::TempDir;

struct Served {
  int exit_status = -1;
  std::vector<std::string> replies; // stdout, line by line
  std::string err;
};

std::string request(const std::string& stderr_path, const std::vector<std::string>& args) {
  std::string text = std::to_string(args.size() + 1) + '\0' + stderr_path + '\0';
  for (const std::string& arg : args) {
    text += arg + '\0';
  }
  return text;
}

int count_ends(const std::string& replies) {
  int ends = 0;
  for (std::size_t at = replies.find("ended "); at != std::string::npos;
       at = replies.find("ended ", at + 1)) {
    ++ends;
  }
  return ends;
}

// Starts the server, writes `input` to it, then closes its input once it has reported `ends`
// runs ended and `wall_ms` have passed (the runs it started may still be going then), and
// collects everything it wrote.
Served serve(const TempDir& dir, const std::string& input, int wall_ms = 0, int ends = 0) {
  int to_server[2];
  EXPECT_EQ(::pipe(to_server), 0);
  const std::string out_path = dir.path("server.out");
  const std::string err_path = dir.path("server.err");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_server[0], STDIN_FILENO);
    ::close(to_server[0]);
    ::close(to_server[1]);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execl(TAVREL_SIM_PATH, TAVREL_SIM_PATH, "--run-server", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_server[0]);
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(::write(to_server[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::usleep(static_cast<useconds_t>(wall_ms) * 1000);
  for (int tries = 0; tries < 6000 && count_ends(read_file(out_path)) < ends; ++tries) {
    ::usleep(10'000);
  }
  ::close(to_server[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Served served;
  served.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  served.replies = tavrel::testing::lines_of(read_file(out_path));
  served.err = read_file(err_path);
  return served;
}

// "ended PID STATUS" for `pid`, or "" when there is none.
std::string ended_line(const Served& served, const std::string& pid) {
  for (const std::string& line : served.replies) {
    if (line.rfind("ended " + pid + " ", 0) == 0) {
      return line;
    }
  }
  return "";
}

int wait_status_of(const std::string& ended) {
  return std::stoi(ended.substr(ended.rfind(' ') + 1));
}

TEST(RunServer, EachRequestRunsAsItsCommandLineWould) {
  TempDir dir;
  const std::string good_err = dir.path("good.err");
  const std::string bad_err = dir.path("bad.err");
  // The second run's seed is an empty argument, which must arrive as one (and be refused).
  const Served served = serve(
      dir,
      request(good_err, {"--duration", "20ms", "--speed", "max", "--serial", "none", "--stats"}) +
          request(bad_err, {"--duration", "20ms", "--seed", ""}),
      0, 2);
  EXPECT_EQ(served.exit_status, 0) << served.err;
  ASSERT_GE(served.replies.size(), 4u) << served.err;
  // Replies to requests come in request order; the ends come when the runs end.
  std::vector<std::string> pids;
  for (const std::string& line : served.replies) {
    if (line.rfind("started ", 0) == 0) {
      pids.push_back(line.substr(8));
    }
  }
  ASSERT_EQ(pids.size(), 2u);
  const std::string good = ended_line(served, pids[0]);
  const std::string bad = ended_line(served, pids[1]);
  ASSERT_FALSE(good.empty());
  ASSERT_FALSE(bad.empty());
  EXPECT_TRUE(WIFEXITED(wait_status_of(good)) && WEXITSTATUS(wait_status_of(good)) == 0) << good;
  EXPECT_TRUE(WIFEXITED(wait_status_of(bad)) && WEXITSTATUS(wait_status_of(bad)) == 2) << bad;
  EXPECT_NE(read_file(good_err).find("virtual time: 0.020000000s"), std::string::npos)
      << read_file(good_err);
  EXPECT_NE(read_file(bad_err).find("--seed"), std::string::npos) << read_file(bad_err);
}

TEST(RunServer, TheEndOfItsInputEndsTheRunsStillGoing) {
  TempDir dir;
  // Paced at real time, this run would take ten minutes of wall time.
  const Served served =
      serve(dir, request(dir.path("long.err"), {"--duration", "600s", "--serial", "none"}), 300);
  EXPECT_EQ(served.exit_status, 0) << served.err;
  ASSERT_EQ(served.replies.size(), 2u) << served.err;
  const std::string pid = served.replies[0].substr(8);
  const int status = wait_status_of(ended_line(served, pid));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << served.replies[1];
}

// A server the test talks to as a client does: one request, then its replies, in turn.
class ServerSession {
public:
  ServerSession() {
    int to_server[2];
    int from_server[2];
    EXPECT_EQ(::pipe2(to_server, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_server, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_server[0], STDIN_FILENO);
      ::dup2(from_server[1], STDOUT_FILENO);
      ::execl(TAVREL_SIM_PATH, TAVREL_SIM_PATH, "--run-server", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_server[0]);
    ::close(from_server[1]);
    to_ = to_server[1];
    from_ = from_server[0];
  }
  ~ServerSession() {
    ::close(to_);
    ::close(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // Sends a request; the pid its "started" names (0 when the reply is anything else).
  int start(const std::string& stderr_path, const std::vector<std::string>& args) {
    const std::string text = request(stderr_path, args);
    EXPECT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    const std::string reply = line();
    return reply.starts_with("started ") ? std::stoi(reply.substr(8)) : 0;
  }
  // The next "ended PID STATUS": its pid and wait status.
  std::pair<int, int> end() {
    const std::string reply = line();
    int pid = 0;
    int status = 0;
    EXPECT_EQ(std::sscanf(reply.c_str(), "ended %d %d", &pid, &status), 2) << reply;
    return {pid, status};
  }

private:
  std::string line() {
    while (buffer_.find('\n') == std::string::npos) {
      char piece[256];
      const ssize_t n = ::read(from_, piece, sizeof piece);
      if (n <= 0) {
        return "";
      }
      buffer_.append(piece, static_cast<std::size_t>(n));
    }
    const std::string text = buffer_.substr(0, buffer_.find('\n'));
    buffer_.erase(0, text.size() + 1);
    return text;
  }
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// What a run leaves that a reused process could change: its exit status, stderr, serial bytes and
// report (without the wall clock's figures).
struct RunOutputs {
  int exit_status = -1;
  std::string err;
  std::string serial;
  nlohmann::json report;
};

RunOutputs outputs_of(int exit_status, const std::string& err, const TempDir& dir) {
  RunOutputs outputs{exit_status, err, read_file(dir.path("run.serial")), nullptr};
  outputs.report = nlohmann::json::parse(read_file(dir.path("run.json")), nullptr, false);
  if (outputs.report.is_object()) {
    outputs.report.erase("wall_s");
    outputs.report.erase("speed");
  } else {
    outputs.report = nullptr; // none written
  }
  ::unlink(dir.path("run.serial").c_str());
  ::unlink(dir.path("run.json").c_str());
  return outputs;
}

// Runs one after another in the server's workers give exactly what the same command lines give
// in processes of their own, whatever ran before them in the same process: a run that changed the
// firmware's globals, one that halted, one that was killed, one refused. A worker is reused
// after a run that ended at its duration or was refused, and replaced after a halt or a kill.
TEST(RunServer, RunsOneAfterAnotherInAWorkerGiveWhatProcessesOfTheirOwnGive) {
  TempDir dir;
  struct Step {
    const char* what;
    std::vector<std::string> args;
    bool same_worker; // as the step before
    bool killed = false;
  };
  const std::vector<std::string> plain = {"--duration", "2s"};
  const std::vector<Step> steps = {
      {"the host writes rate code 7",
       {"--duration", "2s", "--host-write", "0s:sps_samples=7"},
       false},
      {"the same command line without it", plain, true},
      {"a halt in a task", {"--duration", "1s", "--set", "kernel.heap_bytes=12800"}, true},
      {"after the halt", plain, false},
      {"killed", {"--duration", "600s"}, true, true},
      {"after the kill", plain, false},
      {"a refused command line", {"--duration", "2s", "--seed", ""}, true},
      {"after the refusal", plain, true},
  };
  ServerSession server;
  int previous = 0;
  for (const Step& step : steps) {
    std::vector<std::string> args = step.args;
    if (!step.killed) {
      args.insert(args.end(), {"--speed", "max"});
    }
    args.insert(args.end(), {"--serial", "file:" + dir.path("run.serial"), "--stats-json",
                             dir.path("run.json")});
    // The server creates a run's stderr anew (it never writes through a name made beforehand).
    std::filesystem::remove(dir.path("run.err"));
    const int pid = server.start(dir.path("run.err"), args);
    ASSERT_GT(pid, 0) << step.what;
    EXPECT_EQ(pid == previous, step.same_worker) << step.what;
    previous = pid;
    if (step.killed) {
      ::kill(-pid, SIGKILL);
      const auto [ended, status] = server.end();
      EXPECT_EQ(ended, pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      continue;
    }
    const auto [ended, status] = server.end();
    EXPECT_EQ(ended, pid) << step.what;
    ASSERT_TRUE(WIFEXITED(status)) << step.what;
    const RunOutputs served = outputs_of(WEXITSTATUS(status), read_file(dir.path("run.err")), dir);
    const tavrel::testing::SimRun fresh = tavrel::testing::run_sim(args);
    const RunOutputs expected = outputs_of(fresh.exit_status, fresh.err, dir);
    EXPECT_EQ(served.exit_status, expected.exit_status) << step.what;
    // Without what a sanitizer runtime adds (its warnings name the process).
    EXPECT_EQ(tavrel::testing::tool_lines_of(served.err),
              tavrel::testing::tool_lines_of(expected.err))
        << step.what;
    // Thousands of bytes: their sizes say enough when they differ.
    EXPECT_TRUE(served.serial == expected.serial)
        << step.what << ": " << served.serial.size() << " bytes served, " << expected.serial.size()
        << " in a process of its own";
    EXPECT_EQ(served.report, expected.report) << step.what;
  }
}

TEST(RunServer, AMalformedRequestStopsItWithOneLine) {
  struct Case {
    std::string input;
    const char* error;
  };
  const Case cases[] = {
      {std::string("x\0", 2),
       "tavrel-sim: run server: a request's field count is not a number from 1\n"},
      {std::string("0\0", 2),
       "tavrel-sim: run server: a request's field count is not a number from 1\n"},
      {std::string("2\0\0--version\0", 14),
       "tavrel-sim: run server: a request names no stderr path\n"},
      {std::string(40, '7'),
       "tavrel-sim: run server: a request does not start with its field count\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Served served = serve(dir, c.input);
    EXPECT_EQ(served.exit_status, 2) << c.error;
    EXPECT_EQ(served.err, c.error);
    EXPECT_TRUE(served.replies.empty()) << c.error;
  }
}

} // namespace
