// A campaign: one base scenario (or several) and axes; its plan is the numbered list of runs.
//
// The file (YAML; every key but `scenario` optional, no other keys):
//
//   scenario: ../scenarios/rate-change.yaml   # a path relative to this file, an inline mapping,
//                                             # or a list of paths (each a run of every point)
//   axes:                                     # in file order; the last one varies fastest
//     seed: 1..50                             # the run's seed
//     duration: [2s, 4s]                      # the run's virtual duration
//     rate_code: [0, 3, 7]                    # sps_samples written by the host at time 0
//     hdc1010.fault: [none, "nack@1s..2s"]    # any setting key (tavrel-sim --list-settings)
//     params.window: [10ms, 20ms]             # ${window} in the scenario's text
//   sample: 200                               # that many distinct runs drawn from the product
//   seed: 7                                   # the draw's seed (default 1)
//   timeout: 5min                             # wall time a run may take (default 10min)
//
// An axis is a list of scalars, one scalar, or a range `A..B` / `A..B step S` of whole numbers
// (decimal or 0x hex, inclusive). A directory is a campaign too: each *.yaml in it a run.
//
// Contract:
// - `parse_campaign` checks everything it can see before anything runs: YAML syntax, keys, axis
//   keys and every value (settings with the settings' own validators), ranges, the plan's size,
//   that every ${NAME} in a scenario has its params axis and every params axis is used. It returns
//   nullopt and one line "FILE:LINE:COLUMN: ..." on the first problem, and never throws.
// - Parameter values are substituted as text, so they are held to a character set that cannot
//   change the scenario's YAML structure: letters, digits and . _ : @ + -.
// - The plan is a pure function of the file (and the files it names): run i is the same run on
//   every machine, in every engine and shard. `materialise` gives run i's whole scenario text.
// - A run's id is its index (zero-padded) and a short hash of its parameters.
// - Memory is bounded: a plan holds at most kMaxRuns runs (more is an error naming `sample:`);
//   a range is never expanded as a whole.
#pragma once

#include "board/hash.h"
#include "board/settings.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::sweep {

inline constexpr std::uint64_t kMaxRuns = 1'000'000;

// Where something stands in the campaign file, 1-based.
struct Place {
  int line = 0;
  int column = 0;
};

// One axis: its key and its values, a list or an arithmetic range of whole numbers.
struct Axis {
  enum class Kind { seed, duration, rate_code, setting, param, scenario };
  std::string key; // as written: "seed", "hdc1010.fault", "params.window"
  Kind kind = Kind::setting;
  Place place;
  std::vector<std::string> list; // when not a range
  bool range = false;
  std::int64_t first = 0;
  std::int64_t step = 1;
  std::uint64_t count = 0; // values in all

  std::uint64_t size() const { return range ? count : list.size(); }
  std::string value(std::uint64_t i) const;
};

struct BaseScenario {
  std::string label; // the path as the campaign names it, or "inline"
  std::string text;  // the file's text, parameters not yet substituted
};

struct Campaign {
  std::string path;
  Place scenario_place;
  std::vector<BaseScenario> scenarios; // more than one: an implicit `scenario` axis in front
  std::vector<Axis> axes;              // the `scenario` axis first when there is one
  std::optional<std::uint64_t> sample;
  std::uint64_t sample_seed = 1;
  double run_timeout_s = 600;
};

struct PlannedRun {
  std::uint64_t index = 0;                                 // position in the plan, from 0
  std::uint64_t point = 0;                                 // position in the product of the axes
  std::string id;                                          // "0007-1f2e3d4c"
  std::vector<std::pair<std::string, std::string>> params; // axis key → value, in axis order
};

struct Plan {
  std::uint64_t product = 0; // runs in the whole product
  std::vector<PlannedRun> runs;
};

struct CampaignContext {
  const SettingsRegistry* registry = nullptr;
  // Reads a file a campaign names (a scenario); nullopt and *error when it cannot.
  std::function<std::optional<std::string>(const std::string& path, std::string* error)> read;
  // The *.yaml files of a directory, sorted; nullopt when `path` is not a directory.
  std::function<std::optional<std::vector<std::string>>(const std::string& path)> list_directory;
  // Top-level keys the campaign reader leaves to its caller, which reads them itself (a hunt's
  // `hunt` and `budget`); any other key it does not know is an error.
  std::vector<std::string> caller_keys;
};

// `path` names the file in messages and anchors the relative paths inside it.
std::optional<Campaign> parse_campaign(std::string_view text, const std::string& path,
                                       const CampaignContext& context, std::string* error);
// A campaign file or a directory of scenarios; an unreadable one is a one-line error naming it.
std::optional<Campaign> load_campaign(const std::string& path, const CampaignContext& context,
                                      std::string* error);

// Runs in the product of the axes (1 for none); nullopt when that is more than 2^64 - 1, which
// the reader refuses.
std::optional<std::uint64_t> product_of(const std::vector<Axis>& axes);

Plan make_plan(const Campaign& campaign);

// The base scenario run `run` is made from.
const BaseScenario& base_of(const Campaign& campaign, const PlannedRun& run);

// The files run `run` reads besides its scenario: every `csv:PATH` of its base scenario (its
// parameters substituted) and of its axes' values, as tavrel-sim opens them (relative to the
// working directory), in order of appearance, each once.
std::vector<std::string> input_files(const Campaign& campaign, const PlannedRun& run);

// The largest scenario tavrel-sim reads (scenario/scenario.cpp): a base scenario
// or a run's whole scenario past it is refused before anything runs.
inline constexpr std::size_t kLargestScenario = std::size_t{1} << 20;

// Run `run`'s scenario: the base with its parameters substituted and its seed, duration, rate
// code and settings applied, as YAML text tavrel-sim reads. A rate code is written by the host at
// 0s ("7"), or at the times a list gives ("7@0s,3@2.5s", in time order: a hunt's draws). nullopt
// and *error when the substituted text is no longer a scenario mapping.
std::optional<std::string> materialise(const Campaign& campaign, const PlannedRun& run,
                                       std::string* error);

// "seed=3 rate_code=7 hdc1010.fault=nack@1s..2s": parameters for a line.
std::string params_text(const PlannedRun& run);

std::string hex64(std::uint64_t value, int digits = 16);

} // namespace tavrel::sweep
