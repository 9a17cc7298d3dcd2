/*
 * Builds the campaign's HTML page by walking the plan and reading each run's result from the
 * results directory again. The summary passed in supplies only the reproducers of failed runs;
 * verdict, figures and failure lines come from the result files. Each finished row is moved into
 * the builder before the next result is read, and the page is rendered and written once at the
 * end.
 */
#include "tools/tavrel-sweep/report_page.h"

#include "io/atomic_file.h"

#include "render/campaign_page.h"
#include "render/html_page.h"

#include <unistd.h>

#include <map>

namespace tavrel::sweep {

bool write_report_page(const std::string& dir, const PlanFile& plan, const Summary& summary,
                       std::string* error) {
  // summary.json already holds each failed run's reproducer; the passed ones are made the same
  // way, so every row's command replays its run.
  std::map<std::string, std::string> reproducer_of;
  for (const auto& failed : summary.json["failed"]) {
    reproducer_of[failed["run"].get<std::string>()] = failed["reproducer"].get<std::string>();
  }
  // One result at a time: the builder keeps only what the page shows.
  sim::CampaignPageBuilder page(plan.campaign, plan.runs.size());
  for (const PlanEntry& entry : plan.runs) {
    sim::CampaignRun row;
    row.id = entry.id;
    row.parameters = entry.params;
    const auto result = read_result(dir, entry);
    row.verdict = result ? (*result)["verdict"].get<std::string>() : "lost";
    // A run that is not in the summary's failed list gets its command built here from the plan's
    // simulator and output directory, each quoted as one shell word.
    const auto reproducer = reproducer_of.find(entry.id);
    row.reproducer = reproducer != reproducer_of.end()
                         ? reproducer->second
                         : shell_word(plan.sim) + " --scenario " +
                               shell_word(plan.out + "/scenarios/" + entry.id + ".yaml");
    if (result) {
      const auto page = result->find("run_page");
      // The name must equal the one derived from the run's id, so a result cannot link elsewhere:
      // run `a1` may link only `runs/a1.html`. This inner `page` is the JSON field and hides the
      // builder until the block ends.
      if (page != result->end() && page->is_string() && *page == "runs/" + entry.id + ".html" &&
          ::access((dir + "/" + page->get<std::string>()).c_str(), R_OK) == 0) {
        row.run_page = page->get<std::string>();
      }
      for (const auto& line : result->value("failures", nlohmann::json::array())) {
        if (line.is_string()) {
          row.failures.push_back(line.get<std::string>());
        }
      }
      const auto report = result->find("report");
      if (report != result->end() && report->is_object()) {
        row.figures = nlohmann::ordered_json(*report);
      }
    }
    page.add(std::move(row));
  }
  return sim::write_file_atomically(dir + "/report.html", sim::html::render(page.page()), error);
}

} // namespace tavrel::sweep
