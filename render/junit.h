// Scenario verdicts as records and as JUnit XML (--junit).
//
// Contract:
// - A ScenarioRecord is one scenario's verdict: a case for each expectation in the file's order
//   (named by its describe() text), then one for each problem that belongs to no expectation (a
//   step the node refused, a halt the scenario did not expect), named "the run". An expectation a
//   cut-short run left unjudged is `skipped`; a run that could not start or ended without a
//   verdict (a crash) is one `error` case.
// - `to_json`/`record_from_json` carry a record from a scenario's process to the one that runs
//   them in turn; `record_from_json` never throws and refuses anything but what `to_json` makes.
// - `junit_xml` gives one document: <testsuites> with a <testsuite> per record (name: the
//   scenario's path) and a <testcase> per case (name, classname the path, file and line), a
//   failed case with <failure message=TEXT>TEXT</failure>, an error with <error>, a skipped one
//   with <skipped>. Every text is escaped: the five markup characters as entities, tab, line feed
//   and carriage return as character references, and every other byte XML 1.0 cannot carry
//   (control bytes, bytes that are not UTF-8) as the text "\xNN". No wall-clock figure goes in:
//   the same runs give the same bytes.
#pragma once

#include "board/time.h"
#include "scenario/scenario.h"
#include "scenario/scenario_run.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::sim {

struct ScenarioRecord {
  enum class State { held, failed, skipped, error };
  struct Case {
    std::string name;
    int line = 0; // in the scenario file; 0 for "the run"
    State state = State::held;
    std::string text; // what was seen (held), the failure line, why skipped, the error
  };
  std::string path;
  std::vector<Case> cases;

  std::size_t count(State state) const;
};

// The record of a judged run. `cut_short`: the run was interrupted before its end without
// expecting it, so what `outcomes` leaves out was not judged.
ScenarioRecord record_of(const Scenario& scenario, const std::vector<ExpectationOutcome>& outcomes,
                         bool cut_short, Picoseconds now);
// A scenario whose expectations were never judged: each `skipped` for `why`.
ScenarioRecord unjudged_record(const Scenario& scenario, const std::string& why);
// A run that gave no verdict: one `error` case saying why.
ScenarioRecord error_record(const std::string& path, const std::string& why);

nlohmann::json to_json(const ScenarioRecord& record);
std::optional<ScenarioRecord> record_from_json(std::string_view text);

std::string junit_xml(const std::vector<ScenarioRecord>& records);
// Text for XML content or an attribute value (above).
std::string xml_escape(std::string_view text);

} // namespace tavrel::sim
