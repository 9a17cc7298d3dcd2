// A scenario's steps and expectations on a running node.
//
// Contract:
// - `start` runs while the session is assembled (virtual time 0, before any task): it schedules
//   every step and every variable check on the node's timeline, steps first, in the scenario's
//   order, so at an instant where both fall a check sees the step. It fails (nullptr, one line)
//   only when the host-visible variables cannot be resolved.
// - Steps: a write stores the word through the debug table (traced as "host_write" via
//   "scenario"); a set goes to Node::change_setting at its time; attach/detach calls the session's
//   serial-reader switch.
// - Observations: `serial_byte` for every byte that leaves the wire (whether or not a reader is
//   attached: the expectation is about the line), `report_written` for every report whose last
//   byte has left it.
// - `finish` runs once after the run: it judges the expectations not judged yet (the serial
//   texts, report windows, figures from `report`, the run's end), writes one line for each failed
//   one to `out` ("FILE:LINE:COLUMN: expected ...; ...") and a closing line, and returns the
//   verdict. A run interrupted (Ctrl-C, SIGTERM, its stdout closed) before its end is judged only
//   on what had failed for good by then (a variable check, a text missing at its time, a text
//   seen that must never be, a step the node refused); with none, its verdict is `interrupted`,
//   never `passed`: what was left unrun cannot pass. A scenario that expects the interruption
//   (`ends: interrupted`) is judged in full. Nothing here changes what the node does but the
//   steps.
// - Memory does not grow with the run: the serial tail is bounded by the longest text looked for.
#pragma once

#include "node/node.h"
#include "tools/tavrel-sim/scenario.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace tavrel::sim {

class ScenarioRun {
public:
  using ReaderSwitch = std::function<void(bool attach)>;

  static std::unique_ptr<ScenarioRun> start(std::shared_ptr<const Scenario> scenario,
                                            node::Node& node, ReaderSwitch reader,
                                            std::string* error);
  ScenarioRun(const ScenarioRun&) = delete;
  ScenarioRun& operator=(const ScenarioRun&) = delete;

  void serial_byte(std::uint8_t byte, Picoseconds left_wire);
  void report_written(Picoseconds last_byte_end);

  enum class Verdict { passed, failed, interrupted };
  Verdict finish(const nlohmann::json& report, RunEnd end, const std::string& end_detail,
                 Picoseconds now, std::ostream& out);

private:
  struct Judged {
    std::size_t expectation;
    bool held;
    std::string seen; // what was seen instead, when it did not hold
  };
  ScenarioRun(std::shared_ptr<const Scenario> scenario, node::Node& node, ReaderSwitch reader,
              HostTable table);
  void schedule();
  void check_variable(std::size_t index);

  std::shared_ptr<const Scenario> owned_;
  const Scenario& scenario_;
  node::Node& node_;
  ReaderSwitch reader_;
  HostTable table_;
  std::vector<Judged> judged_;
  // Per expectation: when its serial text was first seen (serial kinds), reports counted.
  std::vector<std::optional<Picoseconds>> first_seen_;
  std::vector<std::uint64_t> reports_;
  std::string tail_; // the wire's last bytes, at most tail_limit_
  std::size_t tail_limit_ = 0;
};

} // namespace tavrel::sim
