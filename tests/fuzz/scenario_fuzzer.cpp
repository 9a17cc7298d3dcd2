// libFuzzer target: the scenario file's reader, on any text.
//
// Beyond not crashing under AddressSanitizer and UndefinedBehaviorSanitizer, every input must keep
// the reader's promises; a broken one traps:
// - a refused file gets one line "FILE:LINE:COLUMN: ..." with a line and column of 1 or more;
// - an accepted file has a duration, its steps in time order, and no step or check after the end;
// - a step that changes a setting names one the run may change, with a value its validator takes;
// - a serial_matches expectation has its compiled expression, a window its start before its end,
//   and bounds that some value meets.
#include "board/settings.h"
#include "devices/fault.h"
#include "scenario/scenario.h"

#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace tavrel;
using namespace tavrel::sim;

using tavrel::fuzz::require;

// A few settings of each kind the node has: a signal-like number, a fault, a time.
const SettingsRegistry& registry() {
  static const SettingsRegistry settings = [] {
    SettingsRegistry made;
    made.add({"adc1.code", "0", "converter input", [](std::string_view value) {
                return parse_number(value) ? std::nullopt
                                           : std::optional<std::string>("not a number");
              }});
    made.add({"adc1.fault", "none", "fault", [](std::string_view value) {
                return devices::FaultPlan::check(value, devices::FaultKinds::bus_and_ready_line);
              }});
    made.add({"i2c.timeout", "25ms", "time-out", duration_at_least(kMillisecond)});
    return made;
  }();
  return settings;
}

// A few figures of each kind the run report has.
const std::string kFigures[] = {
    "virtual_s",          "ledger_balanced",      "serial_bytes",
    "latency_ms.p99",     "channels.adc1.missed", "channels.adc2.missed",
    "bus.total.timeouts", "bus.0x40.nacks",       "bus.0x44.timeouts",
    "bus.0x48.timeouts",  "bus.0x49.timeouts"};

bool changeable(std::string_view key) {
  return key.starts_with("adc1.");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ScenarioContext context{&registry(), HostWritePolicy{}, std::nullopt, &changeable,
                                kFigures};
  std::string error;
  const auto scenario = parse_scenario(text, "f.yaml", context, &error);
  if (!scenario) {
    require(tavrel::fuzz::well_placed(error, "f.yaml"));
    return 0;
  }
  require(scenario->duration.has_value() && *scenario->duration > 0);
  Picoseconds previous = 0;
  for (const ScenarioStep& step : scenario->steps) {
    require(step.at >= previous && step.at <= *scenario->duration);
    previous = step.at;
    if (step.kind == ScenarioStep::Kind::set) {
      const SettingDefinition* declared = registry().find(step.key);
      require(declared != nullptr && changeable(step.key) && !declared->validate(step.value.text));
    }
  }
  for (const ScenarioExpectation& expectation : scenario->expectations) {
    require(expectation.at <= *scenario->duration && expectation.from <= *scenario->duration);
    require(!expectation.describe().empty());
    const bool line = expectation.kind == ScenarioExpectation::Kind::line_matches ||
                      expectation.kind == ScenarioExpectation::Kind::line_never_matches;
    require(line == (expectation.pattern != nullptr));
    require(!expectation.until || expectation.from < *expectation.until);
    require(!(expectation.at_least && expectation.at_most) ||
            *expectation.at_least <= *expectation.at_most);
  }
  return 0;
}
