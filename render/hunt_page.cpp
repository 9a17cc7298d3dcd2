// The hunt's page: see hunt_page.h.
#include "render/hunt_page.h"

#include "render/html_page.h"

namespace tavrel::sim {

namespace {

using html::escape;

// Builds one finding's markup. The number appears in the heading and in both element ids, so it
// must differ between the findings of a page.
std::string finding_section(const HuntPageFinding& finding, std::size_t number) {
  const std::string code_id = "replay-" + std::to_string(number);
  std::string out = "<section class=\"finding\" id=\"finding-" + std::to_string(number) + "\">\n";
  out += "<h2>" + std::to_string(number) + ". " + escape(finding.group) + "</h2>\n";
  out += "<p>with <strong>" + escape(finding.schedule) + "</strong></p>\n";
  out += "<p class=\"reproducer\"><code id=\"" + code_id + "\">" + escape(finding.command) +
         "</code> <button type=\"button\" class=\"copy\" data-copy=\"" + code_id +
         "\">copy</button>";
  // A finding without a run page gets no link at all.
  if (!finding.run_page.empty()) {
    out += " <a href=\"" + escape(finding.run_page) + "\">its run page</a>";
  }
  // The pre element keeps the scenario's line breaks and indentation.
  out += "</p>\n<pre class=\"lines\">" + escape(finding.scenario) + "</pre>\n";
  out += "<details><summary>found as " + escape(finding.original) + "; " +
         std::to_string(finding.steps.size()) + " shrink steps</summary>\n<ol>\n";
  for (const std::string& step : finding.steps) {
    out += "<li>" + escape(step) + "</li>\n";
  }
  out += "</ol>\n</details>\n</section>\n";
  return out;
}

} // namespace

// Builds the whole document. With no findings the heading says "nothing found" and only the hunt's
// description follows it.
std::string hunt_page(const HuntPageInput& input) {
  const bool found = !input.findings.empty();
  std::string body = "<h1>Hunt: <span id=\"verdict\" class=\"verdict " +
                     std::string(found ? "bad" : "good") + "\">" +
                     (found ? std::to_string(input.findings.size()) + " found" : "nothing found") +
                     "</span> in " + std::to_string(input.runs) + " runs</h1>\n";
  body += "<p>" + escape(input.hunt) + "</p>\n";
  for (std::size_t i = 0; i < input.findings.size(); ++i) {
    // Findings are numbered from 1, in the order given.
    body += finding_section(input.findings[i], i + 1);
  }
  // The initialisers follow the field order of html::Page: kind, title, body, data. The title goes
  // in raw because render() escapes it, while the body had to be escaped piece by piece above. The
  // data is an empty object, as the findings are all in the markup.
  return html::render({"hunt", "hunt: " + input.hunt, body, nlohmann::ordered_json::object()});
}

} // namespace tavrel::sim
