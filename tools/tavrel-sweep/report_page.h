// The campaign's page: DIR/report.html, the campaign page
// (render/campaign_page.h) built from the results in DIR.
//
// Contract:
// - One row per planned run (past the page's size, a sample of them), in plan order: its id,
//   parameters (axis key → value), verdict (a run with no result is `lost`), reproducer (as
//   summary.json gives it), run report figures (null without a result or report) and failure
//   lines.
// - A run's page is linked (runs/ID.html, relative to DIR) only when its result names it and the
//   file is there, so the page never links to nothing.
// - The results are read one at a time into the page's builder, which keeps only what the page
//   shows (every run up to a size, past it the counts, summaries and a sample): neither the page
//   nor what writing it holds grows with the runs.
// - The page is written whole (temporary name + rename) or not at all, and a failure says why.
#pragma once

#include "tools/tavrel-sweep/results.h"

#include <string>

namespace tavrel::sweep {

bool write_report_page(const std::string& dir, const PlanFile& plan, const Summary& summary,
                       std::string* error);

} // namespace tavrel::sweep
