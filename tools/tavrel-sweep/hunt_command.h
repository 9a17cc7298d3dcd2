// `tavrel-sweep hunt FILE --out DIR`: draws fault schedules (hunt.h), runs them in batches with the
// local engine, shrinks every failure to a minimal schedule and writes what it found.
//
// Contract:
// - Deterministic: the same file, budget of runs and seed give the same findings whatever
//   `--jobs` is. Schedules are drawn and shrunk in batches of a fixed size, and every decision
//   reads the batch's results in its order, never the order runs ended in. A wall-time budget
//   ends the search at the first batch that starts after it (what was found by then is kept).
// - The budget counts the drawn runs; shrinking a finding runs on past it, at most
//   kShrinkRuns runs a finding.
// - DIR is new or empty (or a hunt's own from before, whose files are replaced); its files:
//     DIR/summary.json          "tavrel-sweep-hunt/1": the runs, and each finding's group,
//                               expectation, schedule, fault count, file and command
//     DIR/findings/NAME.yaml    the minimal scenario with, in its comments, the command that
//                               replays it, the schedule it was found as and the shrink steps
//     DIR/findings/NAME.html    the minimal reproducer's run page
//     DIR/report.html           the hunt's page: what was found first, a section a group
//     DIR/junit.xml             a testcase per group of failures
//     DIR/search/               every run's scenario and result, as a campaign's DIR holds them
//   each written whole. Failures are grouped by failure_group (hunt.h): one minimal reproducer
//   a group, the first schedule that failed that way shrunk.
// - Exit status: 0 nothing found within the budget, 1 a failure found, 2 a bad file or command
//   line, 3 the engine could not run (a simulator that cannot start, a file not written).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrel::sweep {

inline constexpr std::size_t kHuntBatch = 32;
inline constexpr std::uint64_t kShrinkRuns = 400;

struct HuntArguments {
  std::string file;
  std::string out;
  std::string sim;    // default: beside this program
  std::string budget; // runs or a wall time; overrides the file's
  unsigned jobs = 0;  // 0: the usable processors
  std::optional<std::uint64_t> seed;
};

int command_hunt(const HuntArguments& arguments);

} // namespace tavrel::sweep
