// A campaign's results directory, and what is read from it and written into it.
//
//   DIR/plan.json             the plan: every run's id, index, parameters and key
//   DIR/scenarios/ID.yaml     each run's whole scenario (what its reproducer replays)
//   DIR/runs/ID.json          one result per run that ended (docs/campaigns.md has the format)
//   DIR/summary.json          the verdict of the campaign, the worst figures, the failed runs
//   DIR/junit.xml             a testcase per run
//   DIR/slurm/                the batch script the Slurm engine submitted and its tasks' logs
//
// Contract:
// - Every file is written whole under a temporary name in its own directory and renamed, so a
//   reader (a resume, `collect`, a report) sees either no file or the whole one; a failed write
//   leaves nothing behind and says which file and why.
// - A run's result counts only when its key equals the plan's key for that run: a result of an
//   earlier plan, another scenario text or another simulator build is missing, not stale.
// - Verdicts: passed, failed (an expectation did not hold), timeout (over the wall-time limit),
//   error (the simulator could not run it or crashed); a planned run without a result is lost.
//   Only `passed` passes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::sweep {

inline constexpr const char* kRunFormat = "tavrel-sweep-run/1";
inline constexpr const char* kPlanFormat = "tavrel-sweep-plan/1";
inline constexpr const char* kSummaryFormat = "tavrel-sweep-summary/1";

// One run as the plan names it (plan.json).
struct PlanEntry {
  std::uint64_t index = 0;
  std::string id;
  std::string key; // hash of all the run depends on: its scenario, its input files, the simulator
  nlohmann::ordered_json params; // an object of strings
  // The key of a `timeout` verdict, which depends on the wall-time limit too: a limit changed
  // tries the run again.
  std::string timeout_key;
};

struct PlanFile {
  std::string campaign;  // the campaign's path as given
  std::string sim;       // the simulator the runs use
  std::string sim_build; // hash of its bytes
  std::string out;       // the results directory as given (reproducers name it so)
  std::uint64_t product = 0;
  double run_timeout_s = 0;
  std::vector<PlanEntry> runs;
};

nlohmann::ordered_json plan_to_json(const PlanFile& plan);
// A plan of the shape plan_to_json writes (every field of its type, ids the planner's, indexes in
// order), or nullopt and *error saying what is not; never throws.
std::optional<PlanFile> plan_from_json(const nlohmann::ordered_json& json, std::string* error);
std::optional<PlanFile> plan_from_text(std::string_view text, std::string* error);
// `key` with the wall-time limit: PlanEntry::timeout_key.
std::string timeout_key(const std::string& key, double run_timeout_s);
// Whether two plans are of the same campaign: the same runs with the same keys, the same
// simulator build and wall-time limit (the paths they were given by may differ).
bool same_runs(const PlanFile& a, const PlanFile& b);

// `text` as the result of `entry`: a run result of the shape the engines write, of this entry's
// id and key; nullopt for anything else (then it is missing, and a resume runs it). Never throws.
std::optional<nlohmann::json> result_from_text(std::string_view text, const PlanEntry& entry);

// The FNV-1a hash of a file's bytes (campaign.h's fnv1a over the whole file), read a piece at a
// time; nullopt with `error` when it cannot be read.
std::optional<std::uint64_t> hash_file(const std::string& path, std::string* error);

std::optional<std::string> read_whole_file(const std::string& path, std::string* error,
                                           std::size_t max_bytes = std::size_t{1} << 30);
// What the engine reads back from the results directory: a regular file of at most `max_bytes`,
// opened without following a link and without waiting on a FIFO or device (O_NOFOLLOW |
// O_NONBLOCK, then fstat); nullopt and *error for anything else.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t max_bytes,
                                             std::string* error);
// The same for a file a person names (a scenario, a campaign): a link is followed.
std::optional<std::string> read_named_file(const std::string& path, std::size_t max_bytes,
                                           std::string* error);

// "rate_code=7 seed=3": a run's parameters for a line.
std::string params_line(const nlohmann::ordered_json& params);

// "'a b'": a word for a POSIX shell, quoted only when it needs to be.
std::string shell_word(const std::string& word);

// The result of a planned run in DIR, if there is one for this key.
std::optional<nlohmann::json> read_result(const std::string& dir, const PlanEntry& entry);

struct Summary {
  std::map<std::string, std::uint64_t> verdicts; // passed, failed, timeout, error, lost
  std::uint64_t runs = 0;
  bool passed() const;
  nlohmann::ordered_json json;
};

// Reads every planned run's result from DIR and judges the campaign.
Summary summarise(const std::string& dir, const PlanFile& plan);
// The same with each run's result from `result_of` (read_result's, or any other source).
Summary summarise(const PlanFile& plan,
                  const std::function<std::optional<nlohmann::json>(const PlanEntry&)>& result_of);
// summary.json and junit.xml into DIR; false and *error when one could not be written.
bool write_summary(const std::string& dir, const PlanFile& plan, const Summary& summary,
                   std::string* error);
// The table a person reads: runs by verdict, the worst of each key figure and its run, every
// unbalanced ledger, and each failed run with its failures and reproducer.
void print_table(std::ostream& out, const PlanFile& plan, const Summary& summary);

} // namespace tavrel::sweep
