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
//   byte has left it. A `during` expectation reads its variable wherever the kernel says a change
//   is observable (Kernel::observe_changes), from an event at its window's start on, and keeps
//   the first value out of bounds with its time; the kernel hook is installed only when the
//   scenario has one.
// - Every outcome says what was seen, held or not ("it was 7", "it came at 2.963867s"): the
//   verbose pass lists it. Times the file wrote appear as written, times the run found as
//   seconds (format_seconds_fixed).
// - `judge` (after the run; it may be called more than once) gives every expectation's outcome,
//   in the file's order, then the problems that belong to no expectation (a step the node
//   refused, a halt the scenario did not expect). `finish` judges, writes one line for each
//   failed one to `out` ("FILE:LINE:COLUMN: expected ...; ...") and a closing line, and returns
//   the verdict. A run interrupted (Ctrl-C, SIGTERM, its stdout closed) before its end is judged
//   only on what had failed for good by then (a variable check, a text missing at its time, a
//   text seen that must never be, a step the node refused); with none, its verdict is
//   `interrupted`, never `passed`: what was left unrun cannot pass. A scenario that expects the
//   interruption (`ends: interrupted`) is judged in full. Nothing here changes what the node does
//   but the steps.
// - `on_first_seen` callbacks run when a `never` expectation's text is first seen on the line,
//   with the expectation's index and the time its last byte left the wire.
// - Plausibility expectations (`tracks`, `plausible`; scenario/plausibility.h) follow each
//   reading's part from `start` on: its inputs as the model holds them at the start and as the
//   node's setting_changes() change them, the instants it samples (a converter's conversions(),
//   the I2C transfers it acknowledged), the reads that reached the firmware and, for a converter,
//   the reports that carried its channel (the run report's ledger, once `hear_reports` gave it);
//   the global is read wherever the kernel says a change is observable. Subscribed only when the
//   scenario has such an expectation.
// - Memory does not grow with the run: the serial tail is bounded by the longest text looked for,
//   the current line by kLongestSerialLine.
#pragma once

#include "node/node.h"
#include "node/run_report.h"
#include "observe/run_record.h"
#include "observe/serial_lines.h"
#include "scenario/plausibility.h"
#include "scenario/scenario.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tavrel::sim {

class ScenarioRun {
public:
  using ReaderSwitch = std::function<void(bool attach)>;
  using SeenCallback = std::function<void(std::size_t expectation, Picoseconds at)>;

  static std::unique_ptr<ScenarioRun> start(std::shared_ptr<const Scenario> scenario,
                                            node::Node& node, ReaderSwitch reader,
                                            std::string* error);
  ScenarioRun(const ScenarioRun&) = delete;
  ScenarioRun& operator=(const ScenarioRun&) = delete;

  void serial_byte(std::uint8_t byte, Picoseconds left_wire);
  void report_written(Picoseconds last_byte_end);
  // Subscribe the two above: every byte leaving `uart`'s wire, every report `report` counts.
  void hear_wire(Uart& uart);
  void hear_reports(node::RunReport& report);

  std::vector<ExpectationOutcome> judge(const nlohmann::json& report, RunEnd end,
                                        const std::string& end_detail, Picoseconds now) const;
  enum class Verdict { passed, failed, interrupted };
  // Interrupted before its end, and the scenario did not expect it: no verdict.
  bool cut_short_by(RunEnd end) const;
  // How `finish` writes: `verbose` adds a line for each expectation that held, with what was
  // seen; `listing` (several scenarios in turn) closes with "PASS FILE" or "FAIL FILE: ..."
  // rather than "tavrel-sim: scenario FILE: passed (...)".
  struct Style {
    bool verbose = false;
    bool listing = false;
  };
  Verdict finish(const nlohmann::json& report, RunEnd end, const std::string& end_detail,
                 Picoseconds now, std::ostream& out, Style style);
  // As finish, for outcomes `judge` already gave.
  Verdict write_verdict(const std::vector<ExpectationOutcome>& outcomes, RunEnd end,
                        const std::string& end_detail, Picoseconds now, std::ostream& out,
                        Style style) const;

  void on_first_seen(SeenCallback callback) { seen_callbacks_.push_back(std::move(callback)); }
  const Scenario& scenario() const { return scenario_; }

  // What the run keeps as it goes, which the judgement of each kind reads (scenario_run.cpp).
  // An expectation judged while the run went (a variable check, a text missing at its time), or
  // a problem that belongs to no expectation (`expectation` ExpectationOutcome::kNone).
  struct Judged {
    std::size_t expectation;
    bool held;
    std::string seen; // what was seen instead, when it did not hold
  };
  // A `during` expectation as the run goes.
  struct Watch {
    bool started = false;
    bool out_of_bounds = false;
    std::uint32_t last = 0;
    std::uint64_t values = 0; // values judged: the first and every change
    double lowest = 0;
    double highest = 0;
    Picoseconds failed_at = 0;
    std::string failed_value;
  };

private:
  ScenarioRun(std::shared_ptr<const Scenario> scenario, node::Node& node, ReaderSwitch reader,
              HostTable table);

  void schedule();
  void check_variable(std::size_t index);
  void watch_variables();
  void line_ended(Picoseconds left_wire);
  void watch_plausibility();
  PartHistory& history_of(const node::Reading& reading);
  void on_setting_change(const node::Node::SettingChange& change);
  void on_transfer(const I2cTransfer& transfer);
  void observe_readings();

  std::shared_ptr<const Scenario> owned_;
  const Scenario& scenario_;
  node::Node& node_;
  ReaderSwitch reader_;
  HostTable table_;
  std::vector<Judged> judged_;
  // Per expectation: when its serial text was first seen (serial kinds), reports counted.
  std::vector<std::optional<Picoseconds>> first_seen_;
  std::vector<std::uint64_t> reports_;
  std::vector<Watch> watches_;
  std::vector<std::string> matched_line_; // line kinds: the first line that matched
  SerialLines lines_{kLongestSerialLine}; // the last whole line (for messages) and the current one
  bool any_pattern_ = false;
  std::string tail_; // the wire's last bytes, at most tail_limit_
  std::size_t tail_limit_ = 0;
  std::vector<SeenCallback> seen_callbacks_;
  // Plausibility: each part's history, and per expectation its check and the global it reads.
  std::vector<std::unique_ptr<PartHistory>> histories_;
  std::vector<std::optional<PlausibilityCheck>> checks_;
  std::vector<HostElement> check_elements_;
  std::vector<std::uint64_t> reported_; // heard by reports: the channel's count so far
  node::RunReport* report_ = nullptr;
};

} // namespace tavrel::sim
