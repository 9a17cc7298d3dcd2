// `--report FILE.html`: one run as a page a person opens offline in a browser, made from the run's
// record. What was asked (the command line, version, seed, duration), the verdict and each
// expectation with what was seen; the node's quantities against virtual time in charts that zoom
// together, with the scenario's steps marked and fault windows shaded; the run report's ledger,
// bus and latency; and the serial lines that matter (the first, the last, and those around each
// failed expectation).
//
// Contract:
// - `run_page` is a pure function of the record and the request: the same record gives the same
//   bytes. The record must keep its series and lines (observe/run_recorder.h, `keep.lines`), and
//   the lines around every expectation's instant (`page_instants` lists them, for the recorder to
//   note before the run).
// - Bounded by the record: a 24-hour run's page stays well under 5 MB.
#pragma once

#include "observe/run_record.h"
#include "scenario/scenario.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::sim {

// What the page says about how the run was asked for.
struct RunPageRequest {
  std::vector<std::string> command_line;
  std::uint64_t seed = 1;
  std::optional<Picoseconds> duration;
  const Scenario* scenario = nullptr; // outlives the call
};

std::string run_page(const RunRecord& record, const RunPageRequest& request);

// The instants whose serial lines the page shows, known before the run: every scenario
// expectation's instant, and a window's ends.
std::vector<Picoseconds> page_instants(const Scenario& scenario);

} // namespace tavrel::sim
