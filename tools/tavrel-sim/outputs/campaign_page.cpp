/*
 * Turns a campaign's runs into one HTML page plus the JSON data that goes with it. It first
 * gathers the parameter names, an order with failures in front and a count per verdict; the
 * sections of the body are then appended to one string from these. The run table and the JSON use
 * the same order, the same key figures and the same number_at, so they agree row by row. Text
 * taken from the campaign goes through escape on its way into the body, while the JSON holds it
 * raw.
 */
#include "tools/tavrel-sim/outputs/campaign_page.h"

#include "node/run_report.h"

#include <algorithm>
#include <map>
#include <set>

namespace tavrel::sim {

namespace {

using Json = nlohmann::ordered_json;

// Fixes the order of the verdict columns, which appear even when their count is 0.
const char* const kVerdicts[] = {"passed", "failed", "timeout", "error", "lost"};

// A figure as a number (true is 1), or null.
Json number_at(const Json& figures, const std::string& path) {
  // A missing figure, a null and a value that is neither boolean nor number, such as a string, all
  // end as null, which text_of turns into an empty cell.
  const Json* value = node::figure_node(figures, path);
  if (value == nullptr || value->is_null()) {
    return nullptr;
  }
  if (value->is_boolean()) {
    return value->get<bool>() ? 1 : 0;
  }
  return value->is_number() ? *value : Json(nullptr);
}

std::string text_of(const Json& value) {
  if (value.is_null()) {
    return "";
  }
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Only a relative link: no scheme (http:, javascript:, file:), no network path (//host).
bool relative_link(const std::string& link) {
  // Browsers read a leading backslash like a slash, so it is refused along with "//".
  if (link.empty() || link.starts_with("//") || link.starts_with("\\")) {
    return false;
  }
  const std::size_t colon = link.find(':');
  const std::size_t slash = link.find('/');
  return colon == std::string::npos || (slash != std::string::npos && slash < colon);
}

} // namespace

// The one list behind the table's headings, its cells and the JSON values; a path added here
// reaches all three.
const std::vector<std::string>& campaign_key_figures() {
  static const std::vector<std::string> figures{
      "reports",         "wire_utilisation",     "latency_ms.p99",
      "latency_ms.max",  "channels.adc1.missed", "channels.adc2.missed",
      "ledger_balanced", "bus.total.nacks",      "bus.total.timeouts",
      "heap.used"};
  return figures;
}

html::Page campaign_page(const Campaign& campaign) {
  using html::escape;
  // Parameters in first-seen order across runs.
  std::vector<std::string> parameters;
  // Runs need not share the same parameters: one with a and b followed by one with b and c gives
  // the columns a, b, c.
  for (const CampaignRun& run : campaign.runs) {
    for (auto it = run.parameters.begin(); it != run.parameters.end(); ++it) {
      if (std::find(parameters.begin(), parameters.end(), it.key()) == parameters.end()) {
        parameters.push_back(it.key());
      }
    }
  }
  // Failures first, then in the order given (the plan's).
  std::vector<const CampaignRun*> order;
  // Pointers into campaign.runs, which stays unchanged during the call, so no run is copied for
  // sorting.
  for (const CampaignRun& run : campaign.runs) {
    order.push_back(&run);
  }
  // Only passed or not passed counts here: passed, timeout, passed, failed becomes timeout,
  // failed, passed, passed. The stable sort is what keeps the given order within each group.
  std::stable_sort(order.begin(), order.end(), [](const CampaignRun* a, const CampaignRun* b) {
    return (a->verdict != "passed") > (b->verdict != "passed");
  });
  std::map<std::string, std::size_t> counts;
  for (const CampaignRun& run : campaign.runs) {
    ++counts[run.verdict];
  }
  // Looking up "passed" adds a 0 when no run has it. With no runs at all, 0 equals 0 and the
  // campaign reads as passed.
  const bool passed = counts["passed"] == campaign.runs.size();

  std::string out;
  out += "<header>\n<h1>tavrel campaign " + escape(campaign.name) +
         ": <span id=\"verdict\" class=\"verdict " + (passed ? "good" : "bad") + "\">" +
         (passed ? "passed" : "failed") + "</span></h1>\n";
  out += "<table class=\"verdicts\"><thead><tr><th>runs</th>";
  std::set<std::string> shown;
  std::vector<std::string> verdicts(std::begin(kVerdicts), std::end(kVerdicts));
  // A verdict outside kVerdicts gets its own column after the fixed ones, in the map's
  // alphabetical order, so the columns still add up to the number of runs.
  for (const auto& [verdict, n] : counts) {
    if (std::find(verdicts.begin(), verdicts.end(), verdict) == verdicts.end()) {
      verdicts.push_back(verdict);
    }
  }
  for (const std::string& verdict : verdicts) {
    out += "<th>" + escape(verdict) + "</th>";
  }
  out += "</tr></thead><tbody><tr><td data-count=\"runs\">" + std::to_string(campaign.runs.size()) +
         "</td>";
  for (const std::string& verdict : verdicts) {
    out +=
        "<td data-count=\"" + escape(verdict) + "\">" + std::to_string(counts[verdict]) + "</td>";
  }
  out += "</tr></tbody></table>\n</header>\n";

  // The failed runs, each with the way back into it.
  out += "<section id=\"failures\">\n<h2>Failed runs: " +
         std::to_string(campaign.runs.size() - counts["passed"]) + "</h2>\n";
  std::size_t failure = 0;
  for (const CampaignRun* run : order) {
    if (run->verdict == "passed") {
      continue;
    }
    std::string params;
    // Joined raw, for example "seed=7, rate=0.5", and escaped once when written out; escaping here
    // as well would garble the text.
    for (auto it = run->parameters.begin(); it != run->parameters.end(); ++it) {
      params += (params.empty() ? "" : ", ") + it.key() + "=" + text_of(it.value());
    }
    // Numbered instead of using the run's id, so it is unique on the page and needs no escaping.
    // The button's data-copy must carry the same value as the code element's id.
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
    // A link that is refused is left out, and the reproducer above it still shows.
    if (relative_link(run->run_page)) {
      out += " <a href=\"" + escape(run->run_page) + "\">run page</a>";
    }
    out += "</p></div>\n";
  }
  out += "</section>\n";

  // Every run.
  out += "<section id=\"runs\">\n<h2>Runs</h2>\n<p class=\"controls\"><label>filter <input "
         "type=\"search\" id=\"run-filter\" placeholder=\"text in any column\"></label> <label>"
         "verdict <select id=\"verdict-filter\"><option value=\"\">any</option>";
  // Offers the same list as the summary columns, including verdicts outside kVerdicts.
  for (const std::string& verdict : verdicts) {
    out += "<option>" + escape(verdict) + "</option>";
  }
  out += "</select></label> <span id=\"run-count\">" + std::to_string(campaign.runs.size()) +
         "</span> of " + std::to_string(campaign.runs.size()) +
         " shown; click a heading to sort</p>\n<table class=\"runs\" id=\"run-table\">\n<thead><tr>"
         "<th data-type=\"text\">run</th>";
  // Cells must follow these headings in the same order: run, parameters, verdict, key figures.
  for (const std::string& name : parameters) {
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
    for (const std::string& name : parameters) {
      // The contains test is required: on a const JSON object, operator[] with a missing key is
      // undefined behaviour. A run without the parameter gets an empty cell, which keeps the later
      // columns aligned.
      out += "<td>" + escape(run->parameters.contains(name) ? text_of(run->parameters[name]) : "") +
             "</td>";
    }
    out += "<td class=\"verdict-cell " + std::string(run->verdict == "passed" ? "good" : "bad") +
           "\">" + escape(run->verdict) + "</td>";
    for (const std::string& path : campaign_key_figures()) {
      // A boolean figure such as ledger_balanced shows as 1 or 0.
      out += "<td class=\"figure\">" + escape(text_of(number_at(run->figures, path))) + "</td>";
    }
    out += "</tr>\n";
  }
  out += "</tbody>\n</table>\n</section>\n";

  // These containers are empty in the markup; the noscript text tells a reader without scripts why
  // no chart appears.
  out += "<section id=\"distributions\">\n<h2>Key figures across runs</h2>\n<noscript><p>The "
         "charts need the page's script; the table above does not.</p></noscript>\n<div "
         "id=\"distribution-charts\"></div>\n</section>\n";
  out += "<section id=\"grid\">\n<h2>Where it fails</h2>\n<p class=\"controls\"><label>across "
         "<select id=\"grid-x\"></select></label> <label>down <select id=\"grid-y\"></select>"
         "</label> <label>colour by <select id=\"grid-colour\"></select></label></p>\n<div "
         "id=\"grid-table\"></div>\n</section>\n";

  Json runs = Json::array();
  for (const CampaignRun* run : order) {
    Json values = Json::object();
    for (const std::string& path : campaign_key_figures()) {
      // Missing figures are stored as null, so each run has the same set of keys.
      values[path] = number_at(run->figures, path);
    }
    // A braced list of pairs that each start with a string becomes a JSON object, not an array.
    runs.push_back(Json{{"id", run->id},
                        {"verdict", run->verdict},
                        {"params", run->parameters},
                        {"values", std::move(values)}});
  }
  html::Page page;
  page.kind = "campaign";
  page.title = "tavrel campaign " + campaign.name + (passed ? " passed" : " failed");
  page.body = std::move(out);
  // Both moves are final: neither the body string nor the runs array is read again.
  page.data = Json{
      {"parameters", parameters}, {"figures", campaign_key_figures()}, {"runs", std::move(runs)}};
  return page;
}

} // namespace tavrel::sim
