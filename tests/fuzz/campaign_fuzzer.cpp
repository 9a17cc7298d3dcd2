// libFuzzer target: the campaign file's reader and planner, on any text.
//
// Beyond not crashing under AddressSanitizer and UndefinedBehaviorSanitizer, every input must keep
// the reader's promises; a broken one traps:
// - a refused file gets one line "FILE:LINE:COLUMN: ..." with a line and column of 1 or more;
// - an accepted file plans at most kMaxRuns runs, each with one value per axis and a distinct id,
//   and its first runs' scenarios are made without a ${ left in them.
#include "board/settings.h"
#include "devices/fault.h"
#include "tools/tavrel-sweep/campaign.h"

#include "fuzz_support.h"
#include "sweep_registry.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace {

using namespace tavrel;
using namespace tavrel::sweep;

using tavrel::fuzz::require;

const SettingsRegistry& registry() {
  return tavrel::fuzz::sweep_registry();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CampaignContext context;
  context.registry = &registry();
  // Two scenario files the text may name: one plain, one with a parameter.
  context.read = [](const std::string& path, std::string* error) -> std::optional<std::string> {
    if (path == "a.yaml") {
      return std::string("run: {duration: 1s}\n");
    }
    if (path == "b.yaml") {
      return std::string("run: {duration: 1s}\nsteps:\n  - {at: ${t}, fault: {hdc1010: nack}}\n");
    }
    *error = "no such file";
    return std::nullopt;
  };
  std::string error;
  const auto campaign = parse_campaign(text, "c.yaml", context, &error);
  if (!campaign) {
    require(tavrel::fuzz::well_placed(error, "c.yaml"));
    return 0;
  }
  // Large plans are the reader's to bound, not this target's to walk.
  std::uint64_t product = 1;
  for (const Axis& axis : campaign->axes) {
    require(axis.size() > 0);
    product = product > kMaxRuns * 1024 / axis.size() ? kMaxRuns * 1024 : product * axis.size();
  }
  require(campaign->sample || product <= kMaxRuns);
  if ((campaign->sample ? *campaign->sample : product) > 5000) {
    return 0;
  }
  const Plan plan = make_plan(*campaign);
  std::set<std::string> ids;
  for (const PlannedRun& run : plan.runs) {
    require(run.params.size() == campaign->axes.size());
    require(ids.insert(run.id).second);
    if (run.index < 20) {
      const auto scenario = materialise(*campaign, run, &error);
      require(!scenario || scenario->find("${") == std::string::npos);
    }
  }
  return 0;
}
