#include "tools/tavrel-sim/cli/run_server.h"

#include "board/integer.h"

#include "io/outputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavrel::sim {

namespace {

constexpr std::size_t kLargestRequest = 1 << 20;

// A worker's own descriptors, above any a run opens: a run's files get the numbers they get in a
// process of its own (the lowest free ones from 3).
constexpr int kChannelFd = 200;
constexpr int kNullInFd = 201;
constexpr int kNullOutFd = 202;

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
  const std::size_t count =
      parse_integer<std::size_t>(std::string_view(buffer).substr(0, count_end), kDecimalDigits)
          .value_or(0);
  if (count < 1 || count > kLargestRequest / 2) {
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

// The descriptors open in this process (the listing's own left out).
std::set<int> open_descriptors() {
  std::set<int> open;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) {
    return {-1}; // unknown: never equal to a real set
  }
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const auto fd = parse_integer<int>(entry->d_name, kDecimalDigits);
    if (fd && *fd != own) {
      open.insert(*fd);
    }
  }
  ::closedir(listing);
  return open;
}

bool single_threaded() {
  DIR* listing = ::opendir("/proc/self/task");
  if (listing == nullptr) {
    return false;
  }
  int threads = 0;
  while (const dirent* entry = ::readdir(listing)) {
    threads += entry->d_name[0] != '.' ? 1 : 0;
  }
  ::closedir(listing);
  return threads == 1;
}

// One of the standard streams, as a new run's process has it: its buffer and its format (flags,
// precision, fill, locale, tie, exception mask).
struct StreamState {
  explicit StreamState(std::ios& stream) : stream(stream), buffer(stream.rdbuf()), format(nullptr) {
    format.copyfmt(stream);
  }
  void restore() {
    stream.rdbuf(buffer);
    stream.copyfmt(format);
    stream.clear();
  }
  bool intact() const { return stream.rdbuf() == buffer; }
  std::ios& stream;
  std::streambuf* buffer;
  std::ios format;
};

// A worker: runs the requests its channel brings, one after another, in this process; never
// returns. Its state at the start (what a process forked by the server for one run had) is what
// every run starts from.
class Worker {
public:
  Worker(const char* program, const RunHooks& hooks) : program_(program), hooks_(hooks) {}

  [[noreturn]] void serve(int channel) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int signal_number : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      std::signal(signal_number, SIG_DFL);
    }
    if (::dup2(channel, kChannelFd) < 0) {
      ::_exit(127);
    }
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int null_out = ::open("/dev/null", O_WRONLY);
    if (null_in < 0 || null_out < 0 || ::dup2(null_in, kNullInFd) < 0 ||
        ::dup2(null_out, kNullOutFd) < 0) {
      ::_exit(127);
    }
    for (const int fd : {kChannelFd, kNullInFd, kNullOutFd}) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::dup2(kNullInFd, STDIN_FILENO);
    ::dup2(kNullOutFd, STDOUT_FILENO);
    ::dup2(kNullOutFd, STDERR_FILENO);
    // Nothing but the standard streams and the worker's own survives: the server's pipes, its
    // signal descriptor and the other workers' channels are closed, so that the client sees end
    // of file from a server alone.
    ::close_range(3, kChannelFd - 1, 0);
    ::close_range(kNullOutFd + 1, ~0u, 0);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      struct sigaction action {};
      if (signal_number != SIGKILL && signal_number != SIGSTOP &&
          ::sigaction(signal_number, nullptr, &action) == 0) {
        dispositions_.emplace(signal_number, action);
      }
    }
    umask_ = ::umask(0);
    ::umask(umask_);
    descriptors_ = open_descriptors();
    std::string buffer;
    std::vector<std::string> fields;
    for (int runs = 1;; ++runs) {
      if (!next_request(buffer, fields)) {
        ::_exit(0);
      }
      bool reusable = false;
      const int status = run_one(fields, &reusable);
      reusable = reusable && runs < kRunsPerWorker;
      const std::string done =
          "done " + std::to_string(status & 0xFF) + (reusable ? " more\n" : " last\n");
      if (!write_all(kChannelFd, done) || !reusable) {
        ::_exit(0);
      }
    }
  }

private:
  bool next_request(std::string& buffer, std::vector<std::string>& fields) {
    std::string error;
    while (true) {
      const int taken = take_request(buffer, fields, &error);
      if (taken != 0) {
        return taken == 1; // the server sends only requests it has read whole
      }
      char piece[65536];
      const ssize_t n = ::read(kChannelFd, piece, sizeof piece);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      buffer.append(piece, static_cast<std::size_t>(n));
    }
  }

  // The signal dispositions and mask, the umask and the standard streams as the worker started.
  void restore_process() {
    for (const auto& [signal_number, action] : dispositions_) {
      ::sigaction(signal_number, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::umask(umask_);
    // A debug host lets any process trace this one; a new process allows no such exception.
    ::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    for (StreamState& stream : streams_) {
      stream.restore();
    }
    for (FILE* file : {stdin, stdout, stderr}) {
      std::clearerr(file);
    }
  }

  bool process_intact() {
    for (const StreamState& stream : streams_) {
      if (!stream.intact()) {
        return false;
      }
    }
    // A run leaves no child behind: one still going or not yet reaped means the worker goes.
    errno = 0;
    const bool no_children = ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
    return no_children && single_threaded() && open_descriptors() == descriptors_;
  }

  // The process is as the worker started when a run begins: fresh, or put back at the end of the
  // run before (so that an idle worker also meets a signal as a new process would).
  int run_one(const std::vector<std::string>& fields, bool* reusable) {
    // A new file, never one that is there already nor one a symlink leads to: what was planted
    // where a run's stderr goes takes none of it.
    const int err =
        ::open(fields[0].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (err < 0) {
      *reusable = true;
      return 127;
    }
    ::dup2(kNullInFd, STDIN_FILENO);
    ::dup2(kNullOutFd, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::close(err);
    hooks_.prepare();
    std::vector<std::string> args(fields.begin() + 1, fields.end());
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program_));
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const int status = hooks_.run(static_cast<int>(argv.size() - 1), argv.data());
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::fflush(nullptr);
    // Closes the run's stderr: the file is whole before the server hears of the end.
    ::dup2(kNullOutFd, STDERR_FILENO);
    ::dup2(kNullOutFd, STDOUT_FILENO);
    const bool clean_exit = status == 0 || status == 1 || status == 2;
    *reusable = clean_exit && hooks_.reusable() && process_intact();
    restore_process();
    return status;
  }

  const char* program_;
  const RunHooks& hooks_;
  std::map<int, struct sigaction> dispositions_;
  mode_t umask_ = 022;
  std::set<int> descriptors_;
  StreamState streams_[4] = {StreamState(std::cin), StreamState(std::cout), StreamState(std::cerr),
                             StreamState(std::clog)};
};

// The server's view of one worker.
struct WorkerSlot {
  int channel = -1;     // the server's end; -1 once the worker has closed its own
  bool busy = false;    // a run is going in it
  bool reusable = true; // false once it has said its last run is done
  std::string input;    // what it wrote that is not acted on yet
};

class Server {
public:
  Server(const char* program, const RunHooks& hooks) : program_(program), hooks_(hooks) {}

  int serve() {
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child_signal, nullptr);
    children_fd_ = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
    if (children_fd_ < 0) {
      std::fprintf(stderr, "tavrel-sim: run server: cannot watch its children: %s\n",
                   std::strerror(errno));
      return 1;
    }
    // The client decides when a run ends; a terminal's Ctrl-C reaches it, not the server.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    std::string buffer;
    std::vector<std::string> fields;
    while (input_open_ || !workers_.empty()) {
      std::vector<pollfd> watched = {{children_fd_, POLLIN, 0}};
      if (input_open_) {
        watched.push_back({STDIN_FILENO, POLLIN, 0});
      }
      for (const auto& [pid, worker] : workers_) {
        if (worker.channel >= 0) {
          watched.push_back({worker.channel, POLLIN, 0});
        }
      }
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        std::fprintf(stderr, "tavrel-sim: run server: poll: %s\n", std::strerror(errno));
        return 1;
      }
      for (auto& [pid, worker] : workers_) {
        if (worker.channel >= 0) {
          read_worker(pid, worker);
        }
      }
      if (watched[0].revents != 0) {
        signalfd_siginfo info;
        while (::read(children_fd_, &info, sizeof info) > 0) {
        }
        reap();
      }
      if (input_open_ && watched[1].revents != 0) {
        char piece[65536];
        const ssize_t n = ::read(STDIN_FILENO, piece, sizeof piece);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0) {
          // The client is done or gone: nothing more runs, and nothing runs on unseen.
          end_all();
          continue;
        }
        buffer.append(piece, static_cast<std::size_t>(n));
        std::string error;
        int taken = 0;
        while ((taken = take_request(buffer, fields, &error)) == 1) {
          start(fields);
        }
        if (taken < 0) {
          std::fprintf(stderr, "tavrel-sim: run server: %s\n", error.c_str());
          for (const auto& [pid, worker] : workers_) {
            ::kill(-pid, SIGKILL);
          }
          return 2;
        }
      }
    }
    return 0;
  }

private:
  void reply(const std::string& line) {
    if (!write_all(STDOUT_FILENO, line) && input_open_) {
      // The client is gone: nobody will judge what still runs.
      end_all();
    }
  }

  void end_all() {
    input_open_ = false;
    for (const auto& [pid, worker] : workers_) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }

  // Hands the request to an idle worker, or to a new one.
  void start(const std::vector<std::string>& fields) {
    const std::string request = encode_request(fields);
    for (auto& [pid, worker] : workers_) {
      if (!worker.busy && worker.reusable && worker.channel >= 0) {
        if (write_all(worker.channel, request)) {
          worker.busy = true;
          reply("started " + std::to_string(pid) + "\n");
          return;
        }
        worker.reusable = false; // gone meanwhile; reaped when its end is seen
      }
    }
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
      reply("failed " + std::to_string(errno) + "\n");
      return;
    }
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(sockets[0]);
      Worker(program_, hooks_).serve(sockets[1]);
    }
    const int fork_error = errno;
    ::close(sockets[1]);
    if (pid < 0) {
      ::close(sockets[0]);
      reply("failed " + std::to_string(fork_error) + "\n");
      return;
    }
    // Also set here: the client may signal the group as soon as it reads the pid.
    ::setpgid(pid, pid);
    WorkerSlot& worker = workers_[pid];
    worker.channel = sockets[0];
    // A new worker's channel has room for a request: the write goes into its buffer.
    worker.busy = write_all(worker.channel, request);
    if (!worker.busy) {
      ::kill(-pid, SIGKILL);
      worker.reusable = false;
      reply("failed " + std::to_string(errno) + "\n");
      return;
    }
    reply("started " + std::to_string(pid) + "\n");
  }

  // Acts on what the worker has written: "done STATUS more|last" for its run.
  void read_worker(pid_t pid, WorkerSlot& worker) {
    while (true) {
      char piece[256];
      // The channel itself blocks (a request is written whole, however large); reads do not.
      const ssize_t n = ::recv(worker.channel, piece, sizeof piece, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        break;
      }
      if (n <= 0) {
        // The worker is ending: its wait status comes with SIGCHLD.
        ::close(worker.channel);
        worker.channel = -1;
        worker.reusable = false;
        break;
      }
      worker.input.append(piece, static_cast<std::size_t>(n));
    }
    std::size_t end = 0;
    while ((end = worker.input.find('\n')) != std::string::npos) {
      const std::string line = worker.input.substr(0, end);
      worker.input.erase(0, end + 1);
      int status = 0;
      char next[8] = {};
      if (std::sscanf(line.c_str(), "done %d %7s", &status, next) == 2 && worker.busy) {
        worker.busy = false;
        worker.reusable = worker.reusable && std::strcmp(next, "more") == 0;
        reply("ended " + std::to_string(pid) + " " + std::to_string(W_EXITCODE(status, 0)) + "\n");
      }
    }
  }

  void reap() {
    while (true) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) {
        return;
      }
      const auto found = workers_.find(pid);
      if (found == workers_.end()) {
        continue;
      }
      WorkerSlot& worker = found->second;
      // What it wrote before it ended comes first: a run it finished is reported as it said.
      if (worker.channel >= 0) {
        read_worker(pid, worker);
      }
      if (worker.channel >= 0) {
        ::close(worker.channel);
      }
      if (worker.busy) {
        reply("ended " + std::to_string(pid) + " " + std::to_string(status) + "\n");
      }
      workers_.erase(found);
    }
  }

  const char* program_;
  const RunHooks& hooks_;
  int children_fd_ = -1;
  bool input_open_ = true;
  std::map<pid_t, WorkerSlot> workers_;
};

} // namespace

int serve_runs(const char* program, const RunHooks& hooks) {
  return Server(program, hooks).serve();
}

} // namespace tavrel::sim
