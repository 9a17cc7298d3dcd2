/*
 * Plays a scenario against a live node and judges what it expected. Starting a run puts the steps
 * and timed checks on the board's timeline and subscribes to the variables, settings, conversions
 * and I2C transfers that the expectations need; the serial line and the reports are connected by
 * calls of their own. While the run goes, the callbacks store what they see in vectors with one
 * slot an expectation, at the expectation's own index. At the end that evidence goes through a
 * table of judging functions, one row a kind, and the outcomes are printed and counted into a
 * verdict. Callbacks hold plain pointers to the run, so it must outlive the simulation that calls
 * them.
 */
#include "scenario/scenario_run.h"

#include "board/debug_access.h"
#include "board/host_text.h"
#include "board/quote.h"
#include "node/readings.h"
#include "node/run_report.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace tavrel::sim {

namespace {

// Bytes of the line shown when an expected text was not there.
constexpr std::size_t kShownTail = 40;

// The command line's expectations (--check plausible) have no place in the file.
std::string place_text(const Scenario& scenario, const FilePlace& place) {
  if (place.line == 0) {
    return scenario.path;
  }
  return scenario.path + ':' + std::to_string(place.line) + ':' + std::to_string(place.column);
}

// Bytes of a matching line shown in messages.
constexpr std::size_t kShownLine = 60;

// Each bound that is set must hold, limits included: with at_least 40 and at_most 60, both 40 and
// 60 pass and 60.5 fails. With no bound set, everything but a NaN passes.
bool within(double value, const ScenarioExpectation& expectation) {
  // Needs its own test: `<` and `>` are false for a NaN, so the bounds below would let it through.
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

// What the run kept of one expectation, and how the run ended: all its kind's judgement reads.
struct Evidence {
  // The references point into the scenario, the run and the arguments of `judge`, so an Evidence
  // must not outlive the call that builds it.
  const ScenarioExpectation& expectation;
  const ScenarioRun::Judged* judged;            // judged while the run went, if it was
  const std::optional<Picoseconds>& first_seen; // serial and line kinds: when first seen
  const std::string& matched_line;              // line kinds: the first line that matched
  const ScenarioRun::Watch& watch;              // variable_during
  const PlausibilityCheck* plausibility;        // plausibility
  std::uint64_t reports;                        // reports: those that ended in its window
  const nlohmann::json& report;
  RunEnd end;
  const std::string& end_detail;
  Picoseconds now;
};

// A kind's judgement: whether it held, what was seen and the virtual time it is about.
using Judgement = void (*)(const Evidence&, ExpectationOutcome&);
// Whether, for a run cut short, it had failed for good by then, beyond a check the run made that
// failed (which is final for every kind).
using FailedForGood = bool (*)(const Evidence&);

void judge_variable(const Evidence& evidence, ExpectationOutcome& outcome) {
  outcome.from = evidence.expectation.at;
  // check_variable stores a record whenever its event runs, so a missing record means the run
  // stopped before `at`.
  if (evidence.judged == nullptr) {
    outcome.held = false;
    outcome.seen = "the run ended at " + format_seconds_fixed(evidence.now) + " before the check";
  } else {
    outcome.held = evidence.judged->held;
    outcome.seen = evidence.judged->seen;
  }
}

void judge_variable_during(const Evidence& evidence, ExpectationOutcome& outcome) {
  const ScenarioRun::Watch& watch = evidence.watch;
  outcome.from = evidence.expectation.from;
  outcome.until = evidence.expectation.until.value_or(evidence.now);
  // A breach comes first because it is final. The outcome then shrinks from the window to the
  // instant of the breach, which is why `until` is cleared.
  if (watch.out_of_bounds) {
    outcome.held = false;
    outcome.from = watch.failed_at;
    outcome.until.reset();
    outcome.seen = "it was " + watch.failed_value + " at " + format_seconds_fixed(watch.failed_at);
  } else if (!watch.started || watch.values == 0) {
    // Either the event that opens the window did not run, or the run stopped before any value was
    // observed in it.
    outcome.held = false;
    outcome.seen = "the run ended at " + format_seconds_fixed(evidence.now) + " before the window";
  } else {
    // `held` is not set on this path, so a pass relies on the value the outcome was created with.
    // The count is of changes, not of distinct values: 7, 8, 7 reads "3 values seen, from 7 to 8".
    outcome.seen = count_of(watch.values, "value", "values") + " seen, " +
                   (watch.values == 1 ? format_number(watch.lowest)
                                      : "from " + format_number(watch.lowest) + " to " +
                                            format_number(watch.highest));
  }
}

// A text or a line by its time; `came` names what came ("it came", "the line '...' came").
void judge_seen_by(const Evidence& evidence, const std::string& came, ExpectationOutcome& outcome) {
  // A sighting exactly at the deadline still holds. For a text due by 1s that came at 1.2s, `held`
  // is false, `from` is the deadline of 1s and `seen` gives the 1.2s.
  const std::optional<Picoseconds>& first_seen = evidence.first_seen;
  outcome.held = first_seen && *first_seen <= evidence.expectation.at;
  outcome.from = first_seen && outcome.held ? *first_seen : evidence.expectation.at;
  // Tested before the snapshot because a late text leaves both: the snapshot taken at the deadline
  // and the later sighting, which says more. With neither, the run ended before the deadline's
  // event.
  if (first_seen) {
    outcome.seen = came + " at " + format_seconds_fixed(*first_seen);
  } else if (evidence.judged != nullptr) {
    outcome.seen = evidence.judged->seen;
  } else {
    outcome.seen = "the run ended at " + format_seconds_fixed(evidence.now);
  }
}

void judge_serial_seen(const Evidence& evidence, ExpectationOutcome& outcome) {
  judge_seen_by(evidence, "it came", outcome);
}

// The wording is built even when no line matched and matched_line is empty; judge_seen_by uses it
// only when there was a sighting.
void judge_line_matches(const Evidence& evidence, ExpectationOutcome& outcome) {
  judge_seen_by(evidence, "the line " + quote_excerpt(evidence.matched_line, kShownLine) + " came",
                outcome);
}

// A text or a line never seen; `seen_at` opens what is said when it was ("it was seen at ").
void judge_never(const Evidence& evidence, const std::string& seen_at,
                 ExpectationOutcome& outcome) {
  // Something that did not come has no instant, so `from` is set for a failure only.
  outcome.held = !evidence.first_seen;
  if (!outcome.held) {
    outcome.from = *evidence.first_seen;
    outcome.seen = seen_at + format_seconds_fixed(*evidence.first_seen);
  } else {
    outcome.seen = "not seen in the run's " + format_seconds_fixed(evidence.now);
  }
}

void judge_serial_never(const Evidence& evidence, ExpectationOutcome& outcome) {
  judge_never(evidence, "it was seen at ", outcome);
}

void judge_line_never_matches(const Evidence& evidence, ExpectationOutcome& outcome) {
  judge_never(evidence,
              "the line " + quote_excerpt(evidence.matched_line, kShownLine) + " was seen at ",
              outcome);
}

void judge_reports(const Evidence& evidence, ExpectationOutcome& outcome) {
  // The count was kept while the run went, by report_written. A window without reports counts as
  // 0, which fails at_least 10 but meets at_most 100 on its own.
  outcome.held = within(static_cast<double>(evidence.reports), evidence.expectation);
  outcome.from = evidence.expectation.from;
  outcome.until = evidence.expectation.until.value_or(evidence.now);
  outcome.seen = count_of(evidence.reports, "report", "reports");
}

void judge_figure(const Evidence& evidence, ExpectationOutcome& outcome) {
  const auto value = node::figure_at(evidence.report, evidence.expectation.figure);
  // A figure without a value in the report fails whatever the bounds are: absence is not taken as
  // zero.
  outcome.held = value && within(*value, evidence.expectation);
  outcome.seen = value ? "it was " + format_number(*value) : "it has no value in this run";
}

void judge_ends(const Evidence& evidence, ExpectationOutcome& outcome) {
  outcome.held = evidence.end == evidence.expectation.end;
  outcome.from = evidence.now;
  outcome.seen = std::string("it ended by ") + run_end_name(evidence.end);
  if (!evidence.end_detail.empty()) {
    outcome.seen += " (" + evidence.end_detail + ")";
  }
}

void judge_plausibility(const Evidence& evidence, ExpectationOutcome& outcome) {
  outcome.from = evidence.expectation.plausibility.after;
  // watch_plausibility makes no check when the node lacks the reading's part, and that is reported
  // here as the failure.
  if (evidence.plausibility == nullptr) {
    outcome.held = false;
    outcome.seen =
        "the node has no " + std::string(evidence.expectation.plausibility.reading->part);
    return;
  }
  // Works on a copy because `finish` changes the check, while the evidence is read-only and the
  // run's own check must stay as the run left it.
  PlausibilityCheck judged = *evidence.plausibility; // the silence up to the end counts
  judged.finish(evidence.now);
  outcome.held = !judged.failed_at();
  if (judged.failed_at()) {
    outcome.from = *judged.failed_at();
  }
  outcome.seen = judged.seen(evidence.now);
}

// Looks at the check without calling `finish`, so a silence still open when the run was cut short
// is not held against it here.
bool failed_its_check(const Evidence& evidence) {
  return evidence.plausibility != nullptr && evidence.plausibility->failed_at().has_value();
}

// Variable checks fail for good only by their check; reports, figures and the end are judged at
// the end only.
bool judged_at_its_check_or_end(const Evidence&) {
  return false;
}

bool left_its_window(const Evidence& evidence) {
  return evidence.watch.out_of_bounds;
}

// Covers only a text that did come, after its deadline. One still missing at its deadline is
// caught by the snapshot's failed record in failed_for_good, and one whose deadline lies ahead is
// left undecided.
bool came_late(const Evidence& evidence) {
  return evidence.first_seen && *evidence.first_seen > evidence.expectation.at;
}

bool was_seen(const Evidence& evidence) {
  return evidence.first_seen.has_value();
}

// Ties the two questions asked of a kind together, so that a new kind cannot get a judgement
// without also saying when it has failed for good.
struct KindJudge {
  ScenarioExpectation::Kind kind;
  Judgement judge;
  FailedForGood failed_for_good;
};

using Kind = ScenarioExpectation::Kind;

// One row a kind, in the order of ScenarioExpectation::Kind.
constexpr std::array<KindJudge, 11> kJudges{{
    {Kind::variable, &judge_variable, &judged_at_its_check_or_end},
    {Kind::variable_within, &judge_variable, &judged_at_its_check_or_end},
    {Kind::variable_during, &judge_variable_during, &left_its_window},
    {Kind::serial_seen, &judge_serial_seen, &came_late},
    {Kind::serial_never, &judge_serial_never, &was_seen},
    {Kind::line_matches, &judge_line_matches, &came_late},
    {Kind::line_never_matches, &judge_line_never_matches, &was_seen},
    {Kind::reports, &judge_reports, &judged_at_its_check_or_end},
    {Kind::figure, &judge_figure, &judged_at_its_check_or_end},
    {Kind::ends, &judge_ends, &judged_at_its_check_or_end},
    {Kind::plausibility, &judge_plausibility, &failed_its_check},
}};

// Checks at compile time what judge_of relies on: the loop proves the order, the size proves that
// the rows reach up to `plausibility`. That name stands for the last kind, so a kind added after
// it must replace it here.
constexpr bool every_kind_at_its_row() {
  for (std::size_t row = 0; row < kJudges.size(); ++row) {
    if (static_cast<std::size_t>(kJudges[row].kind) != row) {
      return false;
    }
  }
  return kJudges.size() == static_cast<std::size_t>(Kind::plausibility) + 1;
}
static_assert(every_kind_at_its_row(), "kJudges holds one row a kind, in the kinds' order");

// Indexes by the kind's number without a range check; the assertion above is what makes this
// valid.
const KindJudge& judge_of(Kind kind) {
  return kJudges[static_cast<std::size_t>(kind)];
}

// The outcome of one expectation, its message the line `finish` prints when it failed.
ExpectationOutcome outcome_of(const Scenario& scenario, std::size_t index,
                              const Evidence& evidence) {
  ExpectationOutcome outcome;
  outcome.index = index;
  outcome.place = place_text(scenario, evidence.expectation.place);
  outcome.expected = evidence.expectation.describe();
  // The judging function fills in `held`, `seen` and the times; the message is composed afterwards
  // because it quotes `seen`. An expectation that held gets no message.
  judge_of(evidence.expectation.kind).judge(evidence, outcome);
  if (!outcome.held && evidence.expectation.kind == Kind::plausibility) {
    // In the node's terms: what was published, what the input was, then the check.
    outcome.message = outcome.place + ": " + outcome.seen + " (" +
                      plausibility_summary(evidence.expectation.plausibility) + ")";
  } else if (!outcome.held) {
    outcome.message = outcome.place + ": expected " + outcome.expected + "; " + outcome.seen;
  }
  return outcome;
}

// Only what had failed for good when the run was cut short is judged.
bool failed_for_good(const Evidence& evidence) {
  // The snapshot of a missing text is stored with `held` false, so a deadline that passed without
  // the text counts as failed even in an interrupted run.
  return (evidence.judged != nullptr && !evidence.judged->held) ||
         judge_of(evidence.expectation.kind).failed_for_good(evidence);
}

// A halt or a failed output the scenario did not expect, which belongs to no expectation.
ExpectationOutcome unexpected_end(const Scenario& scenario, RunEnd end,
                                  const std::string& end_detail, Picoseconds now) {
  ExpectationOutcome outcome;
  outcome.held = false;
  outcome.place = scenario.path;
  // Setting an instant also decides the printing order: in_printed_order puts problems with a
  // `from` after the expectations, and those without one before them.
  outcome.from = now;
  outcome.message =
      scenario.path + ": expected the run to end by its duration; it ended by " + run_end_name(end);
  if (!end_detail.empty()) {
    outcome.message += " (" + end_detail + ")";
  }
  return outcome;
}

// The problems of no instant (step failures) first, as they always have been printed, then the
// expectations in the file's order, then the problems of an instant (the run's end).
std::vector<ExpectationOutcome> in_printed_order(std::vector<ExpectationOutcome> apart,
                                                 std::vector<ExpectationOutcome> outcomes) {
  std::vector<ExpectationOutcome> ordered;
  for (ExpectationOutcome& outcome : apart) {
    if (!outcome.from) {
      ordered.push_back(std::move(outcome));
    }
  }
  for (ExpectationOutcome& outcome : outcomes) {
    ordered.push_back(std::move(outcome));
  }
  // Entries already moved out in the first pass had no `from`, and an unset one stays unset after
  // a move, so nothing is taken twice.
  for (ExpectationOutcome& outcome : apart) {
    if (outcome.from) {
      ordered.push_back(std::move(outcome));
    }
  }
  return ordered;
}

} // namespace

std::unique_ptr<ScenarioRun> ScenarioRun::start(std::shared_ptr<const Scenario> scenario,
                                                node::Node& node, ReaderSwitch reader,
                                                std::string* error) {
  // Resolved before anything touches the node: when it fails, the caller gets null, with no event
  // scheduled and nothing subscribed.
  auto table = HostTable::resolve(error);
  if (!table) {
    return nullptr;
  }
  // The events and subscriptions set up next keep the run's address. It lives on the heap, so
  // handing the unique_ptr to the caller does not move it.
  std::unique_ptr<ScenarioRun> run(
      new ScenarioRun(std::move(scenario), node, std::move(reader), *table));
  run->schedule();
  run->watch_variables();
  run->watch_plausibility();
  return run;
}

// The vectors get their full size here because the callbacks index them by expectation without
// checking. Members initialise in the order of their declaration, whatever this list says, so
// owned_ must be declared before scenario_, which refers into it, and scenario_ before the vectors
// sized from it.
ScenarioRun::ScenarioRun(std::shared_ptr<const Scenario> scenario, node::Node& node,
                         ReaderSwitch reader, HostTable table)
    : owned_(std::move(scenario)), scenario_(*owned_), node_(node), reader_(std::move(reader)),
      table_(table), first_seen_(scenario_.expectations.size()),
      reports_(scenario_.expectations.size(), 0), watches_(scenario_.expectations.size()),
      matched_line_(scenario_.expectations.size()), checks_(scenario_.expectations.size()),
      check_elements_(scenario_.expectations.size()), reported_(scenario_.expectations.size(), 0) {
  // The tail must be able to hold the longest expected text, or serial_byte could not recognise
  // it, and at least the 40 bytes shown in messages. A text of 50 bytes raises the limit to 50.
  tail_limit_ = kShownTail;
  for (const ScenarioExpectation& expectation : scenario_.expectations) {
    // A line kind's text is an expression matched against whole lines, so its length does not
    // matter to the tail. The flag lets serial_byte skip assembling lines when no expectation
    // needs them.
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
    // The step is captured by reference. That holds because the run shares ownership of the
    // scenario, which is const, so its vector of steps does not move before the event runs.
    timeline.at(step.at, [this, &step] {
      switch (step.kind) {
      case ScenarioStep::Kind::write: {
        write_host_word(node_.board(), table_, step.element, step.word, "scenario");
        break;
      }
      case ScenarioStep::Kind::set: {
        std::string error;
        TraceWriter& trace = node_.board().trace();
        // Written before the change is tried, so a step the node then refuses leaves its trace
        // entry too.
        if (trace.enabled()) {
          trace.write(node_.board().now(), "setting",
                      {{"key", step.key}, {"value", step.value.text}, {"via", "scenario"}});
        }
        // A refusal does not stop the run. Its record carries SIZE_MAX in place of an
        // expectation's index, and `judge` turns it into a problem of its own, with this text as
        // the whole message.
        if (!node_.change_setting(step.key, step.value, &error)) {
          // Validated when the file was read; a refusal now is the node's, and says why.
          judged_.push_back(
              {SIZE_MAX, false, place_text(scenario_, step.place) + ": the step failed: " + error});
        }
        break;
      }
      case ScenarioStep::Kind::serial_reader:
        // The reader switch may be empty; the step then does nothing and is not a failure.
        if (reader_) {
          reader_(step.attach);
        }
        break;
      }
    });
  }
  // Only kinds tied to a moment get an event. Reports, figures, the end, plausibility and the
  // "never" kinds are fed by subscriptions or judged from the final report.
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
      // Leaves a record only if no line has matched by the deadline. It shows the last finished
      // line, or the unfinished one when that is empty, so output without a line feed still
      // appears in the message.
      timeline.at(expectation.at, [this, index] {
        if (!first_seen_[index]) {
          judged_.push_back(
              {index, false,
               lines_.line().empty() && lines_.partial().empty()
                   ? "no line had been sent"
                   : "the last line was " +
                         quote_excerpt(lines_.line().empty() ? lines_.partial() : lines_.line(),
                                       kShownLine)});
        }
      });
    } else if (expectation.kind == ScenarioExpectation::Kind::serial_seen) {
      // What the line had carried by then, kept for the message should the text be missing.
      timeline.at(expectation.at, [this, index] {
        if (!first_seen_[index]) {
          // tail_ may hold up to twice tail_limit_ bytes, so only its last 40 are quoted.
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
  // Without bounds or a tolerance, the raw words must be identical; no conversion to a number
  // takes part.
  bool held = word == expectation.word;
  if (expectation.kind == ScenarioExpectation::Kind::variable_within) {
    held = within(value, expectation);
  } else if (expectation.tolerance) {
    // The tolerance is inclusive: for 20 with a tolerance of 0.5, 20.5 holds and 20.75 does not. A
    // NaN fails, because the comparison is then false.
    held = std::fabs(value - expectation.value) <= *expectation.tolerance;
  }
  judged_.push_back({index, held, "it was " + format_host_value(type, word)});
}

void ScenarioRun::watch_variables() {
  bool any = false;
  for (const ScenarioExpectation& expectation : scenario_.expectations) {
    any = any || expectation.kind == ScenarioExpectation::Kind::variable_during;
  }
  // The observer below runs at every change the kernel reports, so it is installed only when some
  // expectation needs it.
  if (!any) {
    return;
  }
  node_.kernel().observe_changes([this] {
    const Picoseconds now = node_.board().now();
    for (std::size_t index = 0; index < scenario_.expectations.size(); ++index) {
      const ScenarioExpectation& expectation = scenario_.expectations[index];
      Watch& watch = watches_[index];
      // A watch is read from its opening event until its first breach or the end of its window.
      // The end is exclusive: for 1s..3s, a change observed at 3s is not judged.
      if (expectation.kind != ScenarioExpectation::Kind::variable_during || !watch.started ||
          watch.out_of_bounds || (expectation.until && now >= *expectation.until)) {
        continue;
      }
      const std::uint32_t word = table_.read(expectation.element);
      // The count must be tested too: before the first reading `last` holds no observed word, and
      // a variable that happens to equal it would otherwise not be counted as the window's first
      // value.
      if (watch.values > 0 && word == watch.last) {
        continue;
      }
      const HostType type = kHostVariables[expectation.element.variable].type;
      const double value = host_value_as_number(type, word);
      watch.lowest = watch.values == 0 ? value : std::min(watch.lowest, value);
      watch.highest = watch.values == 0 ? value : std::max(watch.highest, value);
      watch.last = word;
      ++watch.values;
      // The first breach stops this watch for the rest of the run, so the time and value kept are
      // those of the earliest one.
      if (!within(value, expectation)) {
        watch.out_of_bounds = true;
        watch.failed_at = now;
        watch.failed_value = format_host_value(type, word);
      }
    }
  });
}

// Readings of the same part share one history, so its inputs and samples are recorded once. The
// first reading to ask for the part decides how the history is sampled.
PartHistory& ScenarioRun::history_of(const node::Reading& reading) {
  for (const auto& history : histories_) {
    if (history->part() == reading.part) {
      return *history;
    }
  }
  // Held by pointer because the checks and the converter subscriptions refer to a history while
  // this vector may still grow and move its elements.
  histories_.push_back(std::make_unique<PartHistory>(std::string(reading.part), reading.samples));
  return *histories_.back();
}

void ScenarioRun::watch_plausibility() {
  node::NodeDevices& devices = node_.devices();
  bool any = false;
  for (std::size_t index = 0; index < scenario_.expectations.size(); ++index) {
    const ScenarioExpectation& expectation = scenario_.expectations[index];
    if (expectation.kind != Kind::plausibility) {
      continue;
    }
    any = true;
    const PlausibilityTerms& terms = expectation.plausibility;
    const node::Reading& reading = *terms.reading;
    const auto part = devices.parts.find(reading.part);
    if (part == devices.parts.end()) {
      continue; // judged as a part the node lacks
    }
    PartHistory& history = history_of(reading);
    // Asks for the longer of the two spans plus one cycle: with a lag of 2s, a limit of 5s and a
    // cycle of 1s, that is 6s.
    history.keep(std::max(terms.lag, terms.limit) + reading.cycle);
    for (std::size_t i = 0; i < node::input_count(reading); ++i) {
      const std::string_view field = reading.inputs[i].field;
      // Another check on the same part may have recorded this input already. The value at time 0
      // is the model's present one, so this must run before the simulation moves on; later values
      // come from on_setting_change.
      if (!history.follows(field)) {
        const devices::InputRow* row = node::input_row(reading, field);
        const devices::SignalSource* source = row->get(*part->second.model);
        history.took(field, 0,
                     source ? std::optional(*source) : std::optional<devices::SignalSource>());
      }
    }
    // The reading's global must be a variable the host table knows, since the lookup's result is
    // dereferenced at once. Element 0 is the one read.
    check_elements_[index] =
        HostElement{static_cast<std::uint8_t>(*find_host_variable(reading.global)), 0};
    checks_[index].emplace(terms, history);
  }
  if (!any) {
    return;
  }
  node_.setting_changes().subscribe(
      [](void* context, const node::Node::SettingChange& change) {
        static_cast<ScenarioRun*>(context)->on_setting_change(change);
      },
      this);
  node_.i2c().transfers().subscribe(
      [](void* context, const I2cTransfer& transfer) {
        static_cast<ScenarioRun*>(context)->on_transfer(transfer);
      },
      this);
  // Runs after the loop above, when the histories are complete, so a converter is subscribed to
  // once for its part and not once for each reading. The context is the history itself, not the
  // run.
  for (const auto& history : histories_) {
    if (history->samples() != node::ReadingSamples::conversion_ends) {
      continue;
    }
    if (devices::Converter* converter = devices.converter(history->part())) {
      converter->conversions().subscribe(
          [](void* context, const devices::ConversionEnd& end) {
            static_cast<PartHistory*>(context)->sampled(end.at);
          },
          history.get());
    }
  }
  node_.kernel().observe_changes([this] { observe_readings(); });
}

void ScenarioRun::on_setting_change(const node::Node::SettingChange& change) {
  // Splits at the first dot: "hdc1010.fault" gives the part "hdc1010" and the field "fault". A key
  // without a dot names no part and is ignored.
  const std::size_t dot = change.key.find('.');
  if (dot == std::string_view::npos) {
    return;
  }
  const std::string_view part = change.key.substr(0, dot);
  const std::string_view field = change.key.substr(dot + 1);
  const auto found = node_.devices().parts.find(part);
  if (found == node_.devices().parts.end()) {
    return;
  }
  for (const auto& history : histories_) {
    if (history->part() != part || !history->follows(field)) {
      continue;
    }
    for (const devices::InputRow& row : found->second.site->type->inputs) {
      if (row.field == field) {
        // The new source is read back from the model rather than from the event, so the model must
        // already hold the change when this is called. A null source is recorded as an empty one.
        const devices::SignalSource* source = row.get(*found->second.model);
        history->took(field, change.at,
                      source ? std::optional(*source) : std::optional<devices::SignalSource>());
      }
    }
  }
}

void ScenarioRun::on_transfer(const I2cTransfer& transfer) {
  // A failed transfer counts neither as a sample nor as hearing from the part.
  if (!transfer.ok) {
    return;
  }
  const node::NodeDevices& devices = node_.devices();
  for (const auto& history : histories_) {
    // The lookup finds its part because a history is made only for parts the node has; the same
    // goes for the checks further down.
    const auto part = devices.parts.find(history->part());
    // For these parts a successful write to their address marks a sample, taken at the moment the
    // transfer ends.
    if (history->samples() == node::ReadingSamples::transaction_ends &&
        transfer.op == I2cTransfer::Op::write && part->second.site->address == transfer.address) {
      history->sampled(transfer.end);
    }
  }
  // Only a read that brought at least two bytes counts as hearing from a part.
  if (transfer.op != I2cTransfer::Op::read || transfer.bytes.size() < 2) {
    return;
  }
  for (auto& check : checks_) {
    if (check && check->terms().kind == PlausibilityTerms::Kind::heard &&
        check->terms().reading->heard == node::ReadingHeard::read &&
        devices.parts.find(check->terms().reading->part)->second.site->address ==
            transfer.address) {
      check->heard(transfer.end);
    }
  }
}

void ScenarioRun::observe_readings() {
  const Picoseconds now = node_.board().now();
  for (std::size_t index = 0; index < checks_.size(); ++index) {
    if (!checks_[index]) {
      continue;
    }
    PlausibilityCheck& check = *checks_[index];
    const PlausibilityTerms& terms = check.terms();
    // A `heard` check is about when the part was last heard, not about a global, so the zeros
    // passed to `observe` carry no reading; the time does.
    if (terms.kind == PlausibilityTerms::Kind::heard) {
      if (terms.reading->heard == node::ReadingHeard::reported && report_ != nullptr) {
        const node::RunReport::Ledger* ledger = report_->ledger(terms.reading->part);
        // The ledger's count is compared with the one last noted. Several reports between two
        // observations therefore count as one hearing, at the time of this observation.
        if (ledger != nullptr && ledger->reported != reported_[index]) {
          reported_[index] = ledger->reported;
          check.heard(now);
        }
      }
      check.observe(now, 0, 0);
      continue;
    }
    // The word is passed along with its value as a number, which depends on the variable's type.
    const std::uint32_t word = table_.read(check_elements_[index]);
    check.observe(now, word, host_value_as_number(terms.type, word));
  }
}

void ScenarioRun::line_ended(Picoseconds left_wire) {
  const std::string& line = lines_.line();
  for (std::size_t index = 0; index < scenario_.expectations.size(); ++index) {
    const ScenarioExpectation& expectation = scenario_.expectations[index];
    // Only the first match is kept, and an expression that has matched is not run again on later
    // lines. PartialMatch accepts a match anywhere in the line.
    if (expectation.pattern && !first_seen_[index] &&
        RE2::PartialMatch(line, *expectation.pattern)) {
      first_seen_[index] = left_wire;
      matched_line_[index] = line;
      // For this kind a sighting is already a failure, so listeners are told at once. For
      // line_matches it is the wanted result, and they are not called.
      if (expectation.kind == ScenarioExpectation::Kind::line_never_matches) {
        for (const SeenCallback& callback : seen_callbacks_) {
          callback(index, left_wire);
        }
      }
    }
  }
}

// The serial and line kinds learn of bytes through this subscription alone. Without it an expected
// text would be reported missing, and a forbidden one would count as not seen.
void ScenarioRun::hear_wire(Uart& uart) {
  uart.sent().subscribe(
      [](void* context, const Uart::WireByte& wire) {
        static_cast<ScenarioRun*>(context)->serial_byte(wire.byte, wire.left_wire);
      },
      this);
}

// Besides counting reports, this gives observe_readings the ledgers it needs; until it is called,
// checks that listen for reported values hear nothing.
void ScenarioRun::hear_reports(node::RunReport& report) {
  report_ = &report;
  report.reports_left().subscribe(
      [](void* context, const node::RunReport::ReportLeft& left) {
        static_cast<ScenarioRun*>(context)->report_written(left.last_byte_end);
      },
      this);
}

void ScenarioRun::serial_byte(std::uint8_t byte, Picoseconds left_wire) {
  if (any_pattern_) {
    if (lines_.put(byte)) {
      line_ended(left_wire);
    }
  }
  tail_.push_back(static_cast<char>(byte));
  // Trimming only at twice the limit avoids moving the tail at every byte. With a limit of 40 it
  // grows to 80; the next byte makes 81, 41 are erased and 40 stay, still enough for the longest
  // text.
  if (tail_.size() > 2 * tail_limit_) {
    tail_.erase(0, tail_.size() - tail_limit_);
  }
  for (std::size_t index = 0; index < scenario_.expectations.size(); ++index) {
    const ScenarioExpectation& expectation = scenario_.expectations[index];
    // Testing the end of the tail after each byte finds a text at the byte that completes it, so
    // the sighting of "a\r\n" has the time its line feed left the wire.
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
    // The window includes its start and excludes its end: for 3s..5s, a report whose last byte
    // ends at 3s counts and one at 5s does not. A report counts in every window it falls into.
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
  std::vector<ExpectationOutcome> apart;
  // An expectation has at most one timed event that leaves a record, so no record overwrites
  // another. The pointers stay valid because judged_ does not change during this call.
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
  std::vector<ExpectationOutcome> outcomes;
  for (std::size_t index = 0; index < scenario_.expectations.size(); ++index) {
    const Evidence evidence{scenario_.expectations[index],
                            by_expectation[index],
                            first_seen_[index],
                            matched_line_[index],
                            watches_[index],
                            checks_[index] ? &*checks_[index] : nullptr,
                            reports_[index],
                            report,
                            end,
                            end_detail,
                            now};
    // In a run cut short, expectations still undecided are left out altogether, neither held nor
    // failed, so there may be fewer outcomes than expectations.
    if (!cut_short || failed_for_good(evidence)) {
      outcomes.push_back(outcome_of(scenario_, index, evidence));
    }
  }
  const bool end_expected = std::any_of(
      scenario_.expectations.begin(), scenario_.expectations.end(),
      [](const ScenarioExpectation& expectation) { return expectation.kind == Kind::ends; });
  // With an `ends` expectation, judge_ends decides about the end, and a second problem here would
  // count it twice. An interruption is no problem by itself.
  if (!end_expected && end != RunEnd::duration && end != RunEnd::interrupted) {
    apart.push_back(unexpected_end(scenario_, end, end_detail, now));
  }
  return in_printed_order(std::move(apart), std::move(outcomes));
}

// An interruption the scenario expects through `ends` is a regular end, and every expectation is
// then judged in full.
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
      // Step failures and an unexpected end are problems but not failed expectations. One failed
      // step and two failed expectations out of five give "3 problems (2 of 5 expectations
      // failed)" in a listing.
      failed_expectations += outcome.index != ExpectationOutcome::kNone ? 1 : 0;
    }
  }
  const std::size_t total = scenario_.expectations.size();
  const std::string expectations = count_of(total, "expectation", "expectations");
  // Reached only without failures: a run that was interrupted after something had failed for good
  // gets the verdict `failed`, not `interrupted`.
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
