#include "tools/tavrel-sim/cli/scenario_batch.h"

#include "io/outputs.h"
#include "tools/tavrel-sim/cli/simulator.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::sim {

namespace {

volatile std::sig_atomic_t g_stop_signal = 0;
volatile pid_t g_child = 0;

void on_stop(int signal_number, siginfo_t* info, void*) {
  g_stop_signal = signal_number;
  // A signal the terminal sent (Ctrl-C) reached the whole process group, the run included; one
  // sent to this process alone is passed on. A second one would end the run the hard way.
  const bool from_a_process =
      info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE);
  if (g_child > 0 && from_a_process) {
    ::kill(g_child, signal_number);
  }
}

// Everything the child wrote to `fd` until it closed it.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return text;
    }
  }
}

// One scenario in a process of its own: its exit status and its record.
int run_forked(const Options& options, const ScenarioRunner& run_one, ScenarioRecord* record) {
  int channel[2];
  if (::pipe(channel) != 0) {
    *record = error_record(options.scenario->path, "could not start: no pipe to the run");
    return kExitCannotStart;
  }
  // Nothing buffered here may be written twice, once by each process.
  std::fflush(nullptr);
  std::cerr.flush();
  std::cout.flush();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(channel[0]);
    ::close(channel[1]);
    *record = error_record(options.scenario->path, "could not start: fork failed");
    return kExitCannotStart;
  }
  if (child == 0) {
    ::close(channel[0]);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    ScenarioRecord made;
    const int status = run_one(options, &made);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const std::string text =
        to_json(made).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    write_all(channel[1], made.path.empty() ? std::string() : text);
    ::close(channel[1]);
    // The parent's objects (its outputs' temporary files among them) are the parent's: leave
    // without running their destructors or the exit handlers.
    ::_exit(status);
  }
  g_child = child;
  ::close(channel[1]);
  const std::string text = read_all(channel[0]);
  ::close(channel[0]);
  int wait_status = 0;
  while (::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
  }
  g_child = 0;
  if (auto made = record_from_json(text)) {
    *record = std::move(*made);
  }
  if (WIFSIGNALED(wait_status)) {
    const int signal_number = WTERMSIG(wait_status);
    if (signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGHUP) {
      return kExitScenarioInterrupted;
    }
    *record = error_record(options.scenario->path, "the run ended by signal " +
                                                       std::to_string(signal_number) +
                                                       " without a verdict");
    std::cerr << "FAIL " << options.scenario->path << ": the run ended by signal " << signal_number
              << " without a verdict\n";
    return kExitCannotStart;
  }
  const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : kExitCannotStart;
  if (record->path.empty()) {
    *record = error_record(options.scenario->path,
                           "the run gave no verdict (exit status " + std::to_string(status) + ")");
  }
  return status;
}

// Declares --junit with the inputs it must not overwrite and opens it; the exit status when that
// fails.
std::optional<int> open_junit(const std::vector<Options>& runs, OutputSet& outputs,
                              OutputFile*& junit) {
  const Options& first = runs.front();
  junit = &outputs.declare_whole("--junit", first.junit_path);
  for (const Options& options : runs) {
    declare_run_inputs(options, outputs);
  }
  if (first.serial.kind == SerialSinkChoice::Kind::stdout_stream) {
    outputs.standard_output("--serial");
  }
  outputs.claim_standard_error("--scenario");
  std::string error;
  if (!outputs.check_distinct(&error)) {
    std::cerr << "tavrel-sim: error: " << error << '\n';
    return kExitUsage;
  }
  if (!outputs.open_all(&error)) {
    std::cerr << "tavrel-sim: error: " << error << '\n';
    return kExitCannotStart;
  }
  return std::nullopt;
}

// What a batch came to.
struct BatchTally {
  std::size_t passed = 0;
  std::size_t not_passed = 0;
  bool interrupted = false;
};

// Each scenario in turn, the stop signals caught meanwhile: after a stop, the scenarios not yet
// run are recorded as not run.
BatchTally run_each(const std::vector<Options>& runs, const ScenarioRunner& run_one,
                    std::vector<ScenarioRecord>& records) {
  struct sigaction action {};
  action.sa_sigaction = on_stop;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  struct sigaction saved_int {};
  struct sigaction saved_term {};
  struct sigaction saved_hup {};
  ::sigaction(SIGINT, &action, &saved_int);
  ::sigaction(SIGTERM, &action, &saved_term);
  ::sigaction(SIGHUP, &action, &saved_hup);

  BatchTally tally;
  for (const Options& options : runs) {
    if (g_stop_signal != 0 || tally.interrupted) {
      records.push_back(unjudged_record(*options.scenario, "not run: interrupted before it"));
      continue;
    }
    Options one = options;
    one.junit_path.clear(); // this process writes it, for all of them
    ScenarioRecord record;
    const int status = run_forked(one, run_one, &record);
    records.push_back(std::move(record));
    if (status == kExitScenarioInterrupted || g_stop_signal != 0) {
      tally.interrupted = true;
    } else if (status == kExitOk) {
      ++tally.passed;
    } else {
      ++tally.not_passed;
    }
  }
  ::sigaction(SIGINT, &saved_int, nullptr);
  ::sigaction(SIGTERM, &saved_term, nullptr);
  ::sigaction(SIGHUP, &saved_hup, nullptr);
  return tally;
}

} // namespace

int run_scenarios(const std::vector<Options>& runs, const ScenarioRunner& run_one) {
  // A stop from an earlier batch in the same process is not this one's.
  g_stop_signal = 0;
  OutputSet outputs;
  OutputFile* junit = nullptr;
  if (!runs.front().junit_path.empty()) {
    if (const auto status = open_junit(runs, outputs, junit)) {
      return *status;
    }
  }
  std::vector<ScenarioRecord> records;
  const BatchTally tally = run_each(runs, run_one, records);

  const std::size_t run_count = tally.passed + tally.not_passed + (tally.interrupted ? 1 : 0);
  std::cerr << "tavrel-sim: " << count_of(runs.size(), "scenario", "scenarios") << ": "
            << tally.passed << " passed, " << tally.not_passed << " failed";
  if (tally.interrupted) {
    std::cerr << ", 1 interrupted, " << runs.size() - run_count << " not run";
  }
  std::cerr << '\n';
  bool junit_written = true;
  if (junit != nullptr) {
    junit->write(junit_xml(records));
    if (!junit->close()) {
      std::cerr << "tavrel-sim: error: " << junit->error() << '\n';
      junit_written = false;
    }
  }
  std::cerr.flush();
  if (tally.interrupted) {
    return kExitScenarioInterrupted;
  }
  if (!junit_written) {
    return kExitOutputFailed;
  }
  return tally.not_passed == 0 ? kExitOk : kExitScenarioFailed;
}

} // namespace tavrel::sim
