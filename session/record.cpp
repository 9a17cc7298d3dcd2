/*
 * Turns a finished run into its record. The end time, reason and detail come from the board and
 * the figures from the report; the scenario is then judged on those stored values, and the verdict
 * is chosen last.
 */
#include "session/record.h"

#include "board/check.h"

#include <algorithm>

namespace tavrel::session {

sim::RunRecord record_run(node::Node& node, const node::RunReport& report,
                          sim::RunRecorder* recorder, const sim::ScenarioRun* scenario,
                          bool figures) {
  TAVREL_CHECK(node.ended(), "a run is recorded once it has ended");
  Board& board = node.board();
  sim::RunRecord record;
  record.end = board.now();
  record.end_reason = board.end_reason();
  record.end_detail = board.end_detail();
  if (figures || scenario != nullptr) {
    record.figures = report.to_json();
  }
  // At this point the record has its end and any figures, but no outcomes or verdict yet.
  if (recorder != nullptr) {
    recorder->finish(record);
  }
  if (scenario != nullptr) {
    record.judged = true;
    record.outcomes =
        scenario->judge(record.figures, record.end_reason, record.end_detail, record.end);
    record.cut_short = scenario->cut_short_by(record.end_reason);
    const bool held =
        std::all_of(record.outcomes.begin(), record.outcomes.end(),
                    [](const sim::ExpectationOutcome& outcome) { return outcome.held; });
    // One expectation not held gives "failed" even when the run was also cut short; an empty
    // outcome list counts as held.
    record.verdict = !held ? "failed" : record.cut_short ? "interrupted" : "passed";
  } else if (record.end_reason == RunEnd::duration || record.end_reason == RunEnd::interrupted) {
    record.verdict = "ended";
  } else {
    record.verdict = run_end_name(record.end_reason);
  }
  return record;
}

} // namespace tavrel::session
