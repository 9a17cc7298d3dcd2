#include "tools/tavrel-sweep/slurm_engine.h"

#include "io/atomic_file.h"

#include "board/quote.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string_view>

// Handed to each spawned command, so settings such as SLURM_CONF reach Slurm's tools unchanged.
extern char** environ;

namespace tavrel::sweep {

namespace {

// Runs a task of about this many runs by default: a task's own cost (the scheduler's turn, its
// launch, its engine planning the campaign: 0.1 s and more) is shared by enough runs, now that a
// short run costs about a millisecond beside its simulation; a campaign of 500,000 runs stays
// within Slurm's default array size. Campaigns of long runs on many processors choose --blocks.
constexpr std::uint64_t kRunsPerBlock = 500;
// Caps the default only: an explicit request may exceed it. At the cap, tasks grow instead, so
// 60,000 runs make 1000 blocks of 60.
constexpr std::uint64_t kMaxBlocks = 1000;

// The options the engine writes itself, with their short forms: given again they would
// contradict the script. sbatch takes any unambiguous prefix of a long option for it, so a prefix
// of one of these is one of these.
struct OwnOption {
  const char* name;
  char short_form; // 0: none
};
constexpr OwnOption kOwnOptions[] = {
    {"--array", 'a'},    {"--output", 'o'},        {"--error", 'e'}, {"--wrap", 0},
    {"--job-name", 'J'}, {"--cpus-per-task", 'c'}, {"--chdir", 'D'}, {"--parsable", 0}};

// A value as one argument of an `#SBATCH` line: sbatch reads a backslash as an escape, quotes as
// grouping and an unescaped '#' as the start of a comment, so each of those is escaped.
std::string sbatch_word(const std::string& value) {
  std::string word;
  for (const char c : value) {
    if (c == '\\' || c == '"' || c == '\'' || c == '#') {
      word += '\\';
    }
    word += c;
  }
  return word;
}

// A path as a Slurm file name pattern: '%' starts a replacement symbol, so it is doubled. (A
// backslash, which would turn every replacement off, is refused before.)
std::string slurm_pattern_path(const std::string& path) {
  std::string pattern;
  for (const char c : path) {
    pattern += c;
    if (c == '%') {
      pattern += '%';
    }
  }
  return pattern;
}

// Empty text fails, so callers with an optional value test for empty first.
bool only(const std::string& text, const char* allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

constexpr const char* kNameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.,+-";

// The cast keeps bytes from 0x80 up, as in UTF-8 names, from turning negative where char is signed
// and being taken for control characters.
bool plain_path(const std::string& path) {
  return !path.empty() && std::none_of(path.begin(), path.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
  });
}

struct CommandResult {
  int status = -1; // exit status, or -1 when it could not start or was killed
  std::string out;
  std::string err;
  int stopped_by = 0; // a stop signal that came while it ran (it was then killed)
};

// The longest a Slurm command may take: a client that hangs (a controller gone silent) is killed
// and counts as a failed command, never a wait for ever.
constexpr auto kCommandLimit = std::chrono::seconds(60);

// What a command wrote on one of its streams: a file in memory, with no name anywhere that
// someone could plant something at beforehand.
class Capture {
public:
  explicit Capture(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {}
  ~Capture() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  int fd() const { return fd_; }
  std::string text() const {
    std::string text;
    char piece[4096];
    for (off_t at = 0; text.size() < (1u << 20);) {
      const ssize_t n = ::pread(fd_, piece, sizeof piece, at);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      text.append(piece, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }

private:
  int fd_;
};

// Runs a Slurm command (looked up on the PATH) with no shell in between, collecting its output.
// While it runs, the signals of `stop` (blocked by the caller) are watched: one that comes kills
// the command and is reported in `stopped_by`, so a hung client never holds off Ctrl-C.
CommandResult command(const std::vector<std::string>& args, const sigset_t* stop = nullptr) {
  CommandResult result;
  const Capture out("tavrel-sweep-command-out");
  const Capture err("tavrel-sweep-command-err");
  if (out.fd() < 0 || err.fd() < 0) {
    result.err = std::string("cannot run ") + args[0] + ": " + std::strerror(errno);
    return result;
  }
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& arg : copy) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, out.fd(), 1);
  posix_spawn_file_actions_adddup2(&files, err.fd(), 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int failed =
      ::posix_spawnp(&pid, args[0].c_str(), &files, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    result.err = args[0] + ": " + std::strerror(failed) +
                 (failed == ENOENT ? " (is Slurm's client installed and on the PATH?)" : "");
    return result;
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kCommandLimit;
  bool killed = false;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      break;
    }
    // Looked at every 5 ms: a command's end is seen soon after it comes, a stop signal at once.
    timespec pause{0, 5'000'000};
    if (stop != nullptr) {
      const int signal_number = ::sigtimedwait(stop, nullptr, &pause);
      if (signal_number > 0 && result.stopped_by == 0) {
        result.stopped_by = signal_number;
        ::kill(pid, SIGKILL);
        killed = true;
      }
    } else {
      ::nanosleep(&pause, nullptr);
    }
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  result.status = WIFEXITED(status) && !killed ? WEXITSTATUS(status) : -1;
  result.out = out.text();
  result.err = err.text();
  if (killed && result.stopped_by == 0) {
    result.err = args[0] + " did not finish within " + std::to_string(kCommandLimit.count()) +
                 " s and was killed";
  }
  return result;
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "(no message)" : line;
}

// Expects ascending block numbers without duplicates; only neighbours that rise by one are joined.
// An empty list gives an empty string.
std::string array_list(const std::vector<std::uint64_t>& blocks) {
  // Consecutive blocks as ranges: "0-3,7,9-10".
  std::string list;
  for (std::size_t i = 0; i < blocks.size();) {
    std::size_t j = i;
    while (j + 1 < blocks.size() && blocks[j + 1] == blocks[j] + 1) {
      ++j;
    }
    if (!list.empty()) {
      list += ',';
    }
    list += std::to_string(blocks[i]);
    if (j > i) {
      list += '-' + std::to_string(blocks[j]);
    }
    i = j + 1;
  }
  return list;
}

// Whether every run awaited (those without a result when the job was submitted) has a result
// written since: the results are looked at in plan order, each only until it is there. A result can
// be missed (a shared filesystem's caches) or a run lost; either way the controller still says when
// the job is done, a little later.
class ResultWatch {
public:
  ResultWatch(const PlanFile& plan, const std::vector<const PlanEntry*>& awaited)
      : plan_(plan), awaited_(awaited), since_(std::filesystem::file_time_type::clock::now()) {}
  bool all_written() {
    while (next_ < awaited_.size()) {
      std::error_code error;
      const auto written = std::filesystem::last_write_time(
          plan_.out + "/runs/" + awaited_[next_]->id + ".json", error);
      // A second's leeway for the clocks of the nodes that write them.
      if (error || written < since_ - std::chrono::seconds(1)) {
        return false;
      }
      ++next_;
    }
    return true;
  }

private:
  const PlanFile& plan_;
  const std::vector<const PlanEntry*>& awaited_;
  std::filesystem::file_time_type since_;
  std::size_t next_ = 0;
};

} // namespace

std::optional<std::string> check_slurm_options(const SlurmOptions& options,
                                               const std::string& out_absolute) {
  if (!options.partition.empty() && !only(options.partition, kNameCharacters)) {
    return "--partition: expected a partition name (letters, digits and _ . , + -)";
  }
  if (!options.account.empty() && !only(options.account, kNameCharacters)) {
    return "--account: expected an account name (letters, digits and _ . , + -)";
  }
  if (!options.time.empty() && !only(options.time, "0123456789:-") && options.time != "UNLIMITED" &&
      options.time != "INFINITE") {
    return "--time: expected a Slurm time limit (MINUTES, HH:MM:SS, D-HH:MM, ...)";
  }
  for (const std::string& extra : options.extra) {
    const bool printable = std::all_of(extra.begin(), extra.end(), [](char c) {
      return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
    if (extra.size() >= 2 && extra[0] == '-' && extra[1] != '-') {
      for (const OwnOption& own : kOwnOptions) {
        if (own.short_form != 0 && extra[1] == own.short_form) {
          return "--sbatch-option: " + extra.substr(0, 2) + " is " + own.name +
                 ", which tavrel-sweep sets itself";
        }
      }
    }
    if (extra.rfind("--", 0) != 0 || extra.size() < 3 || !printable) {
      return "--sbatch-option: expected one sbatch option --NAME[=VALUE] without spaces or "
             "control characters, not " +
             quote_excerpt(extra);
    }
    const std::string name = extra.substr(0, extra.find('='));
    for (const OwnOption& own : kOwnOptions) {
      if (name == own.name) {
        return "--sbatch-option: " + name + " is set by tavrel-sweep itself";
      }
      if (std::string_view(own.name).starts_with(name)) {
        return "--sbatch-option: " + name + " is " + own.name +
               " abbreviated, which tavrel-sweep sets itself";
      }
    }
  }
  for (const std::string* path : {&out_absolute, &options.sweep, &options.cwd}) {
    if (!plain_path(*path)) {
      return "the Slurm engine needs paths without spaces or control characters: " +
             quote_excerpt(*path);
    }
  }
  if (out_absolute.find('\\') != std::string::npos) {
    // In the tasks' log file pattern it would turn off Slurm's %A and %a.
    return "the Slurm engine needs a results directory without a backslash: " +
           quote_excerpt(out_absolute);
  }
  return std::nullopt;
}

// The 128-bit product cannot overflow. Ten runs in three blocks begin at 0, 3 and 6 and end at 10,
// so sizes differ by at most one and no run is skipped or repeated. blocks must not be zero.
std::uint64_t block_begin(std::uint64_t runs, std::uint64_t blocks, std::uint64_t i) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(runs) * i / blocks);
}

// No block is left empty unless there are no runs: 120 runs give 3 blocks by default, and 8
// requested for 5 runs become 5. Zero runs still give one block, which keeps block_begin from
// dividing by zero.
std::uint64_t block_count(std::uint64_t runs, std::uint64_t requested) {
  if (runs == 0) {
    return 1;
  }
  const std::uint64_t wanted =
      requested != 0 ? requested : std::min(kMaxBlocks, (runs + kRunsPerBlock - 1) / kRunsPerBlock);
  return std::clamp<std::uint64_t>(wanted, 1, runs);
}

namespace {

// The campaign's batch script: one array task a block, each running its block's shard.
std::string submit_script(const PlanFile& plan, const SlurmOptions& options, std::uint64_t blocks,
                          const std::string& out_absolute) {
  std::ostringstream script;
  script << "#!/bin/bash\n"
         // A comment ends at a newline: what is named in one is escaped to one line.
         << "# tavrel-sweep: " << plan.runs.size() << " runs of " << escape_line(plan.campaign)
         << " in " << blocks << " blocks, one block an array task.\n"
         << "# Resubmit the whole campaign with: sbatch "
         << escape_line(shell_word(out_absolute + "/slurm/submit.sh")) << '\n'
         << "#SBATCH --job-name=tavrel-sweep\n"
         << "#SBATCH --array=0-" << blocks - 1 << (options.throttle ? "%" : "")
         << (options.throttle ? std::to_string(options.throttle) : "") << '\n'
         << "#SBATCH --output="
         << sbatch_word(slurm_pattern_path(out_absolute) + "/slurm/task-%A_%a.out") << '\n'
         << "#SBATCH --cpus-per-task=" << options.cpus << '\n';
  if (!options.partition.empty()) {
    script << "#SBATCH --partition=" << options.partition << '\n';
  }
  if (!options.account.empty()) {
    script << "#SBATCH --account=" << options.account << '\n';
  }
  if (!options.time.empty()) {
    script << "#SBATCH --time=" << options.time << '\n';
  }
  for (const std::string& extra : options.extra) {
    script << "#SBATCH " << sbatch_word(extra) << '\n';
  }
  script << "cd -- " << shell_word(options.cwd) << " || exit 1\n"
         << "exec " << shell_word(options.sweep) << " run " << shell_word(options.campaign)
         << " --out " << shell_word(plan.out) << " --sim " << shell_word(plan.sim);
  for (const std::string& argument : options.plan_arguments) {
    script << ' ' << shell_word(argument);
  }
  script << " --shard \"$SLURM_ARRAY_TASK_ID/" << blocks
         << "\" --jobs \"${SLURM_CPUS_PER_TASK:-1}\"\n";
  return script.str();
}

// Submits the blocks to run of the script at `script_path`; false (with outcome's kind and error)
// when sbatch refused it or did not answer with a job id, which goes into `outcome.job`.
bool submit(const std::string& script_path, const SlurmOptions& options,
            const std::vector<std::uint64_t>& blocks_to_run, std::uint64_t blocks,
            SlurmOutcome& outcome) {
  std::vector<std::string> arguments = {"sbatch", "--parsable"};
  if (blocks_to_run.size() != blocks) {
    arguments.push_back("--array=" + array_list(blocks_to_run) +
                        (options.throttle ? "%" + std::to_string(options.throttle) : ""));
  }
  arguments.push_back(script_path);
  const CommandResult submitted = command(arguments);
  if (submitted.status != 0) {
    outcome.kind = SlurmOutcome::Kind::error;
    outcome.error = "sbatch refused the campaign: " + first_line(submitted.err);
    return false;
  }
  outcome.job = first_line(submitted.out);
  outcome.job = outcome.job.substr(0, outcome.job.find(';'));
  if (!only(outcome.job, "0123456789")) {
    outcome.kind = SlurmOutcome::Kind::error;
    outcome.error = "sbatch answered '" + outcome.job.substr(0, 40) + "', not a job id";
    return false;
  }
  return true;
}

// Waits for the submitted job to leave the queue, with the stop signals held and watched: a stop
// cancels the job (outcome interrupted); squeue failing for good is an error.
void wait_for_job(const PlanFile& plan, const std::vector<const PlanEntry*>& awaited,
                  SlurmOutcome& outcome) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&stop_signals, signal_number);
  }
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &stop_signals, &previous);
  ResultWatch results(plan, awaited);
  int failures = 0;
  auto last_query = std::chrono::steady_clock::now();
  while (true) {
    // squeue once a second; more often once every run submitted has a result written since the
    // submission, when the tasks are only ending (a look at the results directory costs no
    // request to the controller).
    timespec tenth{0, 100'000'000};
    const int signal_number = ::sigtimedwait(&stop_signals, nullptr, &tenth);
    if (signal_number > 0) {
      command({"scancel", outcome.job});
      outcome.kind = SlurmOutcome::Kind::interrupted;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!results.all_written() && now - last_query < std::chrono::seconds(1)) {
      continue;
    }
    last_query = now;
    const CommandResult queue =
        command({"squeue", "-h", "-j", outcome.job, "-o", "%i"}, &stop_signals);
    if (queue.stopped_by != 0) {
      command({"scancel", outcome.job});
      outcome.kind = SlurmOutcome::Kind::interrupted;
      break;
    }
    if (queue.status == 0 && queue.out.find_first_not_of(" \n") == std::string::npos) {
      break;
    }
    if (queue.status != 0) {
      // A job squeue no longer knows has ended; anything else may be a passing hiccup.
      if (queue.err.find("Invalid job id") != std::string::npos) {
        break;
      }
      if (++failures == 30) {
        outcome.kind = SlurmOutcome::Kind::error;
        outcome.error =
            "squeue cannot say whether job " + outcome.job + " is done: " + first_line(queue.err);
        break;
      }
    } else {
      failures = 0;
    }
  }
  timespec zero{};
  while (::sigtimedwait(&stop_signals, nullptr, &zero) > 0) {
  }
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

} // namespace

SlurmOutcome run_slurm(const PlanFile& plan, const SlurmOptions& options,
                       const std::vector<std::uint64_t>& blocks_to_run, std::uint64_t blocks,
                       const std::vector<const PlanEntry*>& awaited) {
  namespace fs = std::filesystem;
  SlurmOutcome outcome;
  const std::string slurm_dir = plan.out + "/slurm";
  std::error_code ignored;
  fs::create_directories(slurm_dir, ignored);
  const std::string out_absolute = fs::absolute(plan.out).lexically_normal().string();
  const std::string script_path = slurm_dir + "/submit.sh";
  if (!sim::write_file_atomically(script_path, submit_script(plan, options, blocks, out_absolute),
                                  &outcome.error)) {
    outcome.kind = SlurmOutcome::Kind::error;
    return outcome;
  }
  ::chmod(script_path.c_str(), 0755);
  if (!submit(script_path, options, blocks_to_run, blocks, outcome)) {
    return outcome;
  }
  if (options.detach) {
    outcome.kind = SlurmOutcome::Kind::detached;
    return outcome;
  }
  wait_for_job(plan, awaited, outcome);
  return outcome;
}

} // namespace tavrel::sweep
