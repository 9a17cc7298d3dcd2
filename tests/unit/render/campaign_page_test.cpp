// The campaign page's size (render/campaign_page.h): every run up to
// kEveryRowUpTo, past it the counts, the figures' summary, the first failures and a sample, so
// the page stays the same size however many runs the campaign has.
#include "render/campaign_page.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tavrel::sim {
namespace {

using Json = nlohmann::ordered_json;

// Run i of a synthetic campaign: two axes, every seventh run failed, `reports` equal to i.
CampaignRun synthetic_run(std::size_t i) {
  CampaignRun run;
  char id[32];
  std::snprintf(id, sizeof id, "%07zu-5e1f", i);
  run.id = id;
  run.parameters = Json{{"params.code", std::to_string(i % 100)}, {"seed", i / 100}};
  run.verdict = i % 7 == 3 ? "failed" : "passed";
  run.reproducer = "tavrel-sim --scenario out/scenarios/" + run.id + ".yaml";
  if (run.verdict == "failed") {
    run.failures.push_back("reports in 1s..2s at least 10: 8");
  }
  run.figures = Json{{"reports", i}, {"latency_ms", {{"p99", 1.5}, {"max", 2.5}}}};
  return run;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

struct PageSize {
  const char* name;
  std::size_t runs;
  bool sampled;
};

class CampaignPageSize : public ::testing::TestWithParam<PageSize> {};

TEST_P(CampaignPageSize, StaysBoundedAndSaysWhatItShows) {
  const std::size_t runs = GetParam().runs;
  CampaignPageBuilder builder("big.yaml", runs);
  for (std::size_t i = 0; i < runs; ++i) {
    builder.add(synthetic_run(i));
  }
  const html::Page page = builder.page();
  const std::string html = html::render(page);
  const std::size_t failed = (runs + 3) / 7; // i % 7 == 3

  // The counts are of every run, whatever the page holds.
  EXPECT_NE(html.find("<td data-count=\"runs\">" + std::to_string(runs) + "</td>"),
            std::string::npos);
  EXPECT_NE(html.find("<td data-count=\"failed\">" + std::to_string(failed) + "</td>"),
            std::string::npos);
  EXPECT_NE(html.find("<h2>Failed runs: " + std::to_string(failed) + "</h2>"), std::string::npos);
  EXPECT_EQ(html.find("id=\"sampled\"") != std::string::npos, GetParam().sampled);
  EXPECT_EQ(page.data["sampled"], GetParam().sampled);
  EXPECT_EQ(page.data["total_runs"], runs);
  const std::size_t rows = page.data["runs"].size();
  if (GetParam().sampled) {
    EXPECT_LE(rows, CampaignPageBuilder::kSampleRows);
    EXPECT_GE(rows, CampaignPageBuilder::kSampleRows / 2);
    EXPECT_EQ(count_of(html, "<div class=\"failure\">"), CampaignPageBuilder::kFailuresListed);
    EXPECT_NE(html.find("... and " + std::to_string(failed - CampaignPageBuilder::kFailuresListed) +
                        " more"),
              std::string::npos);
    // The figures' summary is over every run: reports runs from 0 to runs - 1.
    EXPECT_NE(html.find("<tr><td>reports</td><td>" + std::to_string(runs) + "</td><td>0</td>"),
              std::string::npos);
    EXPECT_NE(html.find("<td>" + std::to_string(runs - 1) + "</td></tr>"), std::string::npos);
    // An axis that repeats with the sample's spacing (code, every 100 runs; one run in 40
    // sampled) still has every value in the sample.
    std::set<std::string> codes;
    for (const auto& row : page.data["runs"]) {
      codes.insert(row["params"]["params.code"].get<std::string>());
    }
    EXPECT_EQ(codes.size(), 100u);
    // About 655 bytes a run in the table and the data: bounded by the sample, not the runs.
    EXPECT_LT(html.size(), 8u << 20) << html.size();
  } else {
    EXPECT_EQ(rows, runs);
    EXPECT_EQ(count_of(html, "<div class=\"failure\">"), failed);
    EXPECT_EQ(count_of(html, "<tr data-verdict="), runs);
  }
}

INSTANTIATE_TEST_SUITE_P(
    CampaignPage, CampaignPageSize,
    ::testing::Values(PageSize{"Small", 8, false},
                      PageSize{"AtTheLimit", CampaignPageBuilder::kEveryRowUpTo, false},
                      PageSize{"JustPastTheLimit", CampaignPageBuilder::kEveryRowUpTo + 1, true},
                      PageSize{"TwoHundredThousand", 200'000, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tavrel::sim
