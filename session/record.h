// A run's record made from what observed it, once the run has ended: the figures computed once,
// the scenario judged once, and the verdict word every output leads with.
//
// Contract:
// - `record_run` is called once, after the node's run has ended and its run report was finished
//   (RunReport::finish). `recorder` and `scenario` may be null (nothing kept; no scenario). The
//   recorder is finished by it. `figures` false leaves the record's figures null, for a caller
//   that writes nothing made from them (a scenario's record always has them: it is judged on
//   them).
#pragma once

#include "node/node.h"
#include "node/run_report.h"
#include "observe/run_record.h"
#include "observe/run_recorder.h"
#include "scenario/scenario_run.h"

namespace tavrel::session {

sim::RunRecord record_run(node::Node& node, const node::RunReport& report,
                          sim::RunRecorder* recorder, const sim::ScenarioRun* scenario,
                          bool figures = true);

} // namespace tavrel::session
