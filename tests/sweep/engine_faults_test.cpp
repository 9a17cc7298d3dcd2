// The local engine against run servers that misbehave and results directories that others share:
// a server that names a process that is not its worker, one that stops answering, names planted
// where the engine makes its files, and what an engine killed with SIGKILL left behind. Each
// test runs the real tavrel-sweep; a fake server is a shell script given as --sim.
#include "sweep/sweep_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Far more than any of these campaigns takes: only a hang reaches it.
constexpr auto kHangBound = std::chrono::seconds(60);

const std::string kCampaign = "scenario: {run: {duration: 1s}}\naxes: {seed: 1..2}\n";

// Runs tavrel-sweep with `args`; `act`, when given, is called with its pid first. An engine still
// running after kHangBound is killed and the test fails.
Ran run_bounded(const std::vector<std::string>& args, const std::function<void(int)>& act = {}) {
  return run_sweep(args, [&](int pid) {
    if (act) {
      act(pid);
    }
    const auto until = std::chrono::steady_clock::now() + kHangBound;
    while (std::chrono::steady_clock::now() < until) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << "tavrel-sweep still running after " << kHangBound.count() << " s";
  });
}

// A process of the test's own, leading a process group of its own, as a worker would.
class Bystander {
public:
  Bystander() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~Bystander() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  int pid() const { return pid_; }

private:
  int pid_ = -1;
};

class EngineFaults : public ::testing::Test {
protected:
  void SetUp() override {
    campaign_ = dir_.path("c.yaml");
    write_text(campaign_, kCampaign);
  }
  // A fake run server: a shell script of `body`, given as --sim.
  std::string fake_server(const std::string& name, const std::string& body) {
    const std::string path = dir_.path(name);
    write_text(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::vector<std::string> run_args(const std::string& out, const std::string& sim,
                                    std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"run", campaign_, "--out", out, "--sim", sim};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  TempDir dir_;
  std::string campaign_;
};

// The pid a server says it started a run in is signalled only when it is the server's own worker
// (its child, leading its own process group): never the engine's group, every process, init, the
// server itself or a bystander. The engine refuses the server's word and stops (exit 3).
TEST_F(EngineFaults, APidTheServerNamesIsSignalledOnlyWhenItIsItsWorker) {
  Bystander bystander;
  const std::string named[] = {"1",  "0", "-1", "$PPID", "$$", std::to_string(bystander.pid()),
                               "12x"};
  for (const std::string& pid : named) {
    const std::string sim =
        fake_server("sim", "echo \"started " + pid + "\"\nexec cat >/dev/null\n");
    const std::string out = dir_.path("out-" + std::to_string(&pid - named));
    const Ran ran = run_bounded(run_args(out, sim, {"--timeout", "1s", "--jobs", "1"}));
    EXPECT_EQ(ran.exit_status, 3) << pid << ": " << ran.err;
    EXPECT_NE(ran.err.find("as a run's worker, which is not one of its own"), std::string::npos)
        << pid << ": " << ran.err;
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
    EXPECT_TRUE(bystander.alive()) << "after the server named " << pid;
  }
}

// The ids of the campaign's runs, as `tavrel-sweep plan` lists them.
std::vector<std::string> run_ids(const std::string& campaign) {
  const Ran plan = run_sweep({"plan", campaign});
  std::vector<std::string> ids;
  std::size_t at = 0;
  while ((at = plan.out.find("\n  ", at)) != std::string::npos) {
    at += 3;
    ids.push_back(plan.out.substr(at, plan.out.find(' ', at) - at));
  }
  return ids;
}

// A results directory a campaign wrote before, its results removed so that every run runs again.
void prepare_resume(const std::string& out, const std::string& campaign) {
  ASSERT_EQ(run_sweep({"run", campaign, "--out", out, "--sim", TAVREL_SIM_PATH}).exit_status, 0);
  for (const auto& item : fs::directory_iterator(out + "/runs")) {
    fs::remove(item.path());
  }
}

// Symlinks planted at the names the engine used to make its files at (its run's directories
// OUT/runs/.ID.PID, the Slurm commands' OUT/slurm/.command.PID.out|err, PID the engine's) take
// nothing: the files go where the engine makes them, never through a name made beforehand.
TEST_F(EngineFaults, NamesPlantedBeforehandTakeNoneOfTheEnginesFiles) {
  const std::string victim = dir_.path("victim");
  fs::create_directories(victim);
  const std::string out = dir_.path("local");
  prepare_resume(out, campaign_);
  const std::vector<std::string> ids = run_ids(campaign_);
  ASSERT_EQ(ids.size(), 2u);
  const Ran local = run_program(
      TAVREL_SWEEP_PATH, {"run", campaign_, "--out", out, "--sim", TAVREL_SIM_PATH}, {}, {},
      [&](int pid) {
        for (const std::string& id : ids) {
          fs::create_directory_symlink(victim, out + "/runs/." + id + "." + std::to_string(pid));
        }
      });
  EXPECT_EQ(local.exit_status, 0) << local.err;
  EXPECT_TRUE(fs::is_empty(victim)) << "a run wrote through a planted symlink";
  EXPECT_EQ(json::parse(read_file(out + "/summary.json"))["verdicts"]["passed"], 2);

  // The Slurm engine's commands, here a fake sbatch that takes the job and a squeue that says it
  // is done: the runs are lost, and nothing is written through the planted names.
  const std::string bin = dir_.path("bin");
  fs::create_directories(bin);
  fake_server("bin/sbatch", "echo 4242\n");
  fake_server("bin/squeue", "exit 0\n");
  const std::string slurm_out = dir_.path("slurm");
  prepare_resume(slurm_out, campaign_);
  fs::create_directories(slurm_out + "/slurm");
  const Ran slurm = run_program(
      TAVREL_SWEEP_PATH,
      {"run", campaign_, "--out", slurm_out, "--sim", TAVREL_SIM_PATH, "--engine", "slurm"}, {},
      {"PATH=" + bin + ":/usr/bin:/bin"}, [&](int pid) {
        for (const std::string stream : {"out", "err"}) {
          fs::create_symlink(victim + "/" + stream,
                             slurm_out + "/slurm/.command." + std::to_string(pid) + "." + stream);
        }
      });
  EXPECT_EQ(slurm.exit_status, 1) << slurm.err;
  EXPECT_TRUE(fs::is_empty(victim)) << "a Slurm command wrote through a planted symlink";
}

// The process whose parent is `parent` (the engine's run server), or 0.
int child_of(int parent) {
  for (int tries = 0; tries < 500; ++tries) {
    for (const auto& [pid, process] : processes()) {
      if (process.parent == parent) {
        return pid;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

struct Unanswered {
  const char* what;
  std::string server; // the fake server's script, or empty for the real one, stopped
  std::vector<std::string> options;
  int signal; // sent to the engine once it waits, or 0
  int exit_status;
  const char* said;
};

// A server that does not answer (one that never replies, one that answers once and never again,
// a real one stopped) keeps no wait of the engine for ever: SIGINT and SIGTERM stop it, a run's
// time limit kills the run, and a server that then says nothing within a few seconds is killed
// with its workers (exit 3, or 1 for a campaign a signal stopped).
TEST_F(EngineFaults, EveryWaitOnTheServerWatchesSignalsAndDeadlines) {
  const std::string worker_pid = dir_.path("worker.pid");
  const std::string never = "exec sleep 120\n";
  // Its first run in a worker of its own (a child leading its own group), then nothing more.
  // (It answers once the worker leads its group: the worker says so itself.)
  const std::string once = "setsid sh -c 'echo $$ >" + worker_pid +
                           "; echo \"started $$\"; exec sleep 120' &\nexec sleep 120\n";
  write_text(dir_.path("slow.yaml"),
             "scenario: {run: {duration: 20s, speed: realtime}}\naxes: {seed: 1..2}\n");
  const Unanswered cases[] = {
      {"never answers, a time limit", never, {"--timeout", "1s"}, 0, 3, "did not answer a request"},
      {"never answers, SIGTERM", never, {}, SIGTERM, 1, "stopped;"},
      {"never answers, SIGINT", never, {}, SIGINT, 1, "stopped;"},
      {"answers once, a time limit",
       once,
       {"--timeout", "1s", "--jobs", "2"},
       0,
       3,
       "did not answer a request"},
      {"stopped, SIGINT", "", {"--jobs", "2"}, SIGINT, 1, "stopped;"},
  };
  for (const Unanswered& test : cases) {
    fs::remove(worker_pid);
    const std::string out = dir_.path("out-" + std::to_string(&test - cases));
    const std::string sim = test.server.empty() ? TAVREL_SIM_PATH : fake_server("sim", test.server);
    std::vector<std::string> args = run_args(out, sim, test.options);
    if (test.server.empty()) {
      args[1] = dir_.path("slow.yaml");
    }
    const Ran ran = run_bounded(args, [&](int pid) {
      if (test.server.empty()) {
        const int server = child_of(pid);
        ASSERT_NE(server, 0);
        ASSERT_NE(child_of(server), 0); // a run is going
        ::kill(server, SIGSTOP);
      }
      if (test.signal != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(pid, test.signal);
      }
    });
    EXPECT_EQ(ran.exit_status, test.exit_status) << test.what << ": " << ran.err;
    EXPECT_NE(ran.err.find(test.said), std::string::npos) << test.what << ": " << ran.err;
    if (fs::exists(worker_pid)) {
      const int worker = std::stoi(read_file(worker_pid));
      // Killed at its time limit; reaped by init once its server is gone.
      for (int tries = 0; tries < 500 && ::kill(worker, 0) == 0; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_NE(::kill(worker, 0), 0) << test.what << ": the run over its time limit still runs";
    }
  }
}

// A Slurm client that hangs (squeue against a controller gone silent) does not hold off Ctrl-C:
// the engine kills it, cancels the job and says how to resume.
TEST_F(EngineFaults, AHungSlurmCommandGivesWayToASignal) {
  const std::string bin = dir_.path("bin");
  fs::create_directories(bin);
  const std::string cancelled = dir_.path("cancelled");
  fake_server("bin/sbatch", "echo 4242\n");
  const std::string asked = dir_.path("asked");
  fake_server("bin/squeue", "touch " + asked + "\nexec sleep 120\n");
  fake_server("bin/scancel", "echo \"$@\" >" + cancelled + "\n");
  const std::string out = dir_.path("slurm");
  const Ran ran = run_program(
      TAVREL_SWEEP_PATH,
      {"run", campaign_, "--out", out, "--sim", TAVREL_SIM_PATH, "--engine", "slurm"},
      [&](int pid) {
        // Once squeue hangs, Ctrl-C.
        const auto until = std::chrono::steady_clock::now() + kHangBound;
        while (!fs::exists(asked) && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid, SIGINT);
        siginfo_t info{};
        while (std::chrono::steady_clock::now() < until &&
               !(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == pid)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (info.si_pid != pid) {
          ::kill(pid, SIGKILL);
          ADD_FAILURE() << "tavrel-sweep still waits on a hung squeue after a SIGINT";
        }
      },
      {"PATH=" + bin + ":/usr/bin:/bin"});
  EXPECT_NE(ran.err.find("cancelled job 4242"), std::string::npos)
      << ran.exit_status << ": " << ran.err;
  EXPECT_EQ(read_file(cancelled), "4242\n");
}

// An engine killed outright (SIGKILL) leaves its work directory; the next collect (or run) removes
// it, and leaves alone the directory of an engine that still lives (its lock held).
TEST_F(EngineFaults, AKilledEnginesWorkIsRemovedAndALiveOnesKept) {
  write_text(dir_.path("slow.yaml"),
             "scenario: {run: {duration: 20s, speed: realtime}}\naxes: {seed: 1..2}\n");
  const std::string out = dir_.path("out");
  const auto works = [&] {
    std::vector<std::string> found;
    for (const auto& item : fs::directory_iterator(out + "/runs")) {
      if (item.path().filename().string().starts_with(".work.")) {
        found.push_back(item.path().filename().string());
      }
    }
    return found;
  };
  const Ran killed = run_bounded(
      {"run", dir_.path("slow.yaml"), "--out", out, "--sim", TAVREL_SIM_PATH}, [&](int pid) {
        const int server = child_of(pid);
        ASSERT_NE(server, 0);
        ASSERT_NE(child_of(server), 0); // a run is going, in the engine's directory
        ::kill(pid, SIGKILL);
      });
  ASSERT_EQ(killed.exit_status, 128 + SIGKILL);
  ASSERT_EQ(works().size(), 1u) << "the killed engine's directory is there to be removed";

  // A live engine's directory: its lock held, as an engine holds it while it runs.
  const std::string live = out + "/runs/.work.live01";
  fs::create_directories(live + "/0000-x.abcdef");
  const int lock = ::open((live + "/engine.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // One that lost its engine before it took its lock: no lock file at all.
  fs::create_directories(out + "/runs/.work.nolock");

  const Ran collected = run_sweep({"collect", out});
  EXPECT_NE(collected.exit_status, 3) << collected.err;
  EXPECT_EQ(works(), std::vector<std::string>({".work.live01"}));
  EXPECT_TRUE(fs::exists(live + "/0000-x.abcdef"));
  ::close(lock);
}

} // namespace
} // namespace tavrel::testing
