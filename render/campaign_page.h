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
// - Bounded: up to kEveryRowUpTo runs the page holds every one; past that it holds the counts
//   and a summary of each key figure over every run, the first kFailuresListed failed runs, and
//   for the table, the distributions and the grid a sample of at most kSampleRows runs (one from
//   each equal block of the order given, at a scrambled place in it), and says so (#sampled).
//   Its size does not grow with the runs, and CampaignPageBuilder takes the runs one at a time,
//   keeping only what the page shows, so a writer need never hold every run either. The script
//   makes no call with an argument a run.
// - Pure: no I/O.
#pragma once

#include "render/html_page.h"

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

// The page of runs given one at a time, in plan order; `runs` is how many will be given (the
// sample's spacing is worked out from it).
class CampaignPageBuilder {
public:
  static constexpr std::size_t kEveryRowUpTo = 5000;
  static constexpr std::size_t kSampleRows = 5000;
  static constexpr std::size_t kFailuresListed = 200;

  CampaignPageBuilder(std::string name, std::size_t runs);
  void add(CampaignRun run);
  html::Page page() const;

private:
  struct FigureSummary {
    std::size_t runs = 0; // that have the figure
    double low = 0;
    double high = 0;
    double sum = 0;
  };
  std::string name_;
  std::size_t expected_;
  std::size_t stride_; // one run of each block of stride_ is in the sample
  bool sampled_;
  std::size_t added_ = 0;
  std::size_t failed_ = 0;
  std::vector<std::string> parameters_;                     // in first-seen order
  std::vector<std::pair<std::string, std::size_t>> counts_; // by verdict, in first-seen order
  std::vector<FigureSummary> figures_;                      // one a key figure
  std::vector<CampaignRun> rows_;                           // the table's: every run, or the sample
  std::vector<CampaignRun> failures_; // listed (when sampled; else the failed rows_)

  // The page's parts, in its order.
  std::string header_html(const std::vector<std::string>& verdicts, std::size_t listed) const;
  std::string figure_summary_html() const;
  std::string failures_html(const std::vector<const CampaignRun*>& listed) const;
  std::string runs_html(const std::vector<const CampaignRun*>& order,
                        const std::vector<std::string>& verdicts) const;
  nlohmann::ordered_json runs_json(const std::vector<const CampaignRun*>& order) const;
};

html::Page campaign_page(const Campaign& campaign);

} // namespace tavrel::sim
