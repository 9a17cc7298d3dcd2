/*
 * Turns a node's fault settings into the time windows in which each fault was in force, and I2C
 * transfers into the converter readings they carried. The timeline records the settings' values at
 * construction, adds changes as they are signalled, and computes windows only when asked. Readings
 * need transfers in bus order, because earlier writes decide which register a read returns.
 */
#include "observe/run_picture_data.h"

#include "board/check.h"
#include "devices/fault.h"
#include "node/node.h"
#include "node/schematic.h"

#include <algorithm>
#include <utility>

namespace tavrel::sim {

FaultTimeline::FaultTimeline(node::Node& node) {
  // Even a setting that never changes gets a plan from time 0, which the check in on_change relies
  // on.
  for (const SettingDefinition* setting : node::settings_registry().all()) {
    if (setting->key.ends_with(".fault")) {
      plans_.push_back({setting->key, 0, node.settings().get(setting->key)});
    }
  }
  node.setting_changes().subscribe<&FaultTimeline::on_change>(*this);
}

void FaultTimeline::on_change(const node::Node::SettingChange& change) {
  if (!change.key.ends_with(".fault")) {
    return;
  }
  // After the last plan of its key, so that each key's plans stay in time order.
  auto last = std::find_if(plans_.rbegin(), plans_.rend(),
                           [&change](const Plan& plan) { return plan.key == change.key; });
  TAVREL_CHECK(last != plans_.rend(), "every fault setting has a plan from the start");
  // The base of the reverse iterator is the place just after the found plan, so one key's plans
  // stay adjacent and windows() finds a successor at i + 1.
  plans_.insert(last.base(), Plan{std::string(change.key), change.at, std::string(change.value)});
}

std::vector<FaultWindow> FaultTimeline::windows(Picoseconds end) const {
  std::vector<FaultWindow> out;
  std::string error;
  for (std::size_t i = 0; i < plans_.size(); ++i) {
    const Plan& plan = plans_[i];
    // Drops the six characters of ".fault", so "adc1.fault" gives "adc1".
    const std::string device = plan.key.substr(0, plan.key.size() - 6);
    const bool replaced = i + 1 < plans_.size() && plans_[i + 1].key == plan.key;
    const Picoseconds plan_until = replaced ? plans_[i + 1].from : end;
    // The node took the value, so it parses.
    const auto parsed =
        devices::FaultPlan::parse(plan.value, devices::FaultKinds::bus_and_ready_line, &error);
    TAVREL_CHECK(parsed.has_value(), "a fault plan the node took parses");
    for (const devices::FaultPlan::Window& window : parsed->windows()) {
      // A window from 2 s to 10 s in a plan in force from 5 s to 8 s comes out as 5 s to 8 s.
      const Picoseconds from = std::max(window.from, plan.from);
      const Picoseconds until = std::min({window.until, plan_until, end});
      if (window.fault != devices::Fault::none && from < until) {
        out.push_back({device, std::string(devices::fault_name(window.fault)), from, until});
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
        pointer_[channel] = transfer.bytes[0];
      }
    } else if (pointer_[channel] == 0 && transfer.bytes.size() >= 2) {
      // The high byte comes first and the result is signed: 0xFF, 0x38 gives -200.
      return Reading{channel, static_cast<std::int16_t>(static_cast<std::uint16_t>(
                                  transfer.bytes[0] << 8 | transfer.bytes[1]))};
    }
  }
  return std::nullopt;
}

} // namespace tavrel::sim
