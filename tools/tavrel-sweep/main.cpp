// tavrel-sweep: campaigns of tavrel-sim runs, on this machine or a Slurm cluster.
//
//   tavrel-sweep plan FILE                    how many runs, and the first few
//   tavrel-sweep run FILE --out DIR [...]     execute, judge, write DIR, print the table
//   tavrel-sweep collect DIR                  merge what an engine wrote into DIR's summary
//   tavrel-sweep show DIR                     the verdict (reads DIR only)
//   tavrel-sweep hunt FILE --out DIR [...]    search fault schedules, shrink what fails
//
// Exit status: 0 every run passed; 1 a run failed, timed out or was lost; 2 a bad campaign file
// or command line (before anything runs); 3 the engine could not run it (a simulator that cannot
// be started, a result that cannot be written, Slurm unreachable or refusing the submission).
#include "board/integer.h"
#include "board/quote.h"
#include "io/atomic_file.h"
#include "node/node.h"
#include "node/run_report.h"
#include "scenario/scenario.h"
#include "tools/tavrel-sweep/campaign.h"
#include "tools/tavrel-sweep/context.h"
#include "tools/tavrel-sweep/hunt_command.h"
#include "tools/tavrel-sweep/local_engine.h"
#include "tools/tavrel-sweep/report_page.h"
#include "tools/tavrel-sweep/results.h"
#include "tools/tavrel-sweep/slurm_engine.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>

namespace {

using namespace tavrel;
using namespace tavrel::sweep;
namespace fs = std::filesystem;

// Turns a campaign file into a checked plan, has an engine execute it and reports the verdict as
// the exit status. Planning goes through prepare(), which builds and validates every scenario in
// memory before anything is written; command_run then writes plan.json and the scenario files,
// picks the runs that still need a result and hands them to the local or the Slurm engine. Engines
// and reporting meet only in the results directory: the summary is worked out from the plan and
// what lies under DIR, which is why collect and show need nothing but DIR. Failures travel up as a
// false or empty return with a text in an error string, and the commands turn them into one of
// these statuses through fail().
constexpr int kExitPassed = 0;
constexpr int kExitNotPassed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitEngine = 3;

// Runs `plan` lists before "...".
constexpr std::size_t kPlanShown = 10;

// Returns the status it is given so that a caller can report and leave in one statement. The
// message goes to stderr, which keeps stdout for tables and plan listings.
int fail(int status, const std::string& message) {
  std::cerr << "tavrel-sweep: error: " << message << '\n';
  return status;
}

// A campaign read and planned. No run's scenario is made here: each is made when it is needed
// (printed, checked before it runs, written for its run), so a plan of a million runs costs
// what its list of runs costs.
struct Prepared {
  Campaign campaign;
  Plan plan;
};

// `sample`, when given, draws that many runs whatever the file says (a quick look at a campaign).
std::optional<Prepared> prepare(const std::string& file, std::optional<std::uint64_t> sample,
                                std::string* error) {
  if (!valid_utf8(file)) {
    *error = "the campaign's path is not UTF-8: " + quote_excerpt(file);
    return std::nullopt;
  }
  const CampaignContext context = campaign_context();
  auto campaign = load_campaign(file, context, error);
  if (!campaign) {
    return std::nullopt;
  }
  if (sample) {
    const std::uint64_t product = product_of(campaign->axes).value_or(0);
    if (*sample > product || *sample > kMaxRuns) {
      *error = "--sample: " + std::to_string(*sample) + " is more than the campaign's " +
               std::to_string(product) + " runs";
      return std::nullopt;
    }
    campaign->sample = sample;
  }
  Prepared prepared{std::move(*campaign), {}};
  prepared.plan = make_plan(prepared.campaign);
  return prepared;
}

// Run `run`'s whole scenario, read exactly as `tavrel-sim --scenario` will read it; nullopt and
// "FILE:LINE:COLUMN: with PARAMS: ..." when it is not a scenario.
std::optional<std::string> checked_scenario(const std::string& file, const Prepared& prepared,
                                            const PlannedRun& run, std::string* error) {
  static const sim::ScenarioContext scenario_context{&node::settings_registry(), HostWritePolicy{},
                                                     std::nullopt, &node::runtime_changeable,
                                                     node::RunReport::figure_names()};
  std::string problem;
  auto text = materialise(prepared.campaign, run, &problem);
  if (text && !sim::parse_scenario(*text, "run " + run.id, scenario_context, &problem)) {
    text.reset();
  }
  if (!text) {
    const Place& place = prepared.campaign.scenario_place;
    *error = file + ':' + std::to_string(std::max(place.line, 1)) + ':' +
             std::to_string(std::max(place.column, 1)) + ": with " + params_text(run) + ": " +
             problem;
  }
  return text;
}

int command_plan(const std::string& file, std::optional<std::uint64_t> sample) {
  std::string error;
  const auto prepared = prepare(file, sample, &error);
  if (!prepared) {
    return fail(kExitUsage, error);
  }
  const Plan& plan = prepared->plan;
  const std::size_t shown = std::min(plan.runs.size(), kPlanShown);
  // The runs it lists are made and checked; the others when they run.
  for (std::size_t i = 0; i < shown; ++i) {
    if (!checked_scenario(file, *prepared, plan.runs[i], &error)) {
      return fail(kExitUsage, error);
    }
  }
  // Names as the campaign spells them, but nothing a terminal would act on.
  std::cout << terminal_text(file) << ": " << plan.runs.size() << " runs";
  if (plan.runs.size() != plan.product) {
    std::cout << " drawn from " << plan.product;
  }
  std::string axes;
  for (const Axis& axis : prepared->campaign.axes) {
    axes += (axes.empty() ? "" : " x ") + axis.key + " (" + std::to_string(axis.size()) + ")";
  }
  std::cout << (axes.empty() ? "" : ": " + terminal_text(axes)) << '\n';
  for (std::size_t i = 0; i < shown; ++i) {
    std::cout << "  " << plan.runs[i].id << "  " << terminal_text(params_text(plan.runs[i]))
              << '\n';
  }
  if (plan.runs.size() > kPlanShown) {
    std::cout << "  ...\n";
  }
  return kExitPassed;
}

// The largest plan.json read back (a million runs of a few parameters is a few hundred MB).
constexpr std::size_t kLargestPlan = std::size_t{1} << 30;

// DIR/plan.json as the engine wrote it; nullopt with *error naming what is wrong.
std::optional<PlanFile> read_plan(const std::string& dir, std::string* error) {
  std::string why;
  const auto text = read_regular_file(dir + "/plan.json", kLargestPlan, &why);
  if (!text) {
    *error = dir + ": not a campaign's results directory (plan.json: " + why + ")";
    return std::nullopt;
  }
  auto plan = plan_from_text(*text, &why);
  if (!plan) {
    *error = dir + "/plan.json: " + why;
  }
  return plan;
}

int verdict_of(const Summary& summary) {
  return summary.passed() ? kExitPassed : kExitNotPassed;
}

int command_collect(const std::string& dir, bool write) {
  std::string error;
  const auto plan = read_plan(dir, &error);
  if (!plan) {
    return fail(kExitUsage, error);
  }
  if (write) {
    remove_stale_work(dir);
  }
  const Summary summary = summarise(dir, *plan);
  if (write && (!write_summary(dir, *plan, summary, &error) ||
                !write_report_page(dir, *plan, summary, &error))) {
    return fail(kExitEngine, error);
  }
  print_table(std::cout, *plan, summary);
  return verdict_of(summary);
}

// Holds the command line as typed, before checks that need more than a range. Empty strings, a
// zero `jobs` and an unset `sample` mean "not given", and command_run replaces each with its
// default.
struct RunArguments {
  std::string file;
  std::string out;
  std::string engine = "local";
  unsigned jobs = 0;
  std::string shard;
  std::string sim;
  // Stays text because the Slurm path hands it on to the tasks word for word; command_run parses
  // its own copy to seconds.
  std::string timeout;
  std::optional<std::uint64_t> sample;
  std::string run_pages = "failed";
  // Filled in two steps: main binds the user's options to it, and command_run adds the program,
  // campaign, working directory, processors and plan arguments before submission.
  SlurmOptions slurm;
};

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_shard(const std::string& text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) {
    return std::nullopt;
  }
  const std::string_view whole = text;
  const auto index = parse_integer<std::uint64_t>(whole.substr(0, slash), kDecimalDigits);
  const auto count = parse_integer<std::uint64_t>(whole.substr(slash + 1), kDecimalDigits);
  if (!index || !count || *count == 0 || *index >= *count) {
    return std::nullopt;
  }
  return std::make_pair(*index, *count);
}

// The lock a results directory is used under, in DIR: held (flock) by every tavrel-sweep that
// runs into DIR until it exits, so a dead holder releases it.
constexpr const char* kLockName = "campaign.lock";

// DIR is ours when it is new, empty (but for a lock) or holds a campaign's plan: never write into
// someone else's directory.
bool usable_out(const std::string& out, std::string* error) {
  std::error_code code;
  const auto status = fs::symlink_status(out, code);
  if (!fs::exists(status)) {
    return true;
  }
  if (!fs::is_directory(fs::status(out, code))) {
    *error = "--out: " + out + " exists and is not a directory";
    return false;
  }
  bool empty = true;
  bool has_plan = false;
  for (const auto& item : fs::directory_iterator(out, code)) {
    const std::string name = item.path().filename().string();
    has_plan = has_plan || name == "plan.json";
    empty = empty && name == kLockName;
  }
  if (code) {
    *error = "--out: cannot list " + out + ": " + code.message();
    return false;
  }
  if (empty) {
    return true;
  }
  if (!has_plan) {
    *error = "--out: " + out + " is neither empty nor a campaign's results directory";
    return false;
  }
  std::string why;
  if (!read_plan(out, &why)) {
    *error = "--out: " + out + " is not a campaign's results directory (" + why + ")";
    return false;
  }
  return true;
}

// Takes DIR's lock and writes `plan` as DIR's plan, unless DIR is in use by another campaign.
// Every tavrel-sweep of the same campaign may use DIR at once (shards, the Slurm engine's tasks
// and the command that waits for them): each holds the lock shared. The plan is written only by
// one that found no other holder (holding the lock exclusively), and every other one checks
// that it is the plan of its own runs. Returns the lock's descriptor, kept open until exit.
std::optional<int> lock_and_write_plan(const std::string& out, const PlanFile& plan,
                                       std::string* error) {
  const std::string lock_path = out + "/" + kLockName;
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *error = "cannot open the lock " + lock_path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  const std::string in_use = "--out: " + out + " is in use by another campaign (its lock " +
                             lock_path + " is held); use another directory or wait for it to end";
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // No one else uses DIR: whatever plan it holds is of a campaign that ended.
    std::string why;
    if (!usable_out(out, &why)) {
      *error = why;
      ::close(fd);
      return std::nullopt;
    }
    if (!sim::write_file_atomically(out + "/plan.json", plan_to_json(plan).dump(1) + "\n", error)) {
      ::close(fd);
      return std::nullopt;
    }
    // Shared from here on, for the campaign's other processes.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      *error = in_use;
      ::close(fd);
      return std::nullopt;
    }
  } else {
    // Held: exclusively only while a plan is written, so this waits that long at most.
    while (::flock(fd, LOCK_SH) != 0) {
      if (errno != EINTR) {
        *error = "cannot lock " + lock_path + ": " + std::strerror(errno);
        ::close(fd);
        return std::nullopt;
      }
    }
  }
  std::string why;
  const auto found = read_plan(out, &why);
  if (!found || !same_runs(*found, plan)) {
    *error = in_use;
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

// Everything run `run` depends on, hashed: the simulator's build, the base scenario's bytes and
// the parameters (the run's scenario is a function of them), and the bytes of every file it reads
// (`csv:` inputs; a missing one as missing). A file read for several runs is hashed once.
class RunKeys {
public:
  RunKeys(const Campaign& campaign, std::string sim_build)
      : campaign_(campaign), sim_build_(std::move(sim_build)) {}

  std::string key(const PlannedRun& run) {
    const BaseScenario& base = base_of(campaign_, run);
    std::uint64_t hash = fnv1a("tavrel-sweep run key 2\n");
    hash = fnv1a(sim_build_ + "\n", hash);
    hash = fnv1a(std::to_string(base.text.size()) + "\n", hash);
    hash = fnv1a(base.text, hash);
    for (const auto& [key, value] : run.params) {
      hash = fnv1a(std::to_string(key.size()) + ":" + key + "=" + std::to_string(value.size()) +
                       ":" + value + "\n",
                   hash);
    }
    for (const std::string& path : input_files(campaign_, run)) {
      hash = fnv1a("input " + path + " " + file_hash(path) + "\n", hash);
    }
    return hex64(hash);
  }

private:
  const std::string& file_hash(const std::string& path) {
    const auto found = files_.find(path);
    if (found != files_.end()) {
      return found->second;
    }
    std::string error;
    const auto hash = hash_file(path, &error);
    return files_[path] = hash ? hex64(*hash) : "missing";
  }

  const Campaign& campaign_;
  std::string sim_build_;
  std::map<std::string, std::string> files_;
};

// Whether the result of a run lacks the page it should have: a run that did not pass keeps its
// page (every run with --run-pages all), but for a timeout, whose run was killed.
bool page_missing(const std::string& out, const nlohmann::json& result, bool all_pages) {
  const std::string verdict = result["verdict"].get<std::string>();
  if (verdict == "timeout" || (verdict == "passed" && !all_pages)) {
    return false;
  }
  const auto page = result.find("run_page");
  if (page == result.end() || !page->is_string()) {
    return true;
  }
  std::error_code code;
  return !fs::is_regular_file(out + "/" + page->get<std::string>(), code);
}

// A shard of a plan, I/N: the Ith of N blocks.
using Shard = std::pair<std::uint64_t, std::uint64_t>;

// The run command's own options read: its shard and its wall-time limit; the exit status when one
// is wrong.
std::optional<int> read_run_options(const RunArguments& arguments, std::optional<Shard>& shard,
                                    std::optional<double>& timeout_s) {
  if (!arguments.shard.empty()) {
    shard = parse_shard(arguments.shard);
    if (!shard) {
      return fail(kExitUsage,
                  "--shard: expected I/N with 0 <= I < N, not " + quote_excerpt(arguments.shard));
    }
    if (arguments.engine != "local") {
      return fail(kExitUsage, "--shard runs one block here: it takes no --engine but local");
    }
  }
  if (arguments.run_pages != "failed" && arguments.run_pages != "all") {
    return fail(kExitUsage, "--run-pages: expected failed or all");
  }
  if (arguments.engine != "local" && arguments.engine != "slurm") {
    return fail(kExitUsage, "--engine: expected local or slurm");
  }
  if (!arguments.timeout.empty()) {
    std::string why;
    const auto time = parse_duration(arguments.timeout, &why);
    if (!time || *time <= 0) {
      return fail(kExitUsage, "--timeout: expected a wall-time limit (e.g. 5min): " + why);
    }
    timeout_s = to_seconds(*time);
  }
  return std::nullopt;
}

// The simulator (given, or the one installed beside this program) and the hash of its build, and
// the results directory checked; the exit status when either will not do.
std::optional<int> find_simulator(const RunArguments& arguments, std::string& sim,
                                  std::uint64_t& sim_hash) {
  sim = arguments.sim;
  if (sim.empty()) {
    sim = (fs::path(own_path()).parent_path() / "tavrel-sim").string();
  }
  if (::access(sim.c_str(), X_OK) != 0) {
    return fail(arguments.sim.empty() ? kExitEngine : kExitUsage,
                "cannot run the simulator " + sim + (arguments.sim.empty() ? " (give --sim)" : ""));
  }
  std::string error;
  const auto hash = hash_file(sim, &error);
  if (!hash) {
    return fail(kExitEngine, "cannot read the simulator " + sim + ": " + error);
  }
  sim_hash = *hash;
  for (const auto& [what, path] :
       {std::pair<const char*, const std::string&>{"--out", arguments.out}, {"--sim", sim}}) {
    if (!valid_utf8(path)) {
      return fail(kExitUsage,
                  std::string(what) + ": a path that is not UTF-8: " + quote_excerpt(path));
    }
  }
  if (!usable_out(arguments.out, &error)) {
    return fail(kExitUsage, error);
  }
  return std::nullopt;
}

// The plan as the results directory keeps it: every run with its parameters and keys.
PlanFile make_plan(const RunArguments& arguments, const Prepared& prepared, const std::string& sim,
                   std::uint64_t sim_hash, std::optional<double> timeout_s) {
  PlanFile plan;
  plan.campaign = arguments.file;
  plan.sim = sim;
  plan.sim_build = hex64(sim_hash);
  plan.out = arguments.out;
  plan.product = prepared.plan.product;
  plan.run_timeout_s = timeout_s.value_or(prepared.campaign.run_timeout_s);
  RunKeys keys(prepared.campaign, plan.sim_build);
  plan.runs.reserve(prepared.plan.runs.size());
  for (const PlannedRun& run : prepared.plan.runs) {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [key, value] : run.params) {
      params[key] = value;
    }
    std::string key = keys.key(run);
    std::string timeout = timeout_key(key, plan.run_timeout_s);
    plan.runs.push_back({run.index, run.id, std::move(key), std::move(params), std::move(timeout)});
  }
  return plan;
}

// Makes the results directory, takes its lock (held to the end of this process) with the plan
// written, and removes what an engine killed outright left behind; the exit status when it
// cannot.
std::optional<int> open_out(const std::string& out, const PlanFile& plan) {
  std::error_code made;
  fs::create_directories(out, made);
  if (made) {
    return fail(kExitEngine, "cannot make " + out + ": " + made.message());
  }
  std::string error;
  const auto lock = lock_and_write_plan(out, plan, &error);
  if (!lock) {
    return fail(kExitUsage, error);
  }
  for (const char* sub : {"/scenarios", "/runs"}) {
    fs::create_directories(out + sub, made);
    if (made) {
      return fail(kExitEngine, "cannot make " + out + sub + ": " + made.message());
    }
  }
  // What an engine killed outright left behind; its runs are lost and run again below.
  remove_stale_work(out);
  return std::nullopt;
}

// What is missing among the runs [begin, end): a run without a result of its key, or whose
// result lacks its page (a page run that could not write it): such a run runs again, and makes
// its page.
std::vector<const PlanEntry*> missing_runs(const RunArguments& arguments, const PlanFile& plan,
                                           std::uint64_t begin, std::uint64_t end) {
  const bool all_pages = arguments.run_pages == "all";
  std::vector<const PlanEntry*> todo;
  for (std::uint64_t i = begin; i < end; ++i) {
    const auto result = read_result(arguments.out, plan.runs[i]);
    if (!result || page_missing(arguments.out, *result, all_pages)) {
      todo.push_back(&plan.runs[i]);
    }
  }
  return todo;
}

// Each run to run has its scenario made, checked and written, one at a time; the exit status when
// one cannot be.
std::optional<int> write_scenarios(const RunArguments& arguments, const Prepared& prepared,
                                   const std::vector<const PlanEntry*>& todo) {
  std::string error;
  for (const PlanEntry* entry : todo) {
    const auto text =
        checked_scenario(arguments.file, prepared, prepared.plan.runs[entry->index], &error);
    if (!text) {
      return fail(kExitUsage, error);
    }
    const std::string path = arguments.out + "/scenarios/" + entry->id + ".yaml";
    std::string existing_error;
    const auto existing = read_regular_file(path, kLargestScenario, &existing_error);
    if (!existing || *existing != *text) {
      if (!sim::write_file_atomically(path, *text, &error)) {
        return fail(kExitEngine, error);
      }
    }
  }
  return std::nullopt;
}

// The blocks of a plan cut into `blocks` that hold a run of `todo` (in the plan's order).
std::vector<std::uint64_t> blocks_holding(const PlanFile& plan, std::uint64_t blocks,
                                          const std::vector<const PlanEntry*>& todo) {
  std::vector<std::uint64_t> missing_blocks;
  std::size_t at = 0;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint64_t block_end = block_begin(plan.runs.size(), blocks, b + 1);
    bool missing = false;
    for (; at < todo.size() && todo[at]->index < block_end; ++at) {
      missing = true;
    }
    if (missing) {
      missing_blocks.push_back(b);
    }
  }
  return missing_blocks;
}

// The missing runs as a Slurm job array; the exit status when the command ends here (an error, a
// job left to run detached), nullopt when the campaign is to be summarised.
std::optional<int> run_on_slurm(RunArguments& arguments, const PlanFile& plan,
                                const std::vector<const PlanEntry*>& todo) {
  SlurmOptions& slurm = arguments.slurm;
  slurm.sweep = own_path();
  slurm.campaign = arguments.file;
  slurm.cwd = fs::current_path().string();
  // The tasks must plan exactly this plan.
  if (arguments.sample) {
    slurm.plan_arguments = {"--sample", std::to_string(*arguments.sample)};
  }
  if (!arguments.timeout.empty()) {
    slurm.plan_arguments.insert(slurm.plan_arguments.end(), {"--timeout", arguments.timeout});
  }
  // Not the plan's, but the tasks write the run pages.
  slurm.plan_arguments.insert(slurm.plan_arguments.end(), {"--run-pages", arguments.run_pages});
  slurm.cpus = arguments.jobs == 0 ? 1 : arguments.jobs;
  const std::string out_absolute = fs::absolute(arguments.out).lexically_normal().string();
  if (const auto refused = check_slurm_options(slurm, out_absolute)) {
    return fail(kExitUsage, *refused);
  }
  const std::uint64_t blocks = block_count(plan.runs.size(), slurm.blocks);
  const std::vector<std::uint64_t> missing_blocks = blocks_holding(plan, blocks, todo);
  if (missing_blocks.empty()) {
    return std::nullopt;
  }
  const SlurmOutcome outcome = run_slurm(plan, slurm, missing_blocks, blocks, todo);
  switch (outcome.kind) {
  case SlurmOutcome::Kind::error:
    return fail(kExitEngine, outcome.error);
  case SlurmOutcome::Kind::detached:
    std::cout << "submitted job " << outcome.job << ": " << missing_blocks.size() << " of "
              << blocks << " array tasks, " << todo.size()
              << " runs; when it is done: " << shell_word(own_path()) << " collect "
              << shell_word(arguments.out) << '\n';
    return kExitPassed;
  case SlurmOutcome::Kind::interrupted:
    std::cerr << "tavrel-sweep: cancelled job " << outcome.job
              << "; the same command resumes the campaign\n";
    break;
  case SlurmOutcome::Kind::done:
    break;
  }
  return std::nullopt;
}

// The missing runs on this machine; the exit status when the command ends here (an error, a
// shard's count), nullopt when the campaign is to be summarised.
std::optional<int> run_here(const RunArguments& arguments, const PlanFile& plan,
                            const std::vector<const PlanEntry*>& todo, const std::string& sim,
                            const std::optional<Shard>& shard, std::uint64_t begin,
                            std::uint64_t end) {
  LocalOptions local;
  local.out = arguments.out;
  local.sim = sim;
  local.jobs = arguments.jobs == 0 ? usable_processors() : arguments.jobs;
  local.timeout_s = plan.run_timeout_s;
  local.terminal = ::isatty(2) != 0;
  local.all_run_pages = arguments.run_pages == "all";
  const LocalOutcome outcome = run_local(plan, todo, local, std::cerr);
  if (!outcome.error.empty()) {
    return fail(kExitEngine, outcome.error);
  }
  if (outcome.stopped) {
    std::cerr << "tavrel-sweep: stopped; " << outcome.lost
              << " runs in flight have no result; the same command resumes the campaign\n";
  }
  if (!shard) {
    return std::nullopt;
  }
  std::uint64_t passed = 0;
  for (std::uint64_t i = begin; i < end; ++i) {
    if (const auto result = read_result(arguments.out, plan.runs[i])) {
      passed += (*result)["verdict"] == "passed" ? 1 : 0;
    }
  }
  std::cout << "shard " << shard->first << '/' << shard->second << ": " << end - begin << " runs, "
            << passed << " passed\n";
  return passed == end - begin ? kExitPassed : kExitNotPassed;
}

int command_run(RunArguments arguments) {
  std::optional<Shard> shard;
  std::optional<double> timeout_s;
  if (const auto status = read_run_options(arguments, shard, timeout_s)) {
    return *status;
  }
  std::string error;
  const auto prepared = prepare(arguments.file, arguments.sample, &error);
  if (!prepared) {
    return fail(kExitUsage, error);
  }
  std::string sim;
  std::uint64_t sim_hash = 0;
  if (const auto status = find_simulator(arguments, sim, sim_hash)) {
    return *status;
  }
  const PlanFile plan = make_plan(arguments, *prepared, sim, sim_hash, timeout_s);
  if (const auto status = open_out(arguments.out, plan)) {
    return *status;
  }
  std::uint64_t begin = 0;
  std::uint64_t end = plan.runs.size();
  if (shard) {
    begin = block_begin(plan.runs.size(), shard->second, shard->first);
    end = block_begin(plan.runs.size(), shard->second, shard->first + 1);
  }
  const std::vector<const PlanEntry*> todo = missing_runs(arguments, plan, begin, end);
  if (const auto status = write_scenarios(arguments, *prepared, todo)) {
    return *status;
  }
  if (arguments.engine == "slurm") {
    if (const auto status = run_on_slurm(arguments, plan, todo)) {
      return *status;
    }
  } else if (const auto status = run_here(arguments, plan, todo, sim, shard, begin, end)) {
    return *status;
  }
  const Summary summary = summarise(arguments.out, plan);
  if (!write_summary(arguments.out, plan, summary, &error) ||
      !write_report_page(arguments.out, plan, summary, &error)) {
    return fail(kExitEngine, error);
  }
  print_table(std::cout, plan, summary);
  return verdict_of(summary);
}

// The hunt's subcommand and its options (hunt_command.h).
CLI::App* add_hunt_command(CLI::App& app, HuntArguments& arguments) {
  CLI::App* hunt = app.add_subcommand(
      "hunt", "search fault schedules for a failure, shrink each found to a minimal reproducer");
  hunt->add_option("FILE", arguments.file, "hunt file (a campaign with hunt: and budget:)")
      ->required();
  hunt->add_option("--out", arguments.out, "results directory")->required();
  hunt->add_option("--budget", arguments.budget,
                   "runs to draw, or a wall time (10min); overrides budget:");
  hunt->add_option("--jobs", arguments.jobs, "runs at once (default: the usable processors)")
      ->check(CLI::Range(1u, 4096u));
  hunt->add_option("--seed", arguments.seed, "the draws' seed (overrides seed:)");
  hunt->add_option("--sim", arguments.sim, "the tavrel-sim to run (default: beside this one)");
  return hunt;
}

} // namespace

int main(int argc, char** argv) {
  CLI::App app{"tavrel-sweep: campaigns of tavrel-sim runs, on this machine or a Slurm cluster"};
  app.require_subcommand(1);
  std::string plan_file;
  CLI::App* plan = app.add_subcommand("plan", "how many runs, and the first few");
  plan->add_option("FILE", plan_file, "campaign file or directory of scenarios")->required();
  std::optional<std::uint64_t> plan_sample;
  plan->add_option("--sample", plan_sample, "draw N runs (overrides sample:)")
      ->check(CLI::Range(std::uint64_t{1}, kMaxRuns));

  RunArguments run_arguments;
  CLI::App* run = app.add_subcommand("run", "execute, judge, write DIR, print the table");
  run->add_option("FILE", run_arguments.file, "campaign file or directory of scenarios")
      ->required();
  run->add_option("--out", run_arguments.out, "results directory")->required();
  run->add_option("--engine", run_arguments.engine, "local (default) or slurm");
  run->add_option("--jobs", run_arguments.jobs,
                  "runs at once (local: default the usable processors; slurm: processors a task)")
      ->check(CLI::Range(1u, 4096u));
  run->add_option("--shard", run_arguments.shard, "run only block I of N (0-based)");
  run->add_option("--sim", run_arguments.sim, "the tavrel-sim to run (default: beside this one)");
  run->add_option("--sample", run_arguments.sample, "draw N runs (overrides sample:)")
      ->check(CLI::Range(std::uint64_t{1}, kMaxRuns));
  run->add_option("--timeout", run_arguments.timeout, "wall-time limit a run (overrides timeout:)");
  run->add_option("--run-pages", run_arguments.run_pages,
                  "which runs keep their tavrel-sim --report page in DIR/runs: failed (default: "
                  "every run that did not pass) or all");
  run->add_flag("--detach", run_arguments.slurm.detach, "slurm: submit and return; collect later");
  run->add_option("--blocks", run_arguments.slurm.blocks,
                  "slurm: array tasks (default ~500 runs each)")
      ->check(CLI::Range(1u, 1000000u));
  run->add_option("--throttle", run_arguments.slurm.throttle, "slurm: at most K tasks at once")
      ->check(CLI::Range(1u, 1000000u));
  run->add_option("--partition", run_arguments.slurm.partition, "slurm: partition");
  run->add_option("--account", run_arguments.slurm.account, "slurm: account");
  run->add_option("--time", run_arguments.slurm.time, "slurm: a task's time limit");
  run->add_option("--sbatch-option", run_arguments.slurm.extra,
                  "slurm: one more sbatch option --NAME[=VALUE]; repeatable");

  HuntArguments hunt_arguments;
  CLI::App* hunt = add_hunt_command(app, hunt_arguments);

  std::string collect_dir;
  CLI::App* collect = app.add_subcommand("collect", "merge what an engine wrote into DIR");
  collect->add_option("DIR", collect_dir, "results directory")->required();
  std::string show_dir;
  CLI::App* show = app.add_subcommand("show", "the campaign's verdict");
  show->add_option("DIR", show_dir, "results directory")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    std::string message = error.what();
    message = message.substr(0, message.find('\n'));
    return fail(kExitUsage, message + " (tavrel-sweep --help)");
  }
  try {
    if (plan->parsed()) {
      return command_plan(plan_file, plan_sample);
    }
    if (run->parsed()) {
      return command_run(std::move(run_arguments));
    }
    if (hunt->parsed()) {
      return command_hunt(hunt_arguments);
    }
    if (collect->parsed()) {
      return command_collect(collect_dir, true);
    }
    return command_collect(show_dir, false);
  } catch (const std::exception& unexpected) {
    return fail(kExitEngine, unexpected.what());
  }
}
