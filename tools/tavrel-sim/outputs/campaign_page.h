// The campaign page: many runs of one scenario at once, as one self-contained HTML file on the
// frame of html_page.h. Which corner of the space fails, and the way into each failed run.
//
// Contract:
// - Built from a list of run results, whatever wrote them: each run's id, parameters (axis name →
//   value), verdict (passed, failed, timeout, error, lost), the one command line that replays it,
//   a link to its run page when one was written (relative to the campaign page), the lines that
//   said why it failed, and its run report's figures (its --stats-json; null when it has none).
// - The page: the runs by verdict (each count in an element with data-count="VERDICT"); the failed
//   runs first, each with its reproducer (a copy button) and its run page's link; one table of
//   every run (parameters, verdict, key figures; failures first) that the script sorts by any
//   column and filters by text and verdict; the distribution of each key figure across runs; and
//   a grid over two parameters the user picks, each cell coloured by its share of failed runs or
//   by a key figure's worst value there.
// - Tables are plain HTML; user text (ids, parameters, reproducers, failure lines, links) is
//   escaped, and a link is kept only when it is relative (no scheme, so it cannot leave the
//   results directory for the network or run script).
// - Pure: no I/O.
#pragma once

#include "tools/tavrel-sim/outputs/html_page.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tavrel::sim {

struct CampaignRun {
  std::string id;
  nlohmann::ordered_json parameters = nlohmann::ordered_json::object();
  std::string verdict;
  std::string reproducer;
  std::string run_page;
  std::vector<std::string> failures;
  nlohmann::ordered_json figures; // null without a run report
};

struct Campaign {
  std::string name;
  std::vector<CampaignRun> runs;
};

// The run-report figures the table, the distributions and the grid show, as dotted paths.
const std::vector<std::string>& campaign_key_figures();

html::Page campaign_page(const Campaign& campaign);

} // namespace tavrel::sim
