// libFuzzer target: the hunt file's reader and the search's draws, on any text.
//
// Beyond not crashing under AddressSanitizer and UndefinedBehaviorSanitizer, every input must keep
// the reader's promises; a broken one traps:
// - a refused file gets one line "FILE:LINE:COLUMN: ..." with a line and column of 1 or more;
// - an accepted file's space is ordered (at least one window, start and length ranges in order,
//   every device with the kinds it takes), and schedules drawn from it and explored around keep
//   inside it; every shrink step of a schedule is smaller or narrower, never the same.
#include "board/settings.h"
#include "devices/fault.h"
#include "tools/tavrel-sweep/hunt.h"

#include "fuzz_support.h"
#include "sweep_registry.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace tavrel;
using namespace tavrel::sweep;

using tavrel::fuzz::require;

const SettingsRegistry& registry() {
  return tavrel::fuzz::sweep_registry();
}

void check_schedule(const HuntSpace& space, const Schedule& schedule) {
  require(schedule.windows.size() <= space.faults.windows_max);
  for (const FaultWindow& window : schedule.windows) {
    require(window.device < space.faults.devices.size());
    require(window.until > window.from && window.from >= 0);
    require(!window.kind.empty());
  }
  for (const RateWrite& write : schedule.writes) {
    require(write.code >= 0 && write.code <= 7 && write.at >= 0);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CampaignContext context;
  context.registry = &registry();
  context.read = [](const std::string&, std::string* error) -> std::optional<std::string> {
    *error = "no such file";
    return std::nullopt;
  };
  std::string error;
  const auto hunt = parse_hunt(text, "h.yaml", context, &error);
  if (!hunt) {
    require(tavrel::fuzz::well_placed(error, "h.yaml"));
    return 0;
  }
  const FaultSpace& faults = hunt->space.faults;
  require(!faults.devices.empty() && faults.kinds_of.size() == faults.devices.size());
  require(faults.windows_min >= 1 && faults.windows_min <= faults.windows_max);
  require(faults.start_from <= faults.start_until);
  require(faults.length_min >= kMicrosecond && faults.length_min <= faults.length_max);
  std::uint64_t state = hunt->seed;
  Schedule schedule = draw_schedule(hunt->space, state);
  for (int i = 0; i < 8; ++i) {
    check_schedule(hunt->space, schedule);
    for (const Schedule& step : shrink_steps(schedule)) {
      require(!(step == schedule) && step.size() <= schedule.size());
    }
    require(params_of(hunt->space, schedule).empty() == (schedule.size() == 0));
    schedule = mutate(hunt->space, schedule, state);
  }
  return 0;
}
