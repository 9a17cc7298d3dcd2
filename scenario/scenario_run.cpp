#include "scenario/scenario_run.h"

#include "board/debug_access.h"
#include "board/host_text.h"
#include "board/quote.h"
#include "node/run_report.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>

namespace tavrel::sim {

namespace {

// Bytes of the line shown when an expected text was not there.
constexpr std::size_t kShownTail = 40;

std::string place_text(const Scenario& scenario, const FilePlace& place) {
  return scenario.path + ':' + std::to_string(place.line) + ':' + std::to_string(place.column);
}

// Bytes of a matching line shown in messages.
constexpr std::size_t kShownLine = 60;

bool within(double value, const ScenarioExpectation& expectation) {
  if (std::isnan(value)) {
    return false; // no bound says anything of it
  }
  if (expectation.equals && value != *expectation.equals) {
    return false;
  }
  if (expectation.at_least && value < *expectation.at_least) {
    return false;
  }
  return !(expectation.at_most && value > *expectation.at_most);
}

} // namespace

std::unique_ptr<ScenarioRun> ScenarioRun::start(std::shared_ptr<const Scenario> scenario,
                                                node::Node& node, ReaderSwitch reader,
                                                std::string* error) {
  auto table = HostTable::resolve(error);
  if (!table) {
    return nullptr;
  }
  std::unique_ptr<ScenarioRun> run(
      new ScenarioRun(std::move(scenario), node, std::move(reader), *table));
  run->schedule();
  run->watch_variables();
  return run;
}

ScenarioRun::ScenarioRun(std::shared_ptr<const Scenario> scenario, node::Node& node,
                         ReaderSwitch reader, HostTable table)
    : owned_(std::move(scenario)), scenario_(*owned_), node_(node), reader_(std::move(reader)),
      table_(table), first_seen_(scenario_.expectations.size()),
      reports_(scenario_.expectations.size(), 0), watches_(scenario_.expectations.size()),
      matched_line_(scenario_.expectations.size()) {
  tail_limit_ = kShownTail;
  for (const ScenarioExpectation& expectation : scenario_.expectations) {
    if (expectation.pattern) {
      any_pattern_ = true;
    } else {
      tail_limit_ = std::max(tail_limit_, expectation.text.size());
    }
  }
}

void ScenarioRun::schedule() {
  Timeline& timeline = node_.board().timeline();
  for (const ScenarioStep& step : scenario_.steps) {
    timeline.at(step.at, [this, &step] {
      switch (step.kind) {
      case ScenarioStep::Kind::write: {
        write_host_word(node_.board(), table_, step.element, step.word, "scenario");
        break;
      }
      case ScenarioStep::Kind::set: {
        std::string error;
        TraceWriter& trace = node_.board().trace();
        if (trace.enabled()) {
          trace.write(node_.board().now(), "setting",
                      {{"key", step.key}, {"value", step.value}, {"via", "scenario"}});
        }
        if (!node_.change_setting(step.key, step.value, &error)) {
          // Validated when the file was read; a refusal now is the node's, and says why.
          judged_.push_back(
              {SIZE_MAX, false, place_text(scenario_, step.place) + ": the step failed: " + error});
        }
        break;
      }
      case ScenarioStep::Kind::serial_reader:
        if (reader_) {
          reader_(step.attach);
        }
        break;
      }
    });
  }
  for (std::size_t index = 0; index < scenario_.expectations.size(); ++index) {
    const ScenarioExpectation& expectation = scenario_.expectations[index];
    if (expectation.kind == ScenarioExpectation::Kind::variable ||
        expectation.kind == ScenarioExpectation::Kind::variable_within) {
      timeline.at(expectation.at, [this, index] { check_variable(index); });
    } else if (expectation.kind == ScenarioExpectation::Kind::variable_during) {
      // The value at the window's start counts even if it never changes; the event's own
      // observation (after it) judges it.
      timeline.at(expectation.from, [this, index] { watches_[index].started = true; });
    } else if (expectation.kind == ScenarioExpectation::Kind::line_matches) {
      timeline.at(expectation.at, [this, index] {
        if (!first_seen_[index]) {
          judged_.push_back(
              {index, false,
               last_line_.empty() && line_.empty()
                   ? "no line had been sent"
                   : "the last line was " +
                         quote_excerpt(last_line_.empty() ? line_ : last_line_, kShownLine)});
        }
      });
    } else if (expectation.kind == ScenarioExpectation::Kind::serial_seen) {
      // What the line had carried by then, kept for the message should the text be missing.
      timeline.at(expectation.at, [this, index] {
        if (!first_seen_[index]) {
          const std::string shown =
              tail_.size() > kShownTail ? tail_.substr(tail_.size() - kShownTail) : tail_;
          judged_.push_back(
              {index, false,
               tail_.empty() ? "nothing had been sent"
                             : "the line's last bytes were " + quote_excerpt(shown, kShownTail)});
        }
      });
    }
  }
}

void ScenarioRun::check_variable(std::size_t index) {
  const ScenarioExpectation& expectation = scenario_.expectations[index];
  const std::uint32_t word = table_.read(expectation.element);
  const HostType type = kHostVariables[expectation.element.variable].type;
  const double value = host_value_as_number(type, word);
  bool held = word == expectation.word;
  if (expectation.kind == ScenarioExpectation::Kind::variable_within) {
    held = within(value, expectation);
  } else if (expectation.tolerance) {
    held = std::fabs(value - expectation.value) <= *expectation.tolerance;
  }
  judged_.push_back({index, held, "it was " + format_host_value(type, word)});
}

void ScenarioRun::watch_variables() {
  bool any = false;
  for (const ScenarioExpectation& expectation : scenario_.expectations) {
    any = any || expectation.kind == ScenarioExpectation::Kind::variable_during;
  }
  if (!any) {
    return;
  }
  node_.kernel().observe_changes([this] {
    const Picoseconds now = node_.board().now();
    for (std::size_t index = 0; index < scenario_.expectations.size(); ++index) {
      const ScenarioExpectation& expectation = scenario_.expectations[index];
      Watch& watch = watches_[index];
      if (expectation.kind != ScenarioExpectation::Kind::variable_during || !watch.started ||
          watch.out_of_bounds || (expectation.until && now >= *expectation.until)) {
        continue;
      }
      const std::uint32_t word = table_.read(expectation.element);
      if (watch.values > 0 && word == watch.last) {
        continue;
      }
      const HostType type = kHostVariables[expectation.element.variable].type;
      const double value = host_value_as_number(type, word);
      watch.lowest = watch.values == 0 ? value : std::min(watch.lowest, value);
      watch.highest = watch.values == 0 ? value : std::max(watch.highest, value);
      watch.last = word;
      ++watch.values;
      if (!within(value, expectation)) {
        watch.out_of_bounds = true;
        watch.failed_at = now;
        watch.failed_value = format_host_value(type, word);
      }
    }
  });
}

void ScenarioRun::line_ended(Picoseconds left_wire) {
  if (!line_.empty() && line_.back() == '\r') {
    line_.pop_back();
  }
  for (std::size_t index = 0; index < scenario_.expectations.size(); ++index) {
    const ScenarioExpectation& expectation = scenario_.expectations[index];
    if (expectation.pattern && !first_seen_[index] &&
        RE2::PartialMatch(line_, *expectation.pattern)) {
      first_seen_[index] = left_wire;
      matched_line_[index] = line_;
      if (expectation.kind == ScenarioExpectation::Kind::line_never_matches) {
        for (const SeenCallback& callback : seen_callbacks_) {
          callback(index, left_wire);
        }
      }
    }
  }
  last_line_.swap(line_);
  line_.clear();
}

void ScenarioRun::serial_byte(std::uint8_t byte, Picoseconds left_wire) {
  if (any_pattern_) {
    if (byte == '\n') {
      line_ended(left_wire);
    } else if (line_.size() < kLongestSerialLine) {
      line_.push_back(static_cast<char>(byte));
    }
  }
  tail_.push_back(static_cast<char>(byte));
  if (tail_.size() > 2 * tail_limit_) {
    tail_.erase(0, tail_.size() - tail_limit_);
  }
  for (std::size_t index = 0; index < scenario_.expectations.size(); ++index) {
    const ScenarioExpectation& expectation = scenario_.expectations[index];
    if ((expectation.kind == ScenarioExpectation::Kind::serial_seen ||
         expectation.kind == ScenarioExpectation::Kind::serial_never) &&
        !first_seen_[index] && tail_.ends_with(expectation.text)) {
      first_seen_[index] = left_wire;
      if (expectation.kind == ScenarioExpectation::Kind::serial_never) {
        for (const SeenCallback& callback : seen_callbacks_) {
          callback(index, left_wire);
        }
      }
    }
  }
}

void ScenarioRun::report_written(Picoseconds last_byte_end) {
  for (std::size_t index = 0; index < scenario_.expectations.size(); ++index) {
    const ScenarioExpectation& expectation = scenario_.expectations[index];
    if (expectation.kind == ScenarioExpectation::Kind::reports &&
        last_byte_end >= expectation.from &&
        (!expectation.until || last_byte_end < *expectation.until)) {
      ++reports_[index];
    }
  }
}

std::vector<ExpectationOutcome> ScenarioRun::judge(const nlohmann::json& report, RunEnd end,
                                                   const std::string& end_detail,
                                                   Picoseconds now) const {
  // Judged while the run went: variable checks and the snapshots of missing texts.
  std::vector<const Judged*> by_expectation(scenario_.expectations.size(), nullptr);
  std::vector<ExpectationOutcome> outcomes;
  std::vector<ExpectationOutcome> apart;
  for (const Judged& judged : judged_) {
    if (judged.expectation == SIZE_MAX) {
      ExpectationOutcome outcome;
      outcome.held = false;
      outcome.place = scenario_.path;
      outcome.message = judged.seen;
      apart.push_back(outcome);
    } else {
      by_expectation[judged.expectation] = &judged;
    }
  }
  const bool cut_short = cut_short_by(end);
  bool end_expected = false;
  for (std::size_t index = 0; index < scenario_.expectations.size(); ++index) {
    const ScenarioExpectation& expectation = scenario_.expectations[index];
    const Judged* judged = by_expectation[index];
    using Kind = ScenarioExpectation::Kind;
    const bool seen_line =
        expectation.kind == Kind::serial_seen || expectation.kind == Kind::line_matches;
    const bool never_line =
        expectation.kind == Kind::serial_never || expectation.kind == Kind::line_never_matches;
    if (cut_short) {
      // Only what had failed for good when the run was cut short is judged.
      const bool failed_for_good =
          (judged != nullptr && !judged->held) || (never_line && first_seen_[index]) ||
          (seen_line && first_seen_[index] && *first_seen_[index] > expectation.at) ||
          (expectation.kind == Kind::variable_during && watches_[index].out_of_bounds);
      if (!failed_for_good) {
        continue;
      }
    }
    ExpectationOutcome outcome;
    outcome.index = index;
    outcome.place = place_text(scenario_, expectation.place);
    outcome.expected = expectation.describe();
    std::string& seen = outcome.seen;
    bool& held = outcome.held;
    const bool line =
        expectation.kind == Kind::line_matches || expectation.kind == Kind::line_never_matches;
    const auto what_came = [&] {
      return line ? "the line " + quote_excerpt(matched_line_[index], kShownLine) + " came"
                  : std::string("it came");
    };
    switch (expectation.kind) {
    case Kind::variable:
    case Kind::variable_within:
      outcome.from = expectation.at;
      if (judged == nullptr) {
        held = false;
        seen = "the run ended at " + format_seconds_fixed(now) + " before the check";
      } else {
        held = judged->held;
        seen = judged->seen;
      }
      break;
    case Kind::variable_during: {
      const Watch& watch = watches_[index];
      outcome.from = expectation.from;
      outcome.until = expectation.until.value_or(now);
      if (watch.out_of_bounds) {
        held = false;
        outcome.from = watch.failed_at;
        outcome.until.reset();
        seen = "it was " + watch.failed_value + " at " + format_seconds_fixed(watch.failed_at);
      } else if (!watch.started || watch.values == 0) {
        held = false;
        seen = "the run ended at " + format_seconds_fixed(now) + " before the window";
      } else {
        seen = count_of(watch.values, "value", "values") + " seen, " +
               (watch.values == 1 ? format_number(watch.lowest)
                                  : "from " + format_number(watch.lowest) + " to " +
                                        format_number(watch.highest));
      }
      break;
    }
    case Kind::serial_seen:
    case Kind::line_matches:
      held = first_seen_[index] && *first_seen_[index] <= expectation.at;
      outcome.from = first_seen_[index] && held ? *first_seen_[index] : expectation.at;
      if (first_seen_[index]) {
        seen = what_came() + " at " + format_seconds_fixed(*first_seen_[index]);
      } else if (judged != nullptr) {
        seen = judged->seen;
      } else {
        seen = "the run ended at " + format_seconds_fixed(now);
      }
      break;
    case Kind::serial_never:
    case Kind::line_never_matches:
      held = !first_seen_[index];
      if (!held) {
        outcome.from = *first_seen_[index];
        seen =
            (line ? "the line " + quote_excerpt(matched_line_[index], kShownLine) + " was seen at "
                  : std::string("it was seen at ")) +
            format_seconds_fixed(*first_seen_[index]);
      } else {
        seen = "not seen in the run's " + format_seconds_fixed(now);
      }
      break;
    case Kind::reports:
      held = within(static_cast<double>(reports_[index]), expectation);
      outcome.from = expectation.from;
      outcome.until = expectation.until.value_or(now);
      seen = count_of(reports_[index], "report", "reports");
      break;
    case Kind::figure: {
      const auto value = node::figure_at(report, expectation.figure);
      held = value && within(*value, expectation);
      seen = value ? "it was " + format_number(*value) : "it has no value in this run";
      break;
    }
    case Kind::ends:
      end_expected = true;
      held = end == expectation.end;
      outcome.from = now;
      seen = std::string("it ended by ") + run_end_name(end);
      if (!end_detail.empty()) {
        seen += " (" + end_detail + ")";
      }
      break;
    }
    if (!held) {
      outcome.message = outcome.place + ": expected " + outcome.expected + "; " + seen;
    }
    outcomes.push_back(std::move(outcome));
  }
  if (!end_expected && end != RunEnd::duration && end != RunEnd::interrupted) {
    ExpectationOutcome outcome;
    outcome.held = false;
    outcome.place = scenario_.path;
    outcome.from = now;
    outcome.message = scenario_.path + ": expected the run to end by its duration; it ended by " +
                      run_end_name(end);
    if (!end_detail.empty()) {
      outcome.message += " (" + end_detail + ")";
    }
    apart.push_back(outcome);
  }
  // The step failures come first, as they always have in the printed lines.
  std::vector<ExpectationOutcome> ordered;
  for (ExpectationOutcome& outcome : apart) {
    if (!outcome.from) {
      ordered.push_back(std::move(outcome));
    }
  }
  for (ExpectationOutcome& outcome : outcomes) {
    ordered.push_back(std::move(outcome));
  }
  for (ExpectationOutcome& outcome : apart) {
    if (outcome.from) {
      ordered.push_back(std::move(outcome));
    }
  }
  return ordered;
}

bool ScenarioRun::cut_short_by(RunEnd end) const {
  bool interruption_expected = false;
  for (const ScenarioExpectation& expectation : scenario_.expectations) {
    interruption_expected =
        interruption_expected || (expectation.kind == ScenarioExpectation::Kind::ends &&
                                  expectation.end == RunEnd::interrupted);
  }
  return end == RunEnd::interrupted && !interruption_expected;
}

ScenarioRun::Verdict ScenarioRun::finish(const nlohmann::json& report, RunEnd end,
                                         const std::string& end_detail, Picoseconds now,
                                         std::ostream& out, Style style) {
  return write_verdict(judge(report, end, end_detail, now), end, end_detail, now, out, style);
}

ScenarioRun::Verdict ScenarioRun::write_verdict(const std::vector<ExpectationOutcome>& outcomes,
                                                RunEnd end, const std::string& end_detail,
                                                Picoseconds now, std::ostream& out,
                                                Style style) const {
  std::size_t failures = 0;
  std::size_t failed_expectations = 0;
  for (const ExpectationOutcome& outcome : outcomes) {
    if (!outcome.held) {
      out << "tavrel-sim: " << outcome.message << '\n';
      ++failures;
      failed_expectations += outcome.index != ExpectationOutcome::kNone ? 1 : 0;
    }
  }
  const std::size_t total = scenario_.expectations.size();
  const std::string expectations = count_of(total, "expectation", "expectations");
  if (failures == 0 && cut_short_by(end)) {
    out << "tavrel-sim: scenario " << scenario_.path << ": interrupted at "
        << format_seconds_fixed(now)
        << (end_detail.empty() ? std::string() : " (" + end_detail + ")")
        << " before its end; no verdict (" << expectations << ")\n";
    return Verdict::interrupted;
  }
  if (failures == 0) {
    if (style.verbose) {
      for (const ExpectationOutcome& outcome : outcomes) {
        out << "tavrel-sim: " << outcome.place << ": held: " << outcome.expected << "; "
            << outcome.seen << '\n';
      }
    }
    if (style.listing) {
      out << "PASS " << scenario_.path << '\n';
    } else {
      out << "tavrel-sim: scenario " << scenario_.path << ": passed ("
          << count_of(total, "expectation held", "expectations held") << ")\n";
    }
    return Verdict::passed;
  }
  const std::string problems = count_of(failures, "problem", "problems");
  if (style.listing) {
    out << "FAIL " << scenario_.path << ": " << problems << " (" << failed_expectations << " of "
        << expectations << " failed)\n";
  } else {
    out << "tavrel-sim: scenario " << scenario_.path << ": failed (" << problems << ", "
        << expectations << ")\n";
  }
  return Verdict::failed;
}

} // namespace tavrel::sim
