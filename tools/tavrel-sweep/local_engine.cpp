#include "tools/tavrel-sweep/local_engine.h"

#include "board/integer.h"
#include "board/quote.h"
#include "io/atomic_file.h"
#include "io/exit_status.h"
#include "io/outputs.h"
#include "io/run_protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

extern char** environ;

namespace tavrel::sweep {

namespace {

using Clock = std::chrono::steady_clock;

// An engine's directory under OUT/runs: this prefix, then what mkdtemp makes unique; in it the
// lock its engine holds while it lives.
constexpr const char* kWorkPrefix = ".work.";
constexpr const char* kWorkLock = "engine.lock";

// How long the server may take to report the end of a run the engine killed, and to end once its
// input is closed: a server that has not by then is not answering, and is killed.
constexpr auto kAnswerGrace = std::chrono::seconds(5);
// How long a reply the engine waits for may still take once a signal has stopped the campaign.
constexpr auto kStopGrace = std::chrono::seconds(1);

// Lines of a run's stderr kept in its result when the simulator could not run it.
constexpr std::size_t kLogLines = 20;

struct InFlight {
  const PlanEntry* entry = nullptr;
  Clock::time_point started;
  Clock::time_point deadline;
  bool timed_out = false;
  // When the engine killed it (a time-out, a stop): its "ended" is due soon after.
  std::optional<Clock::time_point> killed_at;
  // A directory of the run's own under OUT/runs holds its stats, stderr and run page, and with
  // them whatever temporary files tavrel-sim makes beside its outputs (a killed run leaves its
  // own behind); removing the directory when the run ends leaves nothing.
  std::string work;
  std::string stats_path;
  std::string stderr_path;
  std::string page_path;
  // A run that did not pass is run again, with its page, once it has been judged: a page costs as
  // much as a short run, and most runs pass. The same options and seed give the same run, so the
  // page shows the run that was judged. `result` is its judged result, written when the page is.
  bool page_run = false;
  nlohmann::ordered_json result;
};

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return "";
  }
  return name;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The parent and the process group of a live process (or one not yet reaped), from /proc;
// nullopt when there is no such process.
struct ProcessIds {
  pid_t parent = 0;
  pid_t group = 0;
};

std::optional<ProcessIds> process_ids(pid_t pid) {
  std::string error;
  const auto stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat", &error, 4096);
  // "PID (COMMAND) STATE PPID PGRP ...": the command may hold anything but ends at the last ')'.
  const std::size_t close = stat ? stat->rfind(')') : std::string::npos;
  ProcessIds ids;
  if (close == std::string::npos ||
      std::sscanf(stat->c_str() + close + 1, " %*c %d %d", &ids.parent, &ids.group) != 2) {
    return std::nullopt;
  }
  return ids;
}

// Whether `pid` is one of the server's workers as the protocol promises: a child of the server
// (the engine's own child, so its pid is the engine's to trust) leading a process group of its
// own. A signal to a pid only the server's pipe names goes nowhere else: not to the engine's
// group (0), every process (-1), init, or anyone's process that a broken server names.
bool is_worker_of(pid_t server, pid_t pid) {
  if (pid <= 1 || server <= 1 || pid == server || pid == ::getpid() || pid == ::getpgrp()) {
    return false;
  }
  const auto ids = process_ids(pid);
  return ids && ids->parent == server && ids->group == pid;
}

// SIGKILL to a worker's whole process group (its run may have children of its own), only while
// it is the server's worker: one already reaped may have lent its pid to someone else.
void kill_worker(pid_t server, pid_t pid) {
  if (is_worker_of(server, pid)) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

// A reply's pid, the whole rest of the line as a decimal number; 0 when it is not one.
pid_t reply_pid(const std::string& reply, const std::string& word) {
  if (!reply.starts_with(word)) {
    return 0;
  }
  return parse_integer<pid_t>(std::string_view(reply).substr(word.size()), kDecimalDigits)
      .value_or(0);
}

class Engine {
public:
  Engine(const PlanFile& plan, const LocalOptions& options, std::ostream& progress)
      : plan_(plan), options_(options), progress_(progress), host_(host_name()) {}

  LocalOutcome run(const std::vector<const PlanEntry*>& todo) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal_number : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) {
      sigaddset(&blocked, signal_number);
    }
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &blocked, &previous);
    signals_ = ::signalfd(-1, &blocked, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals_ < 0) {
      outcome_.error = std::string("cannot watch for signals: ") + std::strerror(errno);
    }
    if (!outcome_.error.empty() || !make_work_root() || !start_server()) {
      close_server();
      remove_work_root();
      ::sigprocmask(SIG_SETMASK, &previous, nullptr);
      return outcome_;
    }
    total_ = todo.size();
    begun_ = Clock::now();
    last_progress_ = begun_;
    todo_ = &todo;
    while (next_ < todo.size() || !in_flight_.empty()) {
      start_more();
      if (stopping_ && next_ < todo.size()) {
        next_ = todo.size();
      }
      if (in_flight_.empty()) {
        break;
      }
      wait_for_event();
    }
    close_server();
    remove_work_root();
    if (options_.terminal && total_ > 0) {
      progress_ << "\r\x1b[K" << std::flush;
    }
    // Signals that arrived meanwhile are not left pending for the caller's old mask.
    timespec zero{};
    while (::sigtimedwait(&blocked, nullptr, &zero) > 0) {
    }
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    return outcome_;
  }

private:
  // Starts the plan's next runs while fewer than `jobs` are in flight.
  void start_more() {
    while (!stopping_ && next_ < todo_->size() && in_flight_.size() < options_.jobs) {
      if (!spawn(*(*todo_)[next_])) {
        stop();
        break;
      }
      ++next_;
    }
  }

  bool spawn(const PlanEntry& entry) {
    InFlight run;
    run.entry = &entry;
    // A name no one can know before and a directory no one else had: nothing planted beforehand
    // (a symlink to elsewhere) can take the run's files.
    std::string work = work_root_ + "/" + entry.id + ".XXXXXX";
    if (::mkdtemp(work.data()) == nullptr) {
      outcome_.error = "cannot make a directory in " + work_root_ + ": " + std::strerror(errno);
      return false;
    }
    run.work = work;
    run.stats_path = run.work + "/stats.json";
    run.stderr_path = run.work + "/stderr";
    run.page_path = run.work + "/page.html";
    std::vector<std::string> args = {"--scenario", scenario_of(entry), "--serial",
                                     "none",       "--stats-json",     run.stats_path};
    if (options_.all_run_pages) {
      args.insert(args.end(), {"--report", run.page_path});
    }
    const std::string stderr_path = run.stderr_path;
    if (!start_run(run, stderr_path, args)) {
      std::error_code ignored;
      std::filesystem::remove_all(work, ignored);
      return false;
    }
    return true;
  }

  // The engine's own directory under OUT/runs, which holds the directory of each run in flight,
  // and its lock (kWorkLock, held for the engine's life): a directory whose lock nobody holds is a
  // dead engine's, which remove_stale_work removes. A sweep may have taken a directory between
  // its making and its lock (it made the lock file first); then another is made.
  bool make_work_root() {
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string root = options_.out + "/runs/" + kWorkPrefix + "XXXXXX";
      if (::mkdtemp(root.data()) == nullptr) {
        outcome_.error =
            "cannot make a directory in " + options_.out + "/runs: " + std::strerror(errno);
        return false;
      }
      const std::string lock = root + "/" + kWorkLock;
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) {
        continue; // a sweep's now
      }
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        outcome_.error = "cannot lock " + lock + ": " + std::strerror(errno);
        if (fd >= 0) {
          ::close(fd);
        }
        return false;
      }
      work_root_ = root;
      work_lock_ = fd;
      return true;
    }
    outcome_.error = "cannot keep a directory of its own in " + options_.out + "/runs";
    return false;
  }

  void remove_work_root() {
    if (!work_root_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(work_root_, ignored);
      work_root_.clear();
    }
    if (work_lock_ >= 0) {
      ::close(work_lock_);
      work_lock_ = -1;
    }
  }

  std::string scenario_of(const PlanEntry& entry) const {
    return options_.out + "/scenarios/" + entry.id + ".yaml";
  }

  // Hands a run to the server (and moves it in flight); false (with outcome_.error, `run` left
  // as it was) when the server could not start it.
  bool start_run(InFlight& run, const std::string& stderr_path,
                 const std::vector<std::string>& args) {
    std::vector<std::string> fields{stderr_path};
    fields.insert(fields.end(), args.begin(), args.end());
    if (!write_to_server(sim::encode_request(fields))) {
      return false;
    }
    // The reply to this request comes before any later one; runs that end meanwhile are
    // reported in between. They are judged once this one is in flight, but taken out of flight
    // first: a worker that ended one of them may be the one that has this run now.
    std::vector<std::string> ended;
    std::string reply;
    // The server answers at once; one that does not in the time a run may take is not answering.
    const Clock::time_point limit = Clock::now() + run_timeout();
    while (true) {
      if (!read_server_line(&reply, limit)) {
        if (server_ > 0 && from_server_ >= 0 && to_server_ >= 0) {
          abandon_server(options_.sim + " " + sim::kRunServerOption +
                         " did not answer a request in " +
                         seconds_text(Clock::now() - (limit - run_timeout())) +
                         "; the runs in flight have no result");
        }
        return false;
      }
      if (reply.starts_with("ended ")) {
        ended.push_back(reply);
        continue;
      }
      break;
    }
    std::vector<std::pair<InFlight, int>> finished;
    for (const std::string& line : ended) {
      pid_t ended_pid = 0;
      int status = 0;
      if (std::sscanf(line.c_str(), "ended %d %d", &ended_pid, &status) == 2) {
        const auto found = in_flight_.find(ended_pid);
        if (found != in_flight_.end()) {
          finished.emplace_back(std::move(found->second), status);
          in_flight_.erase(found);
        }
      }
    }
    // A worker that has already ended and been reaped is no longer there to check; it is never
    // signalled (kill_worker checks again) and its "ended" follows.
    const pid_t pid = reply_pid(reply, "started ");
    if (!reply.starts_with("started ")) {
      int error_number = 0;
      std::sscanf(reply.c_str(), "failed %d", &error_number);
      outcome_.error = "cannot start a run of " + options_.sim + ": " +
                       (error_number != 0 ? std::strerror(error_number) : reply);
    } else if (pid == 0 || (!is_worker_of(server_, pid) && process_ids(pid))) {
      outcome_.error = options_.sim + " " + sim::kRunServerOption + " named process " +
                       quote_excerpt(reply.substr(8)) +
                       " as a run's worker, which is not one of its own";
    }
    if (!outcome_.error.empty()) {
      // The campaign stops; the runs that ended meanwhile are counted with the rest.
      stop();
      for (auto& [done, status] : finished) {
        finish(std::move(done), status);
      }
      return false;
    }
    run.started = Clock::now();
    run.deadline = run.started + run_timeout();
    in_flight_.emplace(pid, std::move(run));
    for (auto& [done, status] : finished) {
      finish(std::move(done), status);
    }
    return true;
  }

  bool start_server() {
    int to_server[2];
    int from_server[2];
    if (::pipe2(to_server, O_CLOEXEC) != 0) {
      outcome_.error = std::string("cannot make a pipe: ") + std::strerror(errno);
      return false;
    }
    if (::pipe2(from_server, O_CLOEXEC) != 0) {
      outcome_.error = std::string("cannot make a pipe: ") + std::strerror(errno);
      ::close(to_server[0]);
      ::close(to_server[1]);
      return false;
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, to_server[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files, from_server[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal_number : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      sigaddset(&defaults, signal_number);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // A process group of its own: a Ctrl-C at the terminal reaches the engine alone, which
    // decides.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETPGROUP);
    std::string program = options_.sim;
    std::string option = sim::kRunServerOption;
    char* argv[] = {program.data(), option.data(), nullptr};
    const int failed =
        ::posix_spawn(&server_, options_.sim.c_str(), &files, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    ::close(to_server[0]);
    ::close(from_server[1]);
    to_server_ = to_server[1];
    from_server_ = from_server[0];
    if (failed != 0) {
      server_ = -1;
      outcome_.error = "cannot start " + options_.sim + ": " + std::strerror(failed);
      return false;
    }
    return true;
  }

  // Ends the server: with its input closed it kills what still runs and exits.
  void close_server() {
    if (to_server_ >= 0) {
      ::close(to_server_);
      to_server_ = -1;
    }
    if (server_ > 0) {
      std::string line;
      const Clock::time_point limit = Clock::now() + kAnswerGrace;
      while (read_server_line(&line, limit, false)) {
        on_server_line(line);
      }
      if (from_server_ >= 0) {
        // Still there: it would keep the engine waiting for ever.
        kill_server();
      }
      int status = 0;
      while (::waitpid(server_, &status, 0) < 0 && errno == EINTR) {
      }
      server_ = -1;
    }
    if (from_server_ >= 0) {
      ::close(from_server_);
      from_server_ = -1;
    }
    if (signals_ >= 0) {
      ::close(signals_);
      signals_ = -1;
    }
  }

  bool write_to_server(const std::string& request) {
    if (!sim::write_all(to_server_, request)) {
      server_gone();
      return false;
    }
    return true;
  }

  Clock::duration run_timeout() const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options_.timeout_s));
  }

  static std::string seconds_text(Clock::duration duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
    return text;
  }

  // Waits for the server's next line, watching the engine's signals and its runs' deadlines
  // meanwhile; false at the server's end (it is gone), or when `limit` has passed (or, once a
  // signal stopped the campaign and `stop_grace`, kStopGrace after it) without a line.
  bool read_server_line(std::string* line, Clock::time_point limit, bool stop_grace = true) {
    while (true) {
      const std::size_t end = replies_.find('\n');
      if (end != std::string::npos) {
        *line = replies_.substr(0, end);
        replies_.erase(0, end + 1);
        return true;
      }
      if (from_server_ < 0) {
        return false;
      }
      const Clock::time_point until =
          stopped_at_ && stop_grace ? std::min(limit, *stopped_at_ + kStopGrace) : limit;
      if (Clock::now() >= until) {
        return false;
      }
      if (!watch(until)) {
        return false;
      }
    }
  }

  // Waits until the server has written something (taken into replies_), a signal came (which
  // stops the campaign) or `limit` or a run's deadline passed (that run is killed). False when the
  // server is gone.
  bool watch(Clock::time_point limit) {
    Clock::time_point wake = limit;
    for (const auto& [pid, run] : in_flight_) {
      wake = std::min(wake, run.killed_at ? *run.killed_at + kAnswerGrace : run.deadline);
    }
    const auto wait = std::max(Clock::duration::zero(), wake - Clock::now());
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1;
    pollfd watched[2] = {{signals_, POLLIN, 0}, {from_server_, POLLIN, 0}};
    const int ready = ::poll(watched, 2, static_cast<int>(milliseconds));
    if (ready > 0 && watched[0].revents != 0) {
      signalfd_siginfo info;
      while (::read(signals_, &info, sizeof info) == sizeof info) {
        const int signal_number = static_cast<int>(info.ssi_signo);
        if (signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGHUP) {
          stop();
        }
      }
    }
    bool open = true;
    if (ready > 0 && watched[1].revents != 0) {
      char piece[4096];
      const ssize_t n = ::read(from_server_, piece, sizeof piece);
      if (n > 0) {
        replies_.append(piece, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        open = false;
        if (to_server_ >= 0) {
          server_gone();
        } else {
          ::close(from_server_);
          from_server_ = -1;
        }
      }
    }
    const Clock::time_point now = Clock::now();
    for (auto& [pid, run] : in_flight_) {
      if (!run.timed_out && !run.killed_at && now >= run.deadline) {
        run.timed_out = true;
        run.killed_at = now;
        kill_worker(server_, pid);
      }
    }
    return open;
  }

  // Kills the server's workers (each one checked to be its worker) and then the server, the
  // engine's own child.
  void kill_server() {
    if (server_ <= 0) {
      return;
    }
    std::error_code ignored;
    for (const auto& item : std::filesystem::directory_iterator("/proc", ignored)) {
      const std::string name = item.path().filename().string();
      if (const auto pid = parse_integer<pid_t>(name, kDecimalDigits)) {
        kill_worker(server_, *pid);
      }
    }
    ::kill(-server_, SIGKILL);
    ::kill(server_, SIGKILL);
  }

  // The server is not answering: it is killed with what it runs, and every run in flight is lost.
  // A campaign a signal stopped stays stopped; otherwise this is the engine's error.
  void abandon_server(const std::string& why) {
    if (outcome_.error.empty() && !outcome_.stopped) {
      outcome_.error = why;
    }
    stop();
    kill_server();
    outcome_.lost += in_flight_.size();
    in_flight_.clear();
    if (to_server_ >= 0) {
      ::close(to_server_);
      to_server_ = -1;
    }
  }

  void server_gone() {
    if (outcome_.error.empty()) {
      outcome_.error = options_.sim + " " + sim::kRunServerOption +
                       " ended unexpectedly; the runs in flight have no result";
    }
    stop();
    outcome_.stopped = false;
    outcome_.lost += in_flight_.size();
    in_flight_.clear();
  }

  void on_server_line(const std::string& line) {
    pid_t pid = 0;
    int status = 0;
    if (std::sscanf(line.c_str(), "ended %d %d", &pid, &status) != 2) {
      return;
    }
    const auto found = in_flight_.find(pid);
    if (found == in_flight_.end()) {
      return;
    }
    InFlight run = std::move(found->second);
    in_flight_.erase(found);
    // A run that will not be run again for its page (it passed, timed out, or was that second
    // run) frees its place at once: the next run starts before this one's result is written, so
    // its worker does not wait for the engine.
    if (run.page_run || run.timed_out || options_.all_run_pages ||
        (WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      start_more();
    }
    finish(std::move(run), status);
  }

  void wait_for_event() {
    // Lines a blocking read took in with a reply (an "ended" that came with a "started") are
    // acted on first: the server writes nothing more until it hears from the engine again.
    if (act_on_buffered_lines()) {
      return;
    }
    watch(Clock::now() + std::chrono::milliseconds(250));
    act_on_buffered_lines();
    const Clock::time_point now = Clock::now();
    for (const auto& [pid, run] : in_flight_) {
      if (run.killed_at && now >= *run.killed_at + kAnswerGrace) {
        abandon_server(options_.sim + " " + sim::kRunServerOption + " did not report in " +
                       seconds_text(kAnswerGrace) +
                       " the end of a run it was told to kill; the runs in flight have no result");
        break;
      }
    }
    show_progress(false);
  }

  // Acts on every whole line the server has written that is not acted on yet; whether there was
  // one.
  bool act_on_buffered_lines() {
    bool any = false;
    std::size_t end = 0;
    while ((end = replies_.find('\n')) != std::string::npos) {
      const std::string line = replies_.substr(0, end);
      replies_.erase(0, end + 1);
      on_server_line(line);
      any = true;
    }
    return any;
  }

  static void remove_work(const InFlight& run) {
    std::error_code ignored;
    std::filesystem::remove_all(run.work, ignored);
  }

  // Stops the campaign: nothing more starts, every run in flight is killed and gets no result.
  void stop() {
    if (!stopping_) {
      stopping_ = true;
      stopped_at_ = Clock::now();
      outcome_.stopped = outcome_.error.empty();
      for (auto& [pid, run] : in_flight_) {
        if (!run.killed_at) {
          run.killed_at = stopped_at_;
          kill_worker(server_, pid);
        }
      }
    }
  }

  // How a run that ended came out: "passed", "failed", "timeout" or "error", with the exit
  // status or the signal that ended it.
  struct Ending {
    std::string verdict;
    std::optional<int> exit_status;
    std::optional<int> signal_number;
  };

  // The run's ending, from its wait status and what it wrote; nullopt when it has no verdict (it
  // is lost: ended from outside, or its outputs did not fit).
  std::optional<Ending> ending_of(const InFlight& run, int status, const nlohmann::json& report,
                                  const std::string& log) {
    const PlanEntry& entry = *run.entry;
    Ending ending;
    if (run.timed_out) {
      ending.verdict = "timeout";
      ending.signal_number = SIGKILL;
    } else if (WIFSIGNALED(status)) {
      ending.signal_number = WTERMSIG(status);
      const int signal_number = *ending.signal_number;
      if (signal_number == SIGKILL || signal_number == SIGTERM || signal_number == SIGINT ||
          signal_number == SIGHUP) {
        // Someone else ended it (a cancelled task, an operator): no verdict; a resume runs it.
        lose(entry, "was ended by signal " + std::to_string(signal_number) + " from outside");
        return std::nullopt;
      }
      ending.verdict = "error";
    } else {
      ending.exit_status = WEXITSTATUS(status);
      if (report.is_object() && report.value("ended", "") == "interrupted") {
        lose(entry, "was interrupted from outside");
        return std::nullopt;
      }
      if (*ending.exit_status == sim::kExitOutputFailed) {
        // The only outputs a run writes are its figures and log in the results directory: when
        // they do not fit (a full disk), the campaign's environment failed, not the node. No
        // verdict; a resume runs it once there is room.
        const std::vector<std::string> said = lines_of(log);
        lose(entry, "could not write its outputs (" +
                        (said.empty() ? std::string("tavrel-sim exit status 4") : said.back()) +
                        ")");
        return std::nullopt;
      }
      ending.verdict = *ending.exit_status == 0   ? "passed"
                       : *ending.exit_status == 1 ? "failed"
                                                  : "error";
    }
    return ending;
  }

  // The result's failures (the scenario's failed expectations, then why the run itself failed)
  // and its log's last lines.
  void failures_and_log(const InFlight& run, const std::string& scenario, const std::string& log,
                        const Ending& ending, nlohmann::ordered_json& failures,
                        nlohmann::ordered_json& log_tail) const {
    // Lines name the scenario and the run's own files relative to the results directory, so
    // that results do not depend on where the directory is. Only the paths the engine gave
    // tavrel-sim are cut, whole: any other text (an expectation's, a setting's) is the user's.
    const std::string failure_prefix = "tavrel-sim: " + scenario + ":";
    const std::string given[] = {scenario, run.work + "/"};
    std::vector<std::string> lines = lines_of(log);
    for (std::string& line : lines) {
      if (line.rfind(failure_prefix, 0) == 0) {
        // "tavrel-sim: SCENARIO:LINE:COL: expected ...": the rest is the expectation's own text.
        line.erase(12, options_.out.size() + 1);
        failures.push_back(line.substr(12));
        continue;
      }
      for (const std::string& path : given) {
        for (std::size_t at = line.find(path); at != std::string::npos; at = line.find(path, at)) {
          line.replace(at, path.size(), path.substr(options_.out.size() + 1));
          at += path.size() - options_.out.size() - 1;
        }
      }
    }
    if (ending.verdict == "timeout") {
      failures.push_back("over the wall-time limit of " + std::to_string(options_.timeout_s) +
                         " s");
    } else if (ending.verdict == "error") {
      failures.push_back(ending.signal_number
                             ? "tavrel-sim ended by signal " +
                                   std::to_string(*ending.signal_number) + " (" +
                                   strsignal(*ending.signal_number) + ")"
                             : "tavrel-sim exit status " + std::to_string(*ending.exit_status));
    }
    for (std::size_t i = lines.size() > kLogLines ? lines.size() - kLogLines : 0; i < lines.size();
         ++i) {
      log_tail.push_back(lines[i]);
    }
  }

  // The run's result as the results directory keeps it, its page still to be placed.
  nlohmann::ordered_json result_of(const InFlight& run, const std::string& scenario,
                                   const std::string& log, const Ending& ending,
                                   const nlohmann::json& report, double wall_s) const {
    const PlanEntry& entry = *run.entry;
    nlohmann::ordered_json failures = nlohmann::ordered_json::array();
    nlohmann::ordered_json log_tail = nlohmann::ordered_json::array();
    failures_and_log(run, scenario, log, ending, failures, log_tail);
    nlohmann::ordered_json result;
    result["format"] = kRunFormat;
    result["id"] = entry.id;
    result["index"] = entry.index;
    result["params"] = entry.params;
    // A timeout holds only for the wall-time limit it was judged by.
    result["key"] = ending.verdict == "timeout" ? entry.timeout_key : entry.key;
    result["sim_build"] = plan_.sim_build;
    result["scenario"] = "scenarios/" + entry.id + ".yaml";
    result["verdict"] = ending.verdict;
    result["exit_status"] =
        ending.exit_status ? nlohmann::ordered_json(*ending.exit_status) : nullptr;
    result["signal"] =
        ending.signal_number ? nlohmann::ordered_json(*ending.signal_number) : nullptr;
    result["failures"] = std::move(failures);
    result["log"] = std::move(log_tail);
    result["virtual_s"] =
        report.is_object() ? report.value("virtual_s", nlohmann::json()) : nlohmann::json();
    result["wall_s"] = wall_s;
    result["host"] = host_;
    result["reproducer"] = shell_word(plan_.sim) + " --scenario " + shell_word(scenario);
    result["run_page"] = nullptr;
    result["report"] = report;
    return result;
  }

  void finish(InFlight run, int status) {
    if (run.page_run) {
      finish_page_run(std::move(run));
      return;
    }
    const PlanEntry& entry = *run.entry;
    const double wall_s = std::chrono::duration<double>(Clock::now() - run.started).count();
    std::string error;
    const std::string log = read_whole_file(run.stderr_path, &error, 1u << 20).value_or("");
    const auto stats_text = read_whole_file(run.stats_path, &error, 16u << 20);
    // Whatever happens below, the run's directory goes (its page renamed out of it or not).
    struct WorkGuard {
      const InFlight& run;
      bool keep = false; // the run's page is still to come
      ~WorkGuard() {
        if (!keep) {
          remove_work(run);
        }
      }
    } work_guard{run};
    if (stopping_) {
      ++outcome_.lost;
      return;
    }
    nlohmann::json report;
    if (stats_text) {
      report = nlohmann::json::parse(*stats_text, nullptr, false);
      if (report.is_discarded() || !report.is_object()) {
        report = nullptr;
      }
    }
    const std::optional<Ending> ending = ending_of(run, status, report, log);
    if (!ending) {
      return;
    }
    const std::string& verdict = ending->verdict;
    const std::string scenario = scenario_of(entry);
    nlohmann::ordered_json result = result_of(run, scenario, log, *ending, report, wall_s);
    if (options_.all_run_pages) {
      place_page(run, result);
    } else if (verdict != "passed" && verdict != "timeout" && !stopping_) {
      InFlight again;
      again.entry = &entry;
      again.work = run.work;
      again.page_path = run.page_path;
      again.page_run = true;
      again.result = std::move(result);
      const std::string page_stderr = run.work + "/page-stderr";
      if (start_run(again, page_stderr,
                    {"--scenario", scenario, "--serial", "none", "--report", run.page_path})) {
        work_guard.keep = true;
        return;
      }
      // No server to make the page: the result stands without one.
      result = std::move(again.result);
    }
    write_result(entry, result, verdict != "passed");
  }

  // A run that ended without a verdict: it is lost, never counted as passed, and a resume runs it.
  void lose(const PlanEntry& entry, const std::string& why) {
    ++outcome_.lost;
    progress_ << (options_.terminal ? "\r\x1b[K" : "") << "tavrel-sweep: run " << entry.id << ' '
              << why << "; no result (a resume runs it)\n";
  }

  // The page of a run that did not pass has been made (or its run failed): the result is
  // written with it, or without it if there is none.
  void finish_page_run(InFlight run) {
    nlohmann::ordered_json result = std::move(run.result);
    place_page(run, result);
    remove_work(run);
    write_result(*run.entry, result, result["verdict"] != "passed");
  }

  // The run page goes into place before the result names it, so a result never links to a page
  // that is not there. A run that wrote no page (killed, crashed) has none.
  void place_page(const InFlight& run, nlohmann::ordered_json& result) const {
    const std::string page = "runs/" + run.entry->id + ".html";
    if (::access(run.page_path.c_str(), F_OK) == 0 &&
        ::rename(run.page_path.c_str(), (options_.out + "/" + page).c_str()) == 0) {
      result["run_page"] = page;
    }
  }

  void write_result(const PlanEntry& entry, const nlohmann::ordered_json& result, bool not_passed) {
    std::string error;
    if (!sim::write_file_atomically(options_.out + "/runs/" + entry.id + ".json",
                                    result.dump(1) + "\n", &error)) {
      outcome_.error = error;
      ++outcome_.lost;
      stop();
      outcome_.stopped = false;
      return;
    }
    ++outcome_.ran;
    if (not_passed) {
      ++outcome_.not_passed;
    }
    show_progress(false);
  }

  void show_progress(bool force) {
    const Clock::time_point now = Clock::now();
    const auto since = now - last_progress_;
    if (!force && since < (options_.terminal ? std::chrono::milliseconds(200)
                                             : std::chrono::milliseconds(10'000))) {
      return;
    }
    last_progress_ = now;
    const std::uint64_t done = outcome_.ran + outcome_.lost;
    const double elapsed = std::chrono::duration<double>(now - begun_).count();
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    char line[200];
    const double left = rate > 0 ? static_cast<double>(total_ - done) / rate : 0;
    std::snprintf(line, sizeof line,
                  "%llu/%llu runs, %llu not passed, %.1f runs/s, about %.0f s left",
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                  static_cast<unsigned long long>(outcome_.not_passed), rate, std::ceil(left));
    if (options_.terminal) {
      progress_ << "\r\x1b[K" << line << std::flush;
    } else {
      progress_ << "tavrel-sweep: " << line << '\n' << std::flush;
    }
  }

  const PlanFile& plan_;
  const LocalOptions& options_;
  std::ostream& progress_;
  std::string host_;
  std::map<pid_t, InFlight> in_flight_;
  const std::vector<const PlanEntry*>* todo_ = nullptr;
  std::size_t next_ = 0; // the next run of *todo_ to start
  // The run server (tavrel-sim --run-server), its pipes, and what it wrote that is not acted on.
  pid_t server_ = -1;
  int to_server_ = -1;
  int from_server_ = -1;
  std::string replies_;
  int signals_ = -1;      // SIGINT, SIGTERM, SIGHUP (and SIGCHLD), blocked and read here
  std::string work_root_; // OUT/runs/.work.XXXXXX, made by mkdtemp
  int work_lock_ = -1;    // its lock, held while the engine lives
  LocalOutcome outcome_;
  bool stopping_ = false;
  std::optional<Clock::time_point> stopped_at_;
  std::uint64_t total_ = 0;
  Clock::time_point begun_;
  Clock::time_point last_progress_;
};

} // namespace

void remove_stale_work(const std::string& out) {
  const std::filesystem::path runs = std::filesystem::path(out) / "runs";
  std::error_code error;
  std::filesystem::directory_iterator entries(runs, error);
  if (error) {
    return;
  }
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    std::error_code ignored;
    // A directory of this prefix itself, never a link to one elsewhere.
    if (!name.starts_with(kWorkPrefix) || !entry.is_directory(ignored) ||
        entry.is_symlink(ignored)) {
      continue;
    }
    const std::string lock = entry.path().string() + "/" + kWorkLock;
    // Made if missing, so an engine between its directory and its lock takes another directory.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
    ::close(fd);
  }
}

LocalOutcome run_local(const PlanFile& plan, const std::vector<const PlanEntry*>& todo,
                       const LocalOptions& options, std::ostream& progress) {
  return Engine(plan, options, progress).run(todo);
}

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
}

} // namespace tavrel::sweep
