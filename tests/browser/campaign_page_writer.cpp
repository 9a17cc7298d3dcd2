// Writes a campaign page from a list of run results in JSON, for the browser test of the campaign
// page until the campaign tool writes its own:
//   campaign_page_writer RESULTS.json PAGE.html
// RESULTS.json: {"name": ..., "runs": [{"id", "parameters", "verdict", "reproducer", "run_page",
// "failures", "figures"}]}; a missing key is the field's empty value.
#include "tools/tavrel-sim/campaign_page.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: campaign_page_writer RESULTS.json PAGE.html\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  const auto results = nlohmann::ordered_json::parse(in, nullptr, false);
  if (results.is_discarded() || !results.contains("runs")) {
    std::cerr << "campaign_page_writer: " << argv[1] << " is not a list of run results\n";
    return 2;
  }
  tavrel::sim::Campaign campaign;
  campaign.name = results.value("name", "");
  for (const auto& run : results["runs"]) {
    tavrel::sim::CampaignRun row;
    row.id = run.value("id", "");
    row.parameters = run.value("parameters", nlohmann::ordered_json::object());
    row.verdict = run.value("verdict", "");
    row.reproducer = run.value("reproducer", "");
    row.run_page = run.value("run_page", "");
    row.failures = run.value("failures", std::vector<std::string>{});
    row.figures = run.value("figures", nlohmann::ordered_json());
    campaign.runs.push_back(std::move(row));
  }
  std::ofstream out(argv[2]);
  out << tavrel::sim::html::render(tavrel::sim::campaign_page(campaign));
  return out.flush() ? 0 : 1;
}
