/*
 * Turns a run's fault settings into time windows and its bus transfers into converter readings.
 * fault_windows lays the scenario's changes over the initial settings and clips each plan to the
 * stretch it was in force. ConverterReadings must see transfers in bus order, since whether a read
 * counts depends on the register pointer left by the writes before it.
 */
#include "tools/tavrel-sim/outputs/run_picture_data.h"

#include "devices/fault.h"
#include "node/node.h"
#include "node/schematic.h"

#include <algorithm>
#include <utility>

namespace tavrel::sim {

std::vector<FaultWindow> fault_windows(const std::vector<std::string>& assignments,
                                       const Scenario* scenario, Picoseconds end) {
  std::vector<FaultWindow> out;
  std::string error;
  const auto settings = node::settings_from(assignments, &error);
  if (!settings) {
    return out;
  }
  for (const SettingDefinition* setting : node::settings_registry().all()) {
    const std::string& key = setting->key;
    if (!key.ends_with(".fault")) {
      continue;
    }
    const std::string device = key.substr(0, key.size() - 6);
    // The plan in force from each time on: the setting, then each scenario step that changed it.
    std::vector<std::pair<Picoseconds, std::string>> plans{{0, settings->get(key)}};
    if (scenario != nullptr) {
      for (const ScenarioStep& step : scenario->steps) {
        if (step.kind == ScenarioStep::Kind::set && step.key == key) {
          plans.emplace_back(step.at, step.value);
        }
      }
    }
    // Each plan lasts until the next one starts, so the steps must be in time order. With a fault
    // window of 2 to 8 ms in the settings and a step at 5 ms, the first plan yields 2 to 5 ms. Of
    // two steps at the same time, the earlier covers nothing and the from < until test drops it.
    for (std::size_t i = 0; i < plans.size(); ++i) {
      const Picoseconds plan_from = plans[i].first;
      const Picoseconds plan_until = i + 1 < plans.size() ? plans[i + 1].first : end;
      const auto plan = devices::FaultPlan::parse(plans[i].second,
                                                  devices::FaultKinds::bus_and_ready_line, &error);
      if (!plan) {
        continue;
      }
      for (const devices::FaultPlan::Window& window : plan->windows()) {
        const Picoseconds from = std::max(window.from, plan_from);
        const Picoseconds until = std::min({window.until, plan_until, end});
        if (window.fault != devices::Fault::none && from < until) {
          out.push_back({device, std::string(devices::fault_name(window.fault)), from, until});
        }
      }
    }
  }
  return out;
}

// The channels are the schematic's first sites, in the report's order (a, then b).
static_assert(node::kSchematic[0].type == &devices::kConverterPart &&
              node::kSchematic[1].type == &devices::kConverterPart);

std::optional<ConverterReadings::Reading>
ConverterReadings::on_transfer(const I2cTransfer& transfer) {
  for (std::size_t channel = 0; channel < pointer_.size(); ++channel) {
    const node::PartSite& site = node::kSchematic[channel];
    if (site.address != transfer.address || !transfer.ok) {
      continue;
    }
    if (transfer.op == I2cTransfer::Op::write) {
      if (!transfer.bytes.empty()) {
        // Only the first byte of a write moves the pointer; bytes after it are ignored here.
        pointer_[channel] = transfer.bytes[0];
      }
    } else if (pointer_[channel] == 0 && transfer.bytes.size() >= 2) {
      // Joined as unsigned, then converted, so the top bit becomes the sign: 0xFF 0xFE gives
      // 0xFFFE, which is -2.
      return Reading{channel, static_cast<std::int16_t>(static_cast<std::uint16_t>(
                                  transfer.bytes[0] << 8 | transfer.bytes[1]))};
    }
  }
  return std::nullopt;
}

} // namespace tavrel::sim
