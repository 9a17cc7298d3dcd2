// A hunt: a search for the fault schedule that makes a scenario fail, and the shrinking of every
// failure found to a schedule no part of which can be taken away or narrowed.
//
// The file is a campaign file (campaign.h: `scenario`, `seed`, `timeout`; no `axes` or `sample`)
// with two keys of its own:
//
//   hunt:
//     faults:
//       devices: [adc1, adc2, hdc1010, opt3001]   # parts with a <part>.fault setting
//       kinds: [nack, stuck, corrupt, stale]      # fault kinds, each drawn for the parts taking it
//       windows: 1..3                             # how many fault windows a schedule holds
//       start: 0s..10s                            # where a window may start
//       length: 100us..200ms                      # how long it may last
//     rate_codes: [0, 3, 7]                       # optional: sps_samples written at drawn times
//     plausible: true                             # the built-in plausibility checks join in
//   budget: 2000                                  # runs, or a wall time (10min)
//
// Contract:
// - `parse_hunt` checks everything before anything runs and gives one line "FILE:LINE:COLUMN:
//   ..." on the first problem: every device names a part with a fault setting, every kind is a
//   fault that setting takes for at least one of them, ranges are ordered and within the run,
//   rate codes are the firmware's 0..7.
// - Drawing is a pure function of the space and the stream's state: `draw_schedule` with the same
//   state gives the same schedule on every machine. Times are whole microseconds (a window's
//   length log-uniform in its range), windows of one part never overlap.
// - `shrink_steps(s)` lists every schedule one step simpler than `s`, in a fixed order: one
//   window or rate write fewer, a window half as long (its start kept), a window starting half
//   way to its end (its end kept), a rate write of code 0. A schedule none of whose steps fails
//   the same way is minimal: removing or narrowing any part of it makes it pass (to the
//   microsecond grid the narrowing stops at).
// - The search is guided: half of every batch after the first are mutations of schedules whose
//   runs reached an outcome feature no earlier run had, picked by the stream; the rest are
//   fresh draws.
// - `params_of` gives the run's parameters as campaign.h's materialise applies them: each part's
//   fault setting (its windows in time order) and the rate writes, so a finding is a plain
//   scenario and its reproducer one tavrel-sim command line.
#pragma once

#include "board/time.h"
#include "tools/tavrel-sweep/campaign.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::sweep {

struct FaultSpace {
  std::vector<std::string> devices;
  std::vector<std::string> kinds;
  // For each device, the kinds its fault setting takes (parse_hunt fills it).
  std::vector<std::vector<std::string>> kinds_of;
  unsigned windows_min = 1;
  unsigned windows_max = 1;
  Picoseconds start_from = 0;
  Picoseconds start_until = 0;
  Picoseconds length_min = kMicrosecond;
  Picoseconds length_max = kMicrosecond;
};

struct HuntSpace {
  FaultSpace faults;
  std::vector<int> rate_codes; // none: no rate writes drawn
  bool plausible = false;
};

struct HuntFile {
  Campaign campaign; // its one base scenario
  HuntSpace space;
  std::optional<std::uint64_t> budget_runs;
  std::optional<double> budget_seconds;
  std::uint64_t seed = 1;
};

struct FaultWindow {
  std::size_t device = 0; // index into FaultSpace::devices
  std::string kind;
  Picoseconds from = 0;
  Picoseconds until = 0;
  bool operator==(const FaultWindow&) const = default;
};

struct RateWrite {
  Picoseconds at = 0;
  int code = 0;
  bool operator==(const RateWrite&) const = default;
};

struct Schedule {
  std::vector<FaultWindow> windows; // in time order
  std::vector<RateWrite> writes;    // in time order
  bool operator==(const Schedule&) const = default;
  // Its parts: windows and rate writes (what "fewer faults" counts).
  std::size_t size() const { return windows.size() + writes.size(); }
};

// A budget as the file's `budget:` and --budget write it: a number of runs from 1 to kMaxRuns, or
// a wall time above 0 (10min). Sets exactly one of the two in `hunt`; false when `text` is
// neither.
bool read_budget_text(std::string_view text, HuntFile& hunt);

std::optional<HuntFile> parse_hunt(std::string_view text, const std::string& path,
                                   const CampaignContext& context, std::string* error);

// Advances `state` (a splitmix64 stream).
Schedule draw_schedule(const HuntSpace& space, std::uint64_t& state);

std::vector<Schedule> shrink_steps(const Schedule& schedule);

// A schedule near `schedule` (a window moved, made longer or shorter, of another kind, one window
// more or fewer, within the space's bounds): how the search explores around a schedule that
// reached something new. Advances `state`.
Schedule mutate(const HuntSpace& space, const Schedule& schedule, std::uint64_t& state);

// What a run reached on the bus and in its channels, coarsely (a power-of-two bucket of each
// part's NACKs and time-outs, each channel's missed, replaced and unread conversions, how the
// run ended): a run with a feature no earlier run had is kept to explore around.
std::vector<std::string> outcome_features(const nlohmann::json& result);

std::vector<std::pair<std::string, std::string>> params_of(const HuntSpace& space,
                                                           const Schedule& schedule);

// "adc1 nack 1.2s..1.21s; sps_samples=7 at 3s": a schedule for a line.
std::string schedule_text(const HuntSpace& space, const Schedule& schedule);

// What a failed run failed on, the same for every run that fails the same way: the first failure
// line's expectation ("expected tempC_g at 5s ..."), without its place (a line of the run's own
// scenario file) and without what was seen; for a run that did not fail an expectation, its
// verdict ("timeout", "error: ..."). Empty for a passed run.
std::string failure_group(const nlohmann::json& result);

} // namespace tavrel::sweep
