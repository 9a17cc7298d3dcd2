/*
 * Gathers the results of many runs into the markup and script data of one HTML page. A caller
 * gives the constructor the run count, feeds the runs to add() in plan order, then calls page().
 * add() folds each run into running totals and keeps whole runs only for the table and, past the
 * size limit, for a separate list of failures. page() sorts pointers to the kept runs and hands
 * them to the part builders, so the HTML table and the JSON hold the same runs in the same order.
 */
#include "render/campaign_page.h"

#include "board/hash.h"
#include "node/run_report.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

namespace tavrel::sim {

namespace {

using Json = nlohmann::ordered_json;

// These get a column and a filter option even when no run ended that way; page() appends other
// verdicts it meets.
const char* const kVerdicts[] = {"passed", "failed", "timeout", "error", "lost"};

// A figure as a number (true is 1), or null.
Json number_at(const Json& figures, const std::string& path) {
  const Json* value = node::figure_node(figures, path);
  if (value == nullptr || value->is_null()) {
    return nullptr;
  }
  // is_number() is false for a JSON boolean, so without this branch a true or false figure would
  // come out as null and drop out of the summary.
  if (value->is_boolean()) {
    return value->get<bool>() ? 1 : 0;
  }
  // A string, array or object at the path counts as no figure, so callers can convert a non-null
  // result to double without a check.
  return value->is_number() ? *value : Json(nullptr);
}

std::string text_of(const Json& value) {
  if (value.is_null()) {
    return "";
  }
  // dump() would put quotes round a string, so strings are taken raw; numbers, booleans and nested
  // values appear as their JSON text.
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Only a relative link: no scheme (http:, javascript:, file:), no network path (//host).
bool relative_link(const std::string& link) {
  // An empty link is refused too, so a run without a page is shown as plain text instead of a dead
  // link.
  if (link.empty() || link.starts_with("//") || link.starts_with("\\")) {
    return false;
  }
  const std::size_t colon = link.find(':');
  const std::size_t slash = link.find('/');
  return colon == std::string::npos || (slash != std::string::npos && slash < colon);
}

} // namespace

// The order here is the column order of the table and also the index into figures_, which the
// constructor sizes from this list.
const std::vector<std::string>& campaign_key_figures() {
  static const std::vector<std::string> figures{
      "reports",         "wire_utilisation",     "latency_ms.p99",
      "latency_ms.max",  "channels.adc1.missed", "channels.adc2.missed",
      "ledger_balanced", "bus.total.nacks",      "bus.total.timeouts",
      "heap.used"};
  return figures;
}

// The run count fixes the mode for good, as add() never reconsiders it. The stride is rounded up
// so that the sample fits: 12000 runs give (12000 + 4999) / 5000 = 3, hence 4000 sampled rows,
// where rounding down to 2 would give 6000.
CampaignPageBuilder::CampaignPageBuilder(std::string name, std::size_t runs)
    : name_(std::move(name)), expected_(runs),
      stride_(runs > kEveryRowUpTo ? (runs + kSampleRows - 1) / kSampleRows : 1),
      sampled_(runs > kEveryRowUpTo), figures_(campaign_key_figures().size()) {}

void CampaignPageBuilder::add(CampaignRun run) {
  const std::size_t index = added_++;
  // This comes before any sampling, so a parameter that only an unsampled run has still gets a
  // column. The linear search keeps the first-seen order.
  for (auto it = run.parameters.begin(); it != run.parameters.end(); ++it) {
    if (std::find(parameters_.begin(), parameters_.end(), it.key()) == parameters_.end()) {
      parameters_.push_back(it.key());
    }
  }
  const auto count = std::find_if(counts_.begin(), counts_.end(),
                                  [&](const auto& entry) { return entry.first == run.verdict; });
  if (count == counts_.end()) {
    counts_.emplace_back(run.verdict, 1);
  } else {
    ++count->second;
  }
  const std::vector<std::string>& paths = campaign_key_figures();
  for (std::size_t f = 0; f < paths.size(); ++f) {
    const Json value = number_at(run.figures, paths[f]);
    // A run without the figure is left out of its count as well, so the mean is over the runs that
    // have it and not over all of them.
    if (value.is_null()) {
      continue;
    }
    const double v = value.get<double>();
    FigureSummary& summary = figures_[f];
    // The first value seeds both ends. Starting from the initial 0 would leave the low of 7 and 3
    // at 0 instead of 3.
    summary.low = summary.runs == 0 ? v : std::min(summary.low, v);
    summary.high = summary.runs == 0 ? v : std::max(summary.high, v);
    summary.sum += v;
    ++summary.runs;
  }
  // Any verdict other than "passed" counts as a failure, including one that kVerdicts does not
  // know.
  const bool failed = run.verdict != "passed";
  failed_ += failed ? 1 : 0;
  // With every run kept, failures_ stays empty and page() picks the failures out of rows_.
  if (!sampled_) {
    rows_.push_back(std::move(run));
    return;
  }
  // One run from each block of stride_, at a place in the block that its number scrambles
  // (splitmix64): an axis that repeats with the stride's period is not sampled at one value only.
  const std::uint64_t mixed = mix64(index / stride_ + kGoldenGamma);
  // Runs of one block share the same mixed value, so at most one offset matches: with a stride of
  // 3, run 7 is in block 2 at offset 1 and is taken when mixed % 3 is 1. A short last block may
  // give none. The size check holds the cap even if more runs arrive than were announced.
  const bool in_sample = index % stride_ == mixed % stride_ && rows_.size() < kSampleRows;
  if (failed && failures_.size() < kFailuresListed) {
    // A run that is also in the sample must be copied here, since the move into rows_ below still
    // needs it whole.
    failures_.push_back(in_sample ? run : std::move(run));
  }
  if (in_sample) {
    rows_.push_back(std::move(run));
  }
}

std::string CampaignPageBuilder::header_html(const std::vector<std::string>& verdicts,
                                             std::size_t listed) const {
  using html::escape;
  // A local map lets the lookups below give 0 for a verdict that no run had.
  std::map<std::string, std::size_t> counts;
  for (const auto& [verdict, n] : counts_) {
    counts[verdict] = n;
  }
  // A campaign with no runs has no failures either, so it reads as passed.
  const bool passed = failed_ == 0;
  const std::string total = std::to_string(added_);
  std::string out;
  out += "<header>\n<h1>tavrel campaign " + escape(name_) +
         ": <span id=\"verdict\" class=\"verdict " + (passed ? "good" : "bad") + "\">" +
         (passed ? "passed" : "failed") + "</span></h1>\n";
  out += "<table class=\"verdicts\"><thead><tr><th>runs</th>";
  for (const std::string& verdict : verdicts) {
    out += "<th>" + escape(verdict) + "</th>";
  }
  out += "</tr></thead><tbody><tr><td data-count=\"runs\">" + total + "</td>";
  for (const std::string& verdict : verdicts) {
    out +=
        "<td data-count=\"" + escape(verdict) + "\">" + std::to_string(counts[verdict]) + "</td>";
  }
  out += "</tr></tbody></table>\n";
  if (sampled_) {
    out += "<p id=\"sampled\" class=\"notice\">" + total +
           " runs: too many for one page. The counts above and the figures' summary below are "
           "of every run; the failed runs listed are the first " +
           std::to_string(listed) + " of " + std::to_string(failed_) +
           "; the table, the distributions and the grid show a sample of " +
           std::to_string(rows_.size()) + " runs, one from each " + std::to_string(stride_) +
           " in plan order. summary.json and junit.xml name every run.</p>\n";
    // Needed only for a sample; otherwise the table itself holds the figures of every run.
    out += figure_summary_html();
  }
  out += "</header>\n";
  return out;
}

std::string CampaignPageBuilder::figure_summary_html() const {
  using html::escape;
  std::string out = "<table class=\"figure-summary\" id=\"figure-summary\"><thead><tr>"
                    "<th>figure</th><th>runs with it</th><th>least</th><th>mean</th>"
                    "<th>greatest</th></tr></thead><tbody>\n";
  const std::vector<std::string>& paths = campaign_key_figures();
  for (std::size_t f = 0; f < paths.size(); ++f) {
    const FigureSummary& summary = figures_[f];
    // A figure that no run had shows blank cells, not the zeros its summary was initialised with.
    // Ten significant digits with sign and exponent fit well within the 32 bytes.
    const auto shown = [&](double v) {
      if (summary.runs == 0) {
        return std::string();
      }
      char text[32];
      std::snprintf(text, sizeof text, "%.10g", v);
      return std::string(text);
    };
    // The mean is worked out only here, from the sum, and the zero-run case is caught before the
    // division.
    out += "<tr><td>" + escape(paths[f]) + "</td><td>" + std::to_string(summary.runs) +
           "</td><td>" + shown(summary.low) + "</td><td>" +
           shown(summary.runs == 0 ? 0 : summary.sum / static_cast<double>(summary.runs)) +
           "</td><td>" + shown(summary.high) + "</td></tr>\n";
  }
  out += "</tbody></table>\n";
  return out;
}

std::string
CampaignPageBuilder::failures_html(const std::vector<const CampaignRun*>& listed) const {
  using html::escape;
  std::string out;
  // The failed runs, each with the way back into it.
  out += "<section id=\"failures\">\n<h2>Failed runs: " + std::to_string(failed_) + "</h2>\n";
  std::size_t failure = 0;
  for (const CampaignRun* run : listed) {
    std::string params;
    // Joins the parameters as "a=1, b=x"; the whole string is escaped once, where it is written
    // out.
    for (auto it = run->parameters.begin(); it != run->parameters.end(); ++it) {
      params += (params.empty() ? "" : ", ") + it.key() + "=" + text_of(it.value());
    }
    // The copy button finds its text by this id. A counter keeps the ids distinct even if two runs
    // carry the same run id.
    const std::string code_id = "reproducer-" + std::to_string(failure++);
    out += "<div class=\"failure\"><h3>" + escape(run->id) + " <span class=\"verdict bad\">" +
           escape(run->verdict) + "</span> <span class=\"params\">" + escape(params) +
           "</span></h3>\n";
    if (!run->failures.empty()) {
      out += "<ul>";
      for (const std::string& line : run->failures) {
        out += "<li>" + escape(line) + "</li>";
      }
      out += "</ul>\n";
    }
    out += "<p><code id=\"" + code_id + "\">" + escape(run->reproducer) +
           "</code> <button type=\"button\" class=\"copy\" data-copy=\"" + code_id +
           "\">copy</button>";
    // Escaping alone would not stop a link with a scheme, so the link is tested before it is
    // written.
    if (relative_link(run->run_page)) {
      out += " <a href=\"" + escape(run->run_page) + "\">run page</a>";
    }
    out += "</p></div>\n";
  }
  // True only for a sample with more failures than the list holds: 250 failures with 200 listed
  // give "50 more". Without sampling, listed has every failed run.
  if (listed.size() < failed_) {
    out += "<p class=\"more-failures\">... and " + std::to_string(failed_ - listed.size()) +
           " more: summary.json and junit.xml name every one with its reproducer.</p>\n";
  }
  out += "</section>\n";

  return out;
}

std::string CampaignPageBuilder::runs_html(const std::vector<const CampaignRun*>& order,
                                           const std::vector<std::string>& verdicts) const {
  using html::escape;
  const std::string total = std::to_string(added_);
  std::string out;
  // Every run, or the sample.
  const std::string rows = std::to_string(rows_.size());
  out += "<section id=\"runs\">\n<h2>Runs" + std::string(sampled_ ? " (a sample)" : "") +
         "</h2>\n<p class=\"controls\"><label>filter <input "
         "type=\"search\" id=\"run-filter\" placeholder=\"text in any column\"></label> <label>"
         "verdict <select id=\"verdict-filter\"><option value=\"\">any</option>";
  for (const std::string& verdict : verdicts) {
    out += "<option>" + escape(verdict) + "</option>";
  }
  out += "</select></label> <span id=\"run-count\">" + rows + "</span> of " + rows +
         (sampled_ ? " sampled (of " + total + " runs)" : std::string()) +
         " shown; click a heading to sort</p>\n<table class=\"runs\" id=\"run-table\">\n<thead><tr>"
         "<th data-type=\"text\">run</th>";
  // The row cells below must follow this same order: run, parameters, verdict, key figures.
  for (const std::string& name : parameters_) {
    out += "<th data-type=\"auto\">" + escape(name) + "</th>";
  }
  out += "<th data-type=\"text\">verdict</th>";
  for (const std::string& path : campaign_key_figures()) {
    out += "<th data-type=\"number\">" + escape(path) + "</th>";
  }
  out += "</tr></thead>\n<tbody>\n";
  for (const CampaignRun* run : order) {
    out += "<tr data-verdict=\"" + escape(run->verdict) + "\"><td>";
    out += relative_link(run->run_page)
               ? "<a href=\"" + escape(run->run_page) + "\">" + escape(run->id) + "</a>"
               : escape(run->id);
    out += "</td>";
    // Walks the page's parameters and not the run's own, so that cells stay under their headings.
    // The contains() test is required, because operator[] on a const JSON object must not be given
    // a missing key.
    for (const std::string& name : parameters_) {
      out += "<td>" + escape(run->parameters.contains(name) ? text_of(run->parameters[name]) : "") +
             "</td>";
    }
    out += "<td class=\"verdict-cell " + std::string(run->verdict == "passed" ? "good" : "bad") +
           "\">" + escape(run->verdict) + "</td>";
    for (const std::string& path : campaign_key_figures()) {
      out += "<td class=\"figure\">" + escape(text_of(number_at(run->figures, path))) + "</td>";
    }
    out += "</tr>\n";
  }
  out += "</tbody>\n</table>\n</section>\n";

  const std::string of_sample = sampled_ ? " (over the sample)" : "";
  // The chart and grid containers are written empty, and so are the grid's selects; the page's
  // script has to fill them from the page data.
  out += "<section id=\"distributions\">\n<h2>Key figures across runs" + of_sample +
         "</h2>\n<noscript><p>The "
         "charts need the page's script; the table above does not.</p></noscript>\n<div "
         "id=\"distribution-charts\"></div>\n</section>\n";
  out += "<section id=\"grid\">\n<h2>Where it fails" + of_sample +
         "</h2>\n<p class=\"controls\"><label>across "
         "<select id=\"grid-x\"></select></label> <label>down <select id=\"grid-y\"></select>"
         "</label> <label>colour by <select id=\"grid-colour\"></select></label></p>\n<div "
         "id=\"grid-table\"></div>\n</section>\n";

  return out;
}

Json CampaignPageBuilder::runs_json(const std::vector<const CampaignRun*>& order) const {
  Json runs = Json::array();
  for (const CampaignRun* run : order) {
    Json values = Json::object();
    for (const std::string& path : campaign_key_figures()) {
      // A missing figure is stored as null, so each run's object has the same keys.
      values[path] = number_at(run->figures, path);
    }
    runs.push_back(Json{{"id", run->id},
                        {"verdict", run->verdict},
                        {"params", run->parameters},
                        {"values", std::move(values)}});
  }
  return runs;
}

html::Page CampaignPageBuilder::page() const {
  // Failures first, then in the order given (the plan's).
  std::vector<const CampaignRun*> order;
  // Pointers avoid copying the runs; they stay valid because rows_ and failures_ do not change
  // while the page is built.
  for (const CampaignRun& run : rows_) {
    order.push_back(&run);
  }
  // The sort must be stable to keep plan order within each group: passed, failed, passed, lost
  // becomes failed, lost, passed, passed.
  std::stable_sort(order.begin(), order.end(), [](const CampaignRun* a, const CampaignRun* b) {
    return (a->verdict != "passed") > (b->verdict != "passed");
  });
  std::vector<const CampaignRun*> listed;
  // The sample misses most failures, so the list comes from failures_, which add() filled from all
  // runs until it was full.
  if (sampled_) {
    for (const CampaignRun& run : failures_) {
      listed.push_back(&run);
    }
  } else {
    for (const CampaignRun* run : order) {
      if (run->verdict != "passed") {
        listed.push_back(run);
      }
    }
  }
  // The known verdicts first, then any other in name order.
  std::map<std::string, std::size_t> counts(counts_.begin(), counts_.end());
  std::vector<std::string> verdicts(std::begin(kVerdicts), std::end(kVerdicts));
  for (const auto& [verdict, n] : counts) {
    if (std::find(verdicts.begin(), verdicts.end(), verdict) == verdicts.end()) {
      verdicts.push_back(verdict);
    }
  }
  const bool passed = failed_ == 0;
  html::Page page;
  page.kind = "campaign";
  page.title = "tavrel campaign " + name_ + (passed ? " passed" : " failed");
  page.body =
      header_html(verdicts, listed.size()) + failures_html(listed) + runs_html(order, verdicts);
  // Text goes in unescaped here, because html::render() escapes the JSON when it writes the script
  // block.
  page.data = Json{{"parameters", parameters_},
                   {"figures", campaign_key_figures()},
                   {"runs", runs_json(order)},
                   {"sampled", sampled_},
                   {"total_runs", added_}};
  return page;
}

// Passes the true run count, so the sample's spacing fits the list; the runs are copied and the
// campaign is left unchanged.
html::Page campaign_page(const Campaign& campaign) {
  CampaignPageBuilder builder(campaign.name, campaign.runs.size());
  for (const CampaignRun& run : campaign.runs) {
    builder.add(run);
  }
  return builder.page();
}

} // namespace tavrel::sim
