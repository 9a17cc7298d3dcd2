// The hunt's search, its shrinking and its outputs: see hunt_command.h.
#include "tools/tavrel-sweep/hunt_command.h"

#include "board/hash.h"
#include "board/integer.h"
#include "board/quote.h"
#include "io/atomic_file.h"
#include "render/hunt_page.h"
#include "render/junit.h"
#include "tools/tavrel-sweep/context.h"
#include "tools/tavrel-sweep/hunt.h"
#include "tools/tavrel-sweep/local_engine.h"
#include "tools/tavrel-sweep/results.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

namespace tavrel::sweep {

namespace {

namespace fs = std::filesystem;

// Status 2 covers an unreadable or invalid hunt file, a bad --budget, an unsuitable --out and a
// simulator named on the command line that cannot be run. Status 3 covers failures of the engine,
// of the output files and of the default simulator.
constexpr int kExitNothingFound = 0;
constexpr int kExitFound = 1;
constexpr int kExitUsage = 2;
constexpr int kExitEngine = 3;
// Written into summary.json and searched for by check_out, so a changed text makes directories
// holding the old one unrecognised.
constexpr const char* kHuntFormat = "tavrel-sweep-hunt/1";

int fail(int status, const std::string& message) {
  std::cerr << "tavrel-sweep: error: " << message << '\n';
  return status;
}

// Filled in stages: search sets the group, the original and its result, shrink replaces `minimal`
// and `result` and adds steps, and write_findings sets the last three fields. command_of and the
// summaries rely on that last stage.
struct Finding {
  std::string group;
  Schedule original;
  Schedule minimal;
  std::vector<std::string> steps; // the shrink steps taken, as schedule texts
  nlohmann::json result;          // the minimal schedule's run
  std::string file;               // findings/NAME.yaml, relative to DIR
  std::string scenario;           // its text
  std::string run_page;           // findings/NAME.html when it was made
};

// `sim --scenario SCENARIO --report PAGE`, its output discarded: the run page of a finding. True
// when the page was written (the scenario's own verdict is a failure: that is what it shows).
bool make_run_page(const std::string& sim, const std::string& scenario, const std::string& page) {
  // The simulator is started without a shell, so the paths go to it as they are and need no
  // quoting.
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const char* argv[] = {sim.c_str(),  "--scenario", scenario.c_str(), "--report",
                          page.c_str(), "--serial",   "none",           nullptr};
    ::execv(sim.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  // A simulator ended by a signal has no exit status and counts as no page.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return false;
  }
  std::error_code code;
  // Statuses 0 and 1 are a run's verdict. The child's 127 after a failed exec is above 1 and gives
  // false.
  return WEXITSTATUS(status) <= 1 && fs::is_regular_file(page, code);
}

// Runs schedules in batches into DIR/search with the local engine.
class Searcher {
public:
  // `hunt` is kept by reference and must outlive the Searcher.
  Searcher(const HuntFile& hunt, const std::string& out, const std::string& sim,
           std::uint64_t sim_hash, unsigned jobs)
      : hunt_(hunt), work_(out + "/search"), jobs_(jobs) {
    plan_.campaign = hunt.campaign.path;
    plan_.sim = sim;
    plan_.sim_build = hex64(sim_hash);
    plan_.out = work_;
    plan_.run_timeout_s = hunt.campaign.run_timeout_s;
    // Made once; a directory that cannot be made fails the first file written into it, by name.
    std::error_code made;
    fs::create_directories(work_ + "/scenarios", made);
    fs::create_directories(work_ + "/runs", made);
  }

  // Each schedule's result, in the schedules' order; nullopt and *error when the engine failed.
  std::optional<std::vector<nlohmann::json>> run(const std::vector<Schedule>& schedules,
                                                 std::string* error) {
    // The plan grows over the whole hunt, shrinking included. If 64 runs came before, this batch
    // starts at entry 64 and only the entries from there on go to the engine.
    const std::size_t first = plan_.runs.size();
    for (const Schedule& schedule : schedules) {
      if (!add(schedule, error)) {
        return std::nullopt;
      }
    }
    std::vector<const PlanEntry*> todo;
    for (std::size_t i = first; i < plan_.runs.size(); ++i) {
      todo.push_back(&plan_.runs[i]);
    }
    LocalOptions local;
    local.out = work_;
    local.sim = plan_.sim;
    local.jobs = jobs_;
    local.timeout_s = plan_.run_timeout_s;
    const LocalOutcome outcome = run_local(plan_, todo, local, quiet_);
    if (!outcome.error.empty() || outcome.stopped) {
      *error = outcome.error.empty() ? "stopped" : outcome.error;
      return std::nullopt;
    }
    std::vector<nlohmann::json> results;
    for (const PlanEntry* entry : todo) {
      // A run without a readable result still takes its place as "lost". The callers pair results
      // and schedules by position, so leaving one out would shift all that follow.
      results.push_back(read_result(work_, *entry).value_or(nlohmann::json{{"verdict", "lost"}}));
    }
    return results;
  }

  // The scenario a schedule is run as (what a finding's file holds).
  std::optional<std::string> scenario(const Schedule& schedule, std::uint64_t index,
                                      std::string* error) const {
    // Goes through the same `planned` as the search's runs, so a finding's file carries the same
    // parameters as the run that failed; only the index differs.
    return materialise(hunt_.campaign, planned(schedule, index), error);
  }

  // Counts shrinking runs as well as drawn ones, so it can exceed the budget: 2000 drawn and 40
  // spent on shrinking give 2040.
  std::uint64_t runs() const { return plan_.runs.size(); }

private:
  PlannedRun planned(const Schedule& schedule, std::uint64_t index) const {
    PlannedRun run;
    run.index = index;
    run.params = params_of(hunt_.space, schedule);
    if (hunt_.space.plausible) {
      run.params.emplace_back("plausible", "true");
    }
    // The id joins the index with the low 32 bits of a hash over the parameters, in order: index
    // 12 gives "000012-" and eight hex digits. The index keeps ids apart when the same schedule is
    // drawn twice, so neither scenario file replaces the other.
    std::uint64_t hash = fnv1a("tavrel-sweep hunt run\n");
    for (const auto& [key, value] : run.params) {
      hash = fnv1a(key + "=" + value + "\n", hash);
    }
    char id[32];
    std::snprintf(id, sizeof id, "%06llu-%08llx", static_cast<unsigned long long>(index),
                  static_cast<unsigned long long>(hash & 0xFFFFFFFFu));
    run.id = id;
    return run;
  }

  bool add(const Schedule& schedule, std::string* error) {
    // The index is the entry's position in the plan, which holds because an entry is appended only
    // once its scenario is written.
    const PlannedRun run = planned(schedule, plan_.runs.size());
    const auto text = materialise(hunt_.campaign, run, error);
    if (!text) {
      return false;
    }
    if (!sim::write_file_atomically(work_ + "/scenarios/" + run.id + ".yaml", *text, error)) {
      return false;
    }
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [key, value] : run.params) {
      params[key] = value;
    }
    // Chains the scenario text onto the simulator build's hash, so a change to either gives
    // another key.
    const std::string key = hex64(fnv1a(*text, fnv1a(plan_.sim_build)));
    plan_.runs.push_back(
        {run.index, run.id, key, std::move(params), timeout_key(key, plan_.run_timeout_s)});
    return true;
  }

  const HuntFile& hunt_;
  std::string work_;
  unsigned jobs_;
  PlanFile plan_;
  std::ostringstream quiet_; // the engine's progress lines: the hunt draws its own
};

// Shrinks `finding.original` while a step of it fails the same way.
bool shrink(Searcher& searcher, const HuntSpace& space, Finding& finding, std::string* error) {
  // Greedy descent: each round runs the steps of the current minimum as one batch and moves to the
  // first that still fails the same way. With no such step the original stays the minimum, with
  // the result it came with.
  finding.minimal = finding.original;
  std::uint64_t spent = 0;
  while (spent < kShrinkRuns) {
    std::vector<Schedule> steps = shrink_steps(finding.minimal);
    if (steps.empty()) {
      break;
    }
    // The last round is cut to what is left of the limit: with 10 runs left and 14 steps, the
    // first 10 are run. A shrink that ends at the limit may therefore leave a schedule that could
    // still be simplified.
    if (steps.size() > kShrinkRuns - spent) {
      steps.resize(kShrinkRuns - spent);
    }
    const auto results = searcher.run(steps, error);
    if (!results) {
      return false;
    }
    spent += steps.size();
    bool smaller = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // A step that fails in another way does not count, since following it would end in a
      // different failure from the one reported. It is not recorded as a finding here either.
      if (failure_group((*results)[i]) == finding.group) {
        finding.minimal = steps[i];
        finding.result = (*results)[i];
        finding.steps.push_back(schedule_text(space, steps[i]));
        smaller = true;
        // The first match in shrink_steps' order wins, so the choice does not depend on which
        // parallel run finished first.
        break;
      }
    }
    if (!smaller) {
      break;
    }
  }
  return true;
}

// `runs` limits the drawn schedules and `until` the wall time; whichever is reached first ends the
// search.
struct Budget {
  std::uint64_t runs = 0;
  std::optional<std::chrono::steady_clock::time_point> until;
};

// Draws batches until the budget is spent; every new group of failure is shrunk when found.
std::optional<std::vector<Finding>> search(Searcher& searcher, const HuntFile& hunt,
                                           const Budget& budget, std::uint64_t seed,
                                           std::string* error) {
  std::vector<Finding> findings;
  std::map<std::string, std::size_t> groups;
  std::set<std::string> reached;  // every outcome feature a run has had
  std::vector<Schedule> frontier; // schedules whose runs reached something first
  // Every random choice comes from this one state, so the seed and the runs' results settle which
  // schedules are drawn. A wall time only changes how many batches there are.
  std::uint64_t state = seed;
  std::uint64_t drawn = 0;
  // The deadline is looked at between batches only; a batch under way and the shrinking of its
  // findings are finished after it has passed.
  while (drawn < budget.runs &&
         (!budget.until || std::chrono::steady_clock::now() < *budget.until)) {
    std::vector<Schedule> batch;
    while (batch.size() < kHuntBatch && drawn + batch.size() < budget.runs) {
      // Odd positions mutate and even ones are fresh: in a batch of four, 1 and 3 are mutations.
      // While the frontier is empty, as it is for the first batch, every draw is fresh.
      const bool explore = !frontier.empty() && batch.size() % 2 == 1;
      // The frontier index is drawn before mutate is entered, so the stream is used up in a fixed
      // order.
      batch.push_back(
          explore ? mutate(hunt.space, frontier[uniform_below(state, frontier.size())], state)
                  : draw_schedule(hunt.space, state));
    }
    // Only drawn schedules count against the budget; shrinking has its own limit, kShrinkRuns, for
    // each finding.
    drawn += batch.size();
    const auto results = searcher.run(batch, error);
    if (!results) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      bool new_outcome = false;
      for (const std::string& feature : outcome_features((*results)[i])) {
        // The insert must stay left of the `||`. The other way round, the first new feature would
        // short-circuit the rest, and they would pass for new in a later run.
        new_outcome = reached.insert(feature).second || new_outcome;
      }
      if (new_outcome) {
        // Passing runs are kept too: what counts is the new feature, not a failure.
        frontier.push_back(batch[i]);
      }
      const std::string group = failure_group((*results)[i]);
      if (group.empty() || groups.count(group) != 0) {
        continue;
      }
      // Registered before the rest of the batch is looked at, so two schedules of one batch that
      // fail the same way give one finding, made from the earlier one.
      groups.emplace(group, findings.size());
      Finding finding{group, batch[i], batch[i], {}, (*results)[i], {}, {}, {}};
      if (!shrink(searcher, hunt.space, finding, error)) {
        return std::nullopt;
      }
      findings.push_back(std::move(finding));
    }
  }
  return findings;
}

// Needs `finding.file`, which write_findings sets. A relative --out stays relative, so the command
// is to be run from the directory the hunt was started in.
std::string command_of(const std::string& sim, const std::string& out, const Finding& finding) {
  return shell_word(sim) + " --scenario " + shell_word(out + "/" + finding.file);
}

// DIR/findings/NAME.yaml for each finding.
bool write_findings(const Searcher& searcher, const HuntFile& hunt, const std::string& out,
                    const std::string& sim, std::vector<Finding>& findings, std::string* error) {
  std::error_code made;
  fs::create_directories(out + "/findings", made);
  for (std::size_t i = 0; i < findings.size(); ++i) {
    Finding& finding = findings[i];
    char name[48];
    // Files are numbered from 1: the first finding is findings/001.yaml. The name is set before
    // the header is built, because the replay line contains it.
    std::snprintf(name, sizeof name, "findings/%03zu.yaml", i + 1);
    finding.file = name;
    const auto text = searcher.scenario(finding.minimal, i, error);
    if (!text) {
      return false;
    }
    // Each header line starts with "#", so YAML skips it and the file stays a plain scenario. The
    // group passes through escape_line because a line break in it would end the comment.
    std::string head = "# tavrel-sweep hunt finding " + std::to_string(i + 1) + ": " +
                       escape_line(finding.group) + "\n# replay: " + command_of(sim, out, finding) +
                       "\n# minimal: " + schedule_text(hunt.space, finding.minimal) +
                       "\n# found as: " + schedule_text(hunt.space, finding.original) + "\n";
    for (const std::string& step : finding.steps) {
      head += "# shrunk to: " + step + "\n";
    }
    if (!sim::write_file_atomically(out + "/" + finding.file, head + *text, error)) {
      return false;
    }
    finding.scenario = head + *text;
    // Cuts the five characters of ".yaml": findings/001.yaml gives findings/001.html.
    const std::string page = finding.file.substr(0, finding.file.size() - 5) + ".html";
    // The simulator reads the file just written, so this comes after the write. A page that cannot
    // be made is no error: `run_page` stays empty and becomes null in summary.json.
    if (make_run_page(sim, out + "/" + finding.file, out + "/" + page)) {
      finding.run_page = page;
    }
  }
  return true;
}

bool write_summary_files(const HuntFile& hunt, const HuntArguments& arguments,
                         const std::string& sim, std::uint64_t runs,
                         const std::vector<Finding>& findings, std::string* error) {
  nlohmann::ordered_json summary;
  summary["format"] = kHuntFormat;
  summary["hunt"] = arguments.file;
  summary["out"] = arguments.out;
  summary["sim"] = sim;
  summary["runs"] = runs;
  summary["found"] = !findings.empty();
  summary["findings"] = nlohmann::ordered_json::array();
  std::vector<sim::ScenarioRecord> records;
  for (const Finding& finding : findings) {
    // "faults" counts windows only: one window and one rate write give 1, while the schedule text
    // shows both.
    summary["findings"].push_back(
        {{"group", finding.group},
         {"expectation", finding.group},
         {"schedule", schedule_text(hunt.space, finding.minimal)},
         {"faults", finding.minimal.windows.size()},
         {"original", schedule_text(hunt.space, finding.original)},
         {"file", finding.file},
         {"run_page", finding.run_page.empty() ? nlohmann::ordered_json()
                                               : nlohmann::ordered_json(finding.run_page)},
         {"command", command_of(sim, arguments.out, finding)}});
    // Each finding becomes a record with one failed case; passing runs are not listed.
    sim::ScenarioRecord record;
    record.path = finding.file;
    record.cases.push_back({finding.group, 0, sim::ScenarioRecord::State::failed,
                            finding.group + " with " + schedule_text(hunt.space, finding.minimal)});
    records.push_back(std::move(record));
  }
  sim::HuntPageInput page{arguments.file, runs, {}};
  for (const Finding& finding : findings) {
    page.findings.push_back({finding.group, schedule_text(hunt.space, finding.minimal),
                             schedule_text(hunt.space, finding.original), finding.steps,
                             command_of(sim, arguments.out, finding), finding.scenario,
                             finding.run_page.empty() ? "" : finding.run_page});
  }
  // Stops at the first write that fails. summary.json goes first, so check_out recognises the
  // directory even when a later file could not be written.
  return sim::write_file_atomically(arguments.out + "/summary.json", summary.dump(2) + "\n",
                                    error) &&
         sim::write_file_atomically(arguments.out + "/junit.xml", sim::junit_xml(records), error) &&
         sim::write_file_atomically(arguments.out + "/report.html", sim::hunt_page(page), error);
}

void print_findings(const HuntFile& hunt, const HuntArguments& arguments, const std::string& sim,
                    std::uint64_t runs, const std::vector<Finding>& findings) {
  std::cout << "tavrel-sweep hunt: " << runs << " runs, "
            << (findings.empty() ? std::string("nothing found")
                                 : std::to_string(findings.size()) + " finding" +
                                       (findings.size() == 1 ? "" : "s"))
            << '\n';
  for (const Finding& finding : findings) {
    std::cout << "  " << finding.file << ": " << finding.group << "\n    with "
              << schedule_text(hunt.space, finding.minimal)
              << "\n    replay: " << command_of(sim, arguments.out, finding) << '\n';
  }
}

// The hunt file, its budget and seed as the command line overrides them.
std::optional<int> read_hunt(const HuntArguments& arguments, HuntFile& hunt, Budget& budget) {
  // An empty return means carry on; a number is the exit status, its message already printed.
  std::string error;
  const auto text = read_named_file(arguments.file, 16u << 20, &error);
  if (!text) {
    return fail(kExitUsage, error);
  }
  auto parsed = parse_hunt(*text, arguments.file, campaign_context(), &error);
  if (!parsed) {
    return fail(kExitUsage, error);
  }
  hunt = std::move(*parsed);
  if (!arguments.budget.empty()) {
    if (!read_budget_text(arguments.budget, hunt)) {
      return fail(kExitUsage, "--budget: expected a number of runs or a wall time (10min), not " +
                                  quote_excerpt(arguments.budget));
    }
  }
  // A run count is used as given, a wall time alone leaves kMaxRuns as the upper limit, and with
  // neither the hunt draws 1000 schedules.
  budget.runs = hunt.budget_runs.value_or(hunt.budget_seconds ? kMaxRuns : 1000);
  if (hunt.budget_seconds) {
    // The clock starts here, so hashing the simulator and checking --out count towards the wall
    // time.
    budget.until = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(*hunt.budget_seconds));
  }
  return std::nullopt;
}

// DIR is new, empty or a hunt's own.
std::optional<int> check_out(const std::string& out) {
  std::error_code code;
  if (fs::exists(out, code)) {
    if (!fs::is_directory(out, code)) {
      return fail(kExitUsage, "--out: " + out + " is not a directory");
    }
    const bool empty = fs::is_empty(out, code);
    std::string error;
    const auto summary = read_regular_file(out + "/summary.json", 1u << 24, &error);
    // An empty directory needs no summary; any other must have a summary.json containing the
    // format name. One left by a hunt that stopped before its summary was written is refused.
    if (!empty && (!summary || summary->find(kHuntFormat) == std::string::npos)) {
      return fail(kExitUsage, "--out: " + out + " holds files that are not a hunt's");
    }
  }
  fs::create_directories(out, code);
  if (code) {
    return fail(kExitEngine, "cannot make " + out + ": " + code.message());
  }
  return std::nullopt;
}

} // namespace

// The hunt file, the simulator and the output directory are checked in this order before the first
// run, so a mistake in any of them is reported before time goes into searching.
int command_hunt(const HuntArguments& arguments) {
  HuntFile hunt;
  Budget budget;
  // Tests whether a status is present, not its value.
  if (const auto status = read_hunt(arguments, hunt, budget)) {
    return *status;
  }
  std::string sim = arguments.sim;
  if (sim.empty()) {
    sim = (fs::path(own_path()).parent_path() / "tavrel-sim").string();
  }
  std::string error;
  const auto sim_hash = ::access(sim.c_str(), X_OK) == 0 ? hash_file(sim, &error) : std::nullopt;
  if (!sim_hash) {
    // A simulator named by the caller is a usage error; a missing default next to this program is
    // an engine error.
    return fail(arguments.sim.empty() ? kExitEngine : kExitUsage,
                "cannot run the simulator " + sim + (error.empty() ? "" : ": " + error));
  }
  if (const auto status = check_out(arguments.out)) {
    return *status;
  }
  Searcher searcher(hunt, arguments.out, sim, *sim_hash,
                    arguments.jobs == 0 ? usable_processors() : arguments.jobs);
  const auto findings = search(searcher, hunt, budget, arguments.seed.value_or(hunt.seed), &error);
  if (!findings) {
    return fail(kExitEngine, error);
  }
  // A copy that can be changed, as write_findings fills in file names, texts and pages.
  std::vector<Finding> found = *findings;
  // The order matters: the summaries use what write_findings stores in `found`, and are skipped
  // when it fails.
  if (!write_findings(searcher, hunt, arguments.out, sim, found, &error) ||
      !write_summary_files(hunt, arguments, sim, searcher.runs(), found, &error)) {
    return fail(kExitEngine, error);
  }
  print_findings(hunt, arguments, sim, searcher.runs(), found);
  return found.empty() ? kExitNothingFound : kExitFound;
}

} // namespace tavrel::sweep
