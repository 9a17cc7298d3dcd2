// Whole-node speed: tavrel-sim run as a user runs it (--speed max, serial bytes discarded) for each
// rate code 0 to 7, with idle fast-forward (argument 1, the default) and without it (0). Counters:
// the speed factor (virtual seconds per wall second), host CPU seconds per virtual hour, the peak
// resident size of the process, and the run report's data-path figures (the wire's utilisation
// since the first report, the report latency's 99th percentile). Each configuration runs five
// times and reports its fastest run. BM_UntrainedInputs runs the goals' rate codes 3 and 7 on
// inputs the profile-guided build never trained on (cmake/pgo-train.cmake): noise signals on both
// converters and a window in which the humidity sensor NACKs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Long enough that the summary's millisecond wall time and the process's start-up are each well
// under 1 % of a run: ten virtual minutes with fast-forward, one without (a hundred times slower).
constexpr int kVirtualSecondsFastForward = 600;
constexpr int kVirtualSecondsPlain = 60;
// Runs of each configuration; the figures are the fastest run's.
constexpr int kRunsEach = 5;

struct Outcome {
  bool ok = false;
  double virtual_seconds = 0;
  double wall_seconds = 0; // the run's own, from its summary
  double speed_factor = 0; // from the summary, before its wall time is rounded to the millisecond
  double cpu_seconds = 0;  // user + system of the whole process
  double peak_rss_mib = 0;
  double wire_busy_percent = 0;
  double latency_p99_ms = 0;
};

double summary_value(const std::string& summary, const std::string& label) {
  const auto at = summary.find(label);
  return at == std::string::npos ? 0.0 : std::atof(summary.c_str() + at + label.size());
}

// Inputs no training run uses: every reading a new random value, and the humidity sensor off the
// bus for a minute of the ten.
const std::vector<std::string> kUntrainedInputs{
    "--set", "adc1.code=noise:amp=12000",
    "--set", "adc2.code=noise:center=-3000,amp=9000,step=5ms",
    "--set", "hdc1010.fault=nack@100s..160s"};

Outcome run_node(int rate_code, bool fast_forward, const std::vector<std::string>& inputs = {}) {
  const std::string err_path = "/tmp/tavrel-node-bench-" + std::to_string(getpid()) + ".err";
  const std::vector<std::string> args{
      TAVREL_SIM_PATH,
      "--duration",
      std::to_string(fast_forward ? kVirtualSecondsFastForward : kVirtualSecondsPlain) + "s",
      "--speed",
      "max",
      "--serial",
      "none",
      "--stats",
      "--host-write",
      "0s:sps_samples=" + std::to_string(rate_code),
      "--set",
      std::string("kernel.fast_forward=") + (fast_forward ? "on" : "off")};
  std::vector<std::string> all = args;
  all.insert(all.end(), inputs.begin(), inputs.end());
  const pid_t child = fork();
  if (child == 0) {
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : all) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  std::ifstream in(err_path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(err_path.c_str());
  const std::string summary = text.str();
  Outcome outcome;
  outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  outcome.virtual_seconds = summary_value(summary, "virtual time: ");
  outcome.wall_seconds = summary_value(summary, "wall time:    ");
  outcome.speed_factor = summary_value(summary, "speed:        ");
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  outcome.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  outcome.peak_rss_mib = usage.ru_maxrss / 1024.0;
  outcome.wire_busy_percent = summary_value(summary, "wire busy ");
  outcome.latency_p99_ms = summary_value(summary, "p99 ");
  return outcome;
}

void measure(benchmark::State& state, const std::vector<std::string>& inputs,
             const std::string& label) {
  const int rate_code = static_cast<int>(state.range(0));
  const bool fast_forward = state.range(1) != 0;
  // The fastest of the runs: on a shared host the others measure the host's other work as well.
  // The data-path figures are the same in every run (the same options give the same run).
  Outcome best;
  for (auto _ : state) {
    const Outcome run = run_node(rate_code, fast_forward, inputs);
    if (!run.ok || run.wall_seconds <= 0 || run.speed_factor <= 0) {
      state.SkipWithError("tavrel-sim did not end normally");
      return;
    }
    state.SetIterationTime(run.wall_seconds);
    if (run.speed_factor > best.speed_factor) {
      best = run;
    }
  }
  state.counters["speed_factor"] = best.speed_factor;
  state.counters["cpu_s_per_virtual_h"] = best.cpu_seconds * 3600.0 / best.virtual_seconds;
  state.counters["peak_rss_MiB"] = best.peak_rss_mib;
  state.counters["wire_busy_pct"] = best.wire_busy_percent;
  state.counters["latency_p99_ms"] = best.latency_p99_ms;
  state.SetLabel(std::string("rate code ") + std::to_string(rate_code) +
                 (fast_forward ? ", fast-forward" : ", no fast-forward") + label);
}

void BM_WholeNode(benchmark::State& state) {
  measure(state, {}, "");
}

void BM_UntrainedInputs(benchmark::State& state) {
  measure(state, kUntrainedInputs, ", noise and a humidity NACK window");
}

BENCHMARK(BM_WholeNode)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {1, 0}})
    ->UseManualTime()
    ->Iterations(kRunsEach)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_UntrainedInputs)
    ->ArgsProduct({{3, 7}, {1}})
    ->UseManualTime()
    ->Iterations(kRunsEach)
    ->Unit(benchmark::kMillisecond);

} // namespace
