// The results directory as the engine uses it: one campaign at a time under its lock, a result
// kept only for everything its run depended on (the scenario, its input files, a timeout's wall-
// time limit), anything read back from DIR taken only when it is a regular file of the expected
// shape, and inputs that tavrel-sim would refuse refused before anything is made.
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

// Four short runs that pass.
const std::string kPassing = "scenario:\n"
                             "  run: {duration: 1s}\n"
                             "  expect:\n"
                             "    - {figure: ledger_balanced, equals: 1}\n"
                             "axes:\n"
                             "  seed: 1..4\n";

class ResultsDir : public ::testing::Test {
public:
  Ran run(const std::string& campaign, const std::string& out, std::vector<std::string> more = {},
          const std::function<void(int)>& while_running = {}) {
    std::vector<std::string> args = {"run", campaign, "--out", out, "--sim", TAVREL_SIM_PATH};
    args.insert(args.end(), more.begin(), more.end());
    return run_sweep(args, while_running);
  }
  std::string campaign(const std::string& name, const std::string& text) {
    const std::string path = dir_.path(name);
    write_text(path, text);
    return path;
  }
  // The results' write times by run id: a result rewritten is a run run again.
  std::map<std::string, fs::file_time_type> written(const std::string& out) {
    std::map<std::string, fs::file_time_type> times;
    for (const auto& item : fs::directory_iterator(out + "/runs")) {
      if (item.path().extension() == ".json") {
        times[item.path().stem().string()] = fs::last_write_time(item.path());
      }
    }
    return times;
  }
  TempDir dir_;
};

// Kills `pid` if it has not ended after a generous while: only a hang, the defect itself, trips
// it (and the test then fails on the exit status, 128 + 9).
void kill_if_hung(int pid) {
  for (int tenth = 0; tenth < 600; ++tenth) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || stat[close + 2] == 'Z') {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
}

struct Refused {
  const char* what;
  std::function<std::vector<std::string>(ResultsDir&, const std::string& out)> setup;
  const char* error; // in the one line on stderr
};

// Whatever tavrel-sim would refuse is refused before anything is made: exit status 2, one line
// naming it, and no results directory.
TEST_F(ResultsDir, RefusesWhatTavrelSimWouldRefuseBeforeAnythingIsMade) {
  const std::string scenario = "run: {duration: 1s}\n";
  const auto directory = [this, scenario](const std::string& name,
                                          const std::function<void(const std::string&)>& odd) {
    const std::string path = dir_.path(name);
    fs::create_directories(path);
    write_text(path + "/a.yaml", scenario);
    odd(path);
    return path;
  };
  const Refused cases[] = {
      {"a product past 2^64",
       [](ResultsDir& t, const std::string&) {
         return std::vector<std::string>{t.campaign(
             "wide.yaml", "scenario: {run: {duration: 1s}}\n"
                          "axes: {seed: 0..9223372036854775807, rate_code: [1, 2]}\nsample: 10\n")};
       },
       "wide.yaml:2:8: the axes make more than 18446744073709551615 runs"},
      {"a product past 2^64, not a power of two",
       [](ResultsDir& t, const std::string&) {
         return std::vector<std::string>{
             t.campaign("wider.yaml", "scenario: {run: {duration: 1s}}\n"
                                      "axes: {seed: 0..9223372036854775807, rate_code: [1, 2, 3]}\n"
                                      "sample: 10\n")};
       },
       "wider.yaml:2:8: the axes make more than 18446744073709551615 runs"},
      {"a scenario over 1 MiB",
       [this](ResultsDir& t, const std::string&) {
         write_text(dir_.path("huge.yaml"),
                    "run: {duration: 1s}\n#" + std::string(std::size_t{1} << 20, 'x') + "\n");
         return std::vector<std::string>{t.campaign("c-huge.yaml", "scenario: huge.yaml\n")};
       },
       "c-huge.yaml:1:11: the scenario '"},
      {"a dangling link in a directory campaign",
       [directory](ResultsDir&, const std::string&) {
         return std::vector<std::string>{directory("dangling", [](const std::string& path) {
           fs::create_symlink("nowhere.yaml", path + "/b.yaml");
         })};
       },
       "dangling/b.yaml"},
      {"a link to itself",
       [directory](ResultsDir&, const std::string&) {
         return std::vector<std::string>{directory("loop", [](const std::string& path) {
           fs::create_symlink("b.yaml", path + "/b.yaml");
         })};
       },
       "loop/b.yaml"},
      {"a FIFO",
       [directory](ResultsDir&, const std::string&) {
         return std::vector<std::string>{directory(
             "fifo", [](const std::string& path) { ::mkfifo((path + "/b.yaml").c_str(), 0600); })};
       },
       "fifo/b.yaml': not a regular file"},
      {"a link to a device",
       [directory](ResultsDir&, const std::string&) {
         return std::vector<std::string>{directory("device", [](const std::string& path) {
           fs::create_symlink("/dev/null", path + "/b.yaml");
         })};
       },
       "device/b.yaml"},
      {"a file name that is not UTF-8",
       [directory](ResultsDir&, const std::string&) {
         return std::vector<std::string>{directory("latin1", [](const std::string& path) {
           write_text(path + "/b\xE9.yaml", "run: {duration: 1s}\n");
         })};
       },
       "has a name that is not UTF-8"},
  };
  for (const Refused& bad : cases) {
    const std::string out = dir_.path("never");
    const std::vector<std::string> args = bad.setup(*this, out);
    for (const char* command : {"plan", "run"}) {
      const Ran ran =
          std::string(command) == "plan" ? run_sweep({"plan", args[0]}) : run(args[0], out);
      EXPECT_EQ(ran.exit_status, 2) << bad.what << ": " << command << "\n" << ran.err;
      EXPECT_NE(ran.err.find(bad.error), std::string::npos) << bad.what << "\n" << ran.err;
      EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
      EXPECT_FALSE(fs::exists(out)) << bad.what << ": " << command;
    }
  }
}

// A directory that holds a plan.json that is not a campaign's plan is someone else's: refused,
// and left as it was.
TEST_F(ResultsDir, UsesADirectoryOnlyWhenItIsACampaigns) {
  const std::string file = campaign("c.yaml", kPassing);
  const char* not_plans[] = {"{\"mine\": true}\n", "not json\n", "[1, 2]\n",
                             "{\"format\": \"tavrel-sweep-plan/1\", \"runs\": 5}\n"};
  for (const char* text : not_plans) {
    const std::string out = dir_.path("theirs");
    fs::create_directories(out);
    write_text(out + "/plan.json", text);
    const Ran ran = run(file, out);
    EXPECT_EQ(ran.exit_status, 2) << text << ran.err;
    EXPECT_NE(ran.err.find("is not a campaign's results directory"), std::string::npos) << ran.err;
    EXPECT_EQ(read_file(out + "/plan.json"), text);
    EXPECT_EQ(fs::directory_iterator(out)->path().filename(), "plan.json");
    fs::remove_all(out);
  }
}

// One campaign at a time: a DIR whose lock another campaign holds is refused; the same campaign
// (its shards) may share it; a holder that died holds nothing.
TEST_F(ResultsDir, OneCampaignAtATimeUnderTheLock) {
  const std::string first = campaign("first.yaml", kPassing);
  // The same axes, another inline scenario: the same run ids, other runs.
  const std::string second =
      campaign("second.yaml", std::string(kPassing).replace(kPassing.find("1s"), 2, "2s"));
  const std::string out = dir_.path("out");
  ASSERT_EQ(run(first, out).exit_status, 0);
  // Held as the first campaign's tavrel-sweep holds it while it runs.
  const int held = ::open((out + "/campaign.lock").c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_SH), 0);
  const auto before = written(out);
  const Ran refused = run(second, out);
  EXPECT_EQ(refused.exit_status, 2) << refused.err;
  EXPECT_NE(refused.err.find("is in use by another campaign"), std::string::npos) << refused.err;
  EXPECT_EQ(written(out), before);
  EXPECT_EQ(run(first, out, {"--shard", "1/2"}).exit_status, 0) << "its own shard";
  ::close(held);

  // A holder killed holds nothing.
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open((out + "/campaign.lock").c_str(), O_RDWR);
    ::flock(fd, LOCK_EX);
    ::pause();
    ::_exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  const Ran after = run(second, out);
  EXPECT_EQ(after.exit_status, 0) << after.err;
  // Its own scenario text, not the first campaign's, judged every run.
  for (const auto& [id, result] : comparable_results(out)) {
    EXPECT_EQ(result["virtual_s"], 2.0) << id;
  }
}

struct Rerun {
  const char* what;
  std::vector<std::string> first, again; // extra options of the first run and of the resume
  std::function<void(const std::string& dir)> change; // between them
  bool reruns;
};

// A result is kept only for everything its run depended on.
TEST_F(ResultsDir, AResumeRerunsWhatChangedUnderneathAResult) {
  // Paced at real time: one virtual second cannot end within 200 ms of wall time.
  const std::string slow = "scenario: {run: {duration: 1s, speed: realtime}}\naxes: {seed: 1..2}\n";
  const std::string reading = "scenario:\n"
                              "  run: {duration: 1s}\n"
                              "  inputs: {adc1.code: \"csv:DIR/codes.csv\"}\n"
                              "axes: {seed: 1..2}\n";
  const Rerun cases[] = {
      {"a timeout, the same limit", {"--timeout", "200ms"}, {"--timeout", "200ms"}, {}, false},
      {"a timeout, a larger limit", {"--timeout", "200ms"}, {"--timeout", "300ms"}, {}, true},
      {"a csv: input unchanged", {}, {}, {}, false},
      {"a csv: input's bytes changed",
       {},
       {},
       [](const std::string& dir) { write_text(dir + "/codes.csv", "0,200\n"); },
       true},
  };
  for (const Rerun& test : cases) {
    TempDir dir;
    const bool timed = test.first.size() > 0;
    std::string text = timed ? slow : reading;
    if (!timed) {
      text.replace(text.find("DIR"), 3, dir.root());
      write_text(dir.path("codes.csv"), "0,100\n");
    }
    write_text(dir.path("c.yaml"), text);
    const std::string out = dir.path("out");
    const Ran first = run(dir.path("c.yaml"), out, test.first);
    ASSERT_LE(first.exit_status, 1) << test.what << first.err;
    const auto before = written(out);
    ASSERT_EQ(before.size(), 2u) << test.what;
    if (test.change) {
      test.change(dir.root());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Ran again = run(dir.path("c.yaml"), out, test.again);
    ASSERT_LE(again.exit_status, 1) << test.what << again.err;
    const auto after = written(out);
    for (const auto& [id, time] : before) {
      EXPECT_EQ(after.at(id) != time, test.reruns) << test.what << ": " << id;
    }
  }
}

// What the engine reads back from DIR counts only when it is a regular file of the shape it
// writes: else the run is missing (shown lost, run again by a resume) or the plan is refused.
TEST_F(ResultsDir, ReadsBackOnlyRegularFilesOfTheExpectedShape) {
  const std::string file = campaign("c.yaml", kPassing);
  struct Damage {
    const char* what;
    std::function<void(const std::string& path)> make; // at DIR/runs/ID.json of the first run
  };
  const auto text_of = [](const char* key, const char* value) {
    return [key, value](const std::string& path) {
      json result = json::parse(read_file(path));
      result[key] = json::parse(value);
      write_text(path, result.dump());
    };
  };
  const Damage damages[] = {
      {"failures a number", text_of("failures", "5")},
      {"failures not strings", text_of("failures", "[1]")},
      {"a report not an object", text_of("report", "[]")},
      {"a run page not a string", text_of("run_page", "3")},
      {"a format not a string", text_of("format", "{}")},
      {"a FIFO",
       [](const std::string& path) {
         fs::remove(path);
         ::mkfifo(path.c_str(), 0600);
       }},
      {"a link to a result",
       [](const std::string& path) {
         fs::rename(path, path + ".kept");
         fs::create_symlink(path + ".kept", path);
       }},
  };
  for (const Damage& damage : damages) {
    const std::string out = dir_.path("out");
    fs::remove_all(out);
    ASSERT_EQ(run(file, out).exit_status, 0);
    const std::string first = comparable_results(out).begin()->first;
    damage.make(out + "/runs/" + first + ".json");
    for (const char* command : {"show", "collect"}) {
      const Ran ran = run_sweep({command, out}, kill_if_hung);
      EXPECT_EQ(ran.exit_status, 1) << damage.what << ": " << command << "\n" << ran.err;
      EXPECT_NE(ran.out.find("  lost            1\n"), std::string::npos) << damage.what << ran.out;
    }
    const Ran resumed = run(file, out, {}, kill_if_hung);
    EXPECT_EQ(resumed.exit_status, 0) << damage.what << "\n" << resumed.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out + "/runs/" + first + ".json")))
        << damage.what;
  }

  // A plan of the wrong shape, or no regular file, is a clear error; so is a FIFO scenario none.
  const std::string out = dir_.path("plans");
  ASSERT_EQ(run(file, out).exit_status, 0);
  const std::string plan = read_file(out + "/plan.json");
  json broken = json::parse(plan);
  broken["runs"][0]["params"] = 5;
  write_text(out + "/plan.json", broken.dump());
  for (const char* command : {"show", "collect"}) {
    const Ran ran = run_sweep({command, out}, kill_if_hung);
    EXPECT_EQ(ran.exit_status, 2) << command << ran.err;
    EXPECT_NE(ran.err.find("plan.json: run 0: its params are not an object of strings"),
              std::string::npos)
        << ran.err;
  }
  fs::remove(out + "/plan.json");
  ::mkfifo((out + "/plan.json").c_str(), 0600);
  const Ran fifo_plan = run_sweep({"show", out}, kill_if_hung);
  EXPECT_EQ(fifo_plan.exit_status, 2) << fifo_plan.err;
  EXPECT_NE(fifo_plan.err.find("not a regular file"), std::string::npos) << fifo_plan.err;
  fs::remove(out + "/plan.json");
  write_text(out + "/plan.json", plan);
  const std::string first = comparable_results(out).begin()->first;
  fs::remove(out + "/runs/" + first + ".json");
  fs::remove(out + "/scenarios/" + first + ".yaml");
  ::mkfifo((out + "/scenarios/" + first + ".yaml").c_str(), 0600);
  const Ran fifo_scenario = run(file, out, {}, kill_if_hung);
  EXPECT_EQ(fifo_scenario.exit_status, 0) << fifo_scenario.err;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out + "/scenarios/" + first + ".yaml")));
}

// A failure line keeps the expectation's own text whole, even where it holds the results
// directory's path: only the paths the engine gave tavrel-sim are made relative.
TEST_F(ResultsDir, KeepsTheUsersTextInFailureLines) {
  campaign("c.yaml", "scenario:\n"
                     "  run: {duration: 1s}\n"
                     "  expect:\n"
                     "    - {serial: \"see a/b and a/c\", by: 500ms}\n");
  // --out a, relative, as a person gives it.
  const Ran ran = run_program("/bin/sh", {"-c", "cd '" + dir_.root() + "' && exec '" +
                                                    TAVREL_SWEEP_PATH + "' run c.yaml --out a " +
                                                    "--sim '" + TAVREL_SIM_PATH + "'"});
  ASSERT_EQ(ran.exit_status, 1) << ran.err;
  const auto results = comparable_results(dir_.path("a"));
  ASSERT_EQ(results.size(), 1u);
  const auto& [id, result] = *results.begin();
  ASSERT_EQ(result["failures"].size(), 1u) << result.dump();
  const std::string line = result["failures"][0].get<std::string>();
  EXPECT_EQ(line.rfind("scenarios/" + id + ".yaml:", 0), 0u) << line;
  EXPECT_NE(line.find("'see a/b and a/c'"), std::string::npos) << line;
}

// A result kept without the page it should have (the page's run could not write it) gets its
// page from a resume, as does every result when a resume asks for all pages.
TEST_F(ResultsDir, AResumeMakesTheMissingRunPages) {
  const std::string file = campaign("c.yaml", "scenario:\n"
                                              "  run: {duration: 2s}\n"
                                              "  expect:\n"
                                              "    - {reports: 1s..2s, at_least: 10}\n"
                                              "axes:\n"
                                              "  rate_code: [0, 7]\n");
  const std::string out = dir_.path("out");
  ASSERT_EQ(run(file, out).exit_status, 1);
  std::string failed, passed;
  for (const auto& [id, result] : comparable_results(out)) {
    (result["verdict"] == "passed" ? passed : failed) = id;
  }
  ASSERT_FALSE(failed.empty());
  ASSERT_FALSE(passed.empty());
  // As a full disk leaves it: the result without its page.
  const std::string result_path = out + "/runs/" + failed + ".json";
  json result = json::parse(read_file(result_path));
  result["run_page"] = nullptr;
  write_text(result_path, result.dump());
  fs::remove(out + "/runs/" + failed + ".html");
  ASSERT_EQ(run(file, out).exit_status, 1);
  EXPECT_TRUE(fs::is_regular_file(out + "/runs/" + failed + ".html"));
  EXPECT_EQ(json::parse(read_file(result_path))["run_page"], "runs/" + failed + ".html");
  EXPECT_FALSE(fs::exists(out + "/runs/" + passed + ".html"));

  ASSERT_EQ(run(file, out, {"--run-pages", "all"}).exit_status, 1);
  EXPECT_TRUE(fs::is_regular_file(out + "/runs/" + passed + ".html"));
  EXPECT_EQ(json::parse(read_file(out + "/runs/" + passed + ".json"))["run_page"],
            "runs/" + passed + ".html");
}

} // namespace
} // namespace tavrel::testing
