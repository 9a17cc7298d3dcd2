// The campaign reader and planner: malformed files refused at their place, axes and ranges
// expanded as written, samples drawn deterministically, and each run's scenario made from the base.
#include "node/node.h"
#include "tools/tavrel-sweep/campaign.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <set>

namespace tavrel::sweep {
namespace {

// Has no `${...}`, so a campaign over it needs no `params.*` axis; it also serves as the plain
// scenario under two paths.
const std::string kBase = "run: {duration: 2s}\n"
                          "expect:\n"
                          "  - {figure: ledger_balanced, equals: 1}\n";
// `${when}` stands unquoted inside a flow mapping, so a value holding `,` or `}` could add keys or
// steps. That is why the reader limits which characters a parameter may have.
const std::string kWindowed = "run: {duration: 2s}\n"
                              "steps:\n"
                              "  - {at: ${when}, fault: {hdc1010: nack}}\n";

// Serves scenario files from a map in place of the disk. Campaign text is always parsed as
// `dir/c.yaml`, so that name opens every error and relative scenario paths start from `dir/`.
class CampaignReader : public ::testing::Test {
protected:
  CampaignReader() {
    context_.registry = &node::settings_registry();
    context_.read = [this](const std::string& path, std::string* error) {
      // An exact string match: the reader must hand over a path already joined and normalised.
      // `../base2.yaml` in `dir/c.yaml` has to arrive as `base2.yaml`, or the lookup fails.
      const auto found = files_.find(path);
      if (found == files_.end()) {
        *error = "no such file";
        // The empty optional marks the failure; the reader turns it into its own error at the
        // place of the path, as the `missing.yaml` case checks.
        return std::optional<std::string>();
      }
      return std::optional<std::string>(found->second);
    };
  }
  std::optional<Campaign> parse(const std::string& text, std::string* error) {
    return parse_campaign(text, "dir/c.yaml", context_, error);
  }
  // For campaigns that must be valid. ASSERT_TRUE cannot be used in a function that returns a
  // value, so a refusal is recorded and an empty Campaign returned; tests that index into the
  // result assert its size first.
  Campaign parse_ok(const std::string& text) {
    std::string error;
    auto campaign = parse(text, &error);
    EXPECT_TRUE(campaign) << error;
    return campaign ? *campaign : Campaign{};
  }

  // Keys are resolved paths, not the spelling used in a campaign. `dir/open.yaml` holds a `${`
  // that is never closed.
  std::map<std::string, std::string> files_{{"dir/base.yaml", kBase},
                                            {"base2.yaml", kBase},
                                            {"dir/windowed.yaml", kWindowed},
                                            {"dir/open.yaml", "run: {duration: ${x\n"}};
  CampaignContext context_;
};

// `text` is a std::string because one case builds its 40 brackets at run time.
struct Malformed {
  std::string text;
  const char* error; // the whole line the reader must give
};

// Places are LINE:COLUMN, both counted from 1, and point at the offending item. In `  seed: [1,
// -2]` the bracket is column 9 and the bad `-2` column 13.
TEST_F(CampaignReader, RefusesMalformedFilesAtTheirPlace) {
  // Two limits worked out: the 40 brackets start at column 14, below the root and `axes` mappings,
  // so column 44 is the 31st bracket and the 33rd level, one past 32. In the alias case each line
  // repeats the one before, so `f` would expand to 10 * 8 * 8 * 8 * 8 = 40,960 copies of `a`.
  const Malformed cases[] = {
      {"scenario: base.yaml\naxes: {seed: [1, 2}\n", "dir/c.yaml:2:"},
      {"- a\n- b\n", "dir/c.yaml:1:1: expected a campaign"},
      {"axes: {seed: 1..3}\n", "dir/c.yaml:1:1: expected a `scenario:`"},
      {"scenario: base.yaml\nsedd: 3\n", "dir/c.yaml:2:1: unknown key 'sedd'"},
      {"scenario: base.yaml\nseed: 1\nseed: 2\n", "dir/c.yaml:3:1: the key 'seed' appears twice"},
      {"scenario: missing.yaml\n", "dir/c.yaml:1:11: cannot read the scenario 'dir/missing.yaml'"},
      {"scenario: base.yaml\naxes: {colour: [red]}\n", "dir/c.yaml:2:8: unknown axis 'colour'"},
      {"scenario: base.yaml\naxes:\n  seed: [1, -2]\n", "dir/c.yaml:3:13: expected a seed"},
      {"scenario: base.yaml\naxes:\n  seed: 5..1\n", "dir/c.yaml:3:9: expected a range whose"},
      {"scenario: base.yaml\naxes:\n  seed: 1..5 step 0\n",
       "dir/c.yaml:3:9: expected a range A..B"},
      {"scenario: base.yaml\naxes:\n  rate_code: [3, 8]\n",
       "dir/c.yaml:3:18: expected a rate code from 0 to 7"},
      {"scenario: base.yaml\naxes:\n  duration: [1s, 0s]\n",
       "dir/c.yaml:3:18: expected a duration"},
      {"scenario: base.yaml\naxes:\n  duration: 1..3\n",
       "dir/c.yaml:3:13: expected a list of times"},
      {"scenario: base.yaml\naxes:\n  hdc1010.fault: [none, nack@2s..1s]\n", "dir/c.yaml:3:25:"},
      {"scenario: base.yaml\naxes:\n  seed: []\n", "dir/c.yaml:3:9: expected the values of 'seed'"},
      {"scenario: base.yaml\naxes:\n  seed: [1, 1]\n",
       "dir/c.yaml:3:13: the value '1' appears twice"},
      {"scenario: base.yaml\naxes:\n  seed: [[1]]\n",
       "dir/c.yaml:3:10: expected a value of 'seed'"},
      // Parameters are put into the scenario's text: nothing that could change its structure.
      {"scenario: windowed.yaml\naxes:\n  params.when: [\"1s}, {at: 0s\"]\n",
       "dir/c.yaml:3:17: expected a value of 'params.when' of letters"},
      {"scenario: windowed.yaml\naxes:\n  params.when: [1s]\n  params.unused: [1]\n",
       "dir/c.yaml:4:3: no scenario uses ${unused}"},
      {"scenario: windowed.yaml\n", "dir/c.yaml:1:1: the scenario 'dir/windowed.yaml' uses ${when} "
                                    "but the axes have no params.when"},
      {"scenario: open.yaml\n", "dir/c.yaml:1:1: the scenario 'dir/open.yaml' has '${x\\x0A'"},
      {"scenario: base.yaml\naxes:\n  params.9x: [1]\n", "dir/c.yaml:3:3: expected params.NAME"},
      {"scenario: base.yaml\naxes: {seed: 1..10}\nsample: 11\n",
       "dir/c.yaml:3:9: sample: 11 is more than the campaign's 10 runs"},
      {"scenario: base.yaml\nsample: 0\n", "dir/c.yaml:2:9: expected a number of runs"},
      {"scenario: base.yaml\naxes: {seed: 0..2000000}\n",
       "dir/c.yaml:2:8: the axes make more than 1000000 runs: draw some with sample: N"},
      {"scenario: base.yaml\ntimeout: soon\n", "dir/c.yaml:2:10: expected a wall-time limit"},
      {"scenario: [base.yaml, {run: 1}]\n", "dir/c.yaml:1:23: expected a scenario file's path"},
      {"scenario: 3\x01\n", "dir/c.yaml:1:"},
      // One short document, as a scenario is: nothing after it is silently dropped, nothing
      // nests or expands without bound.
      {"scenario: base.yaml\n---\nseed: 3\n",
       "dir/c.yaml:2:1: a second YAML document; a campaign is one document (no ---)"},
      {"scenario: base.yaml\naxes: {seed: " + std::string(40, '[') + std::string(40, ']') + "}\n",
       "dir/c.yaml:2:44: nested more than 32 levels deep; a campaign is a few levels"},
      {"a: &a [xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx]\n"
       "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\nc: &c [*b, *b, *b, *b, *b, *b, *b, *b]\n"
       "d: &d [*c, *c, *c, *c, *c, *c, *c, *c]\ne: &e [*d, *d, *d, *d, *d, *d, *d, *d]\n"
       "f: [*e, *e, *e, *e, *e, *e, *e, *e]\n",
       "dir/c.yaml:6:"},
  };
  for (const Malformed& bad : cases) {
    // Fresh for each case, so a message left by the case before cannot satisfy this one.
    std::string error;
    EXPECT_FALSE(parse(bad.text, &error)) << bad.text;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test: a
    // case may give just the place and leave the wording open.
    EXPECT_EQ(error.rfind(bad.error, 0), 0u) << bad.text << "\n gave: " << error;
    // An error stays on one line even when it quotes the input, which is why the unclosed `${x`
    // case expects its newline as `\x0A`.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST_F(CampaignReader, ExpandsListsRangesAndHexRangesInclusively) {
  const Campaign campaign = parse_ok("scenario: base.yaml\n"
                                     "axes:\n"
                                     "  adc1.code: 0..0xFFFF step 257\n"
                                     "  seed: 1..3\n"
                                     "  hdc1010.fault: [none, \"nack@1s..2s\"]\n");
  // Asserted, since the lines below index into `axes`.
  ASSERT_EQ(campaign.axes.size(), 3u);
  EXPECT_EQ(campaign.axes[0].size(), 256u); // 65535 / 257 = 255 steps, both ends included
  // Values come out in decimal even when the range was written in hex: 255 * 257 = 65535.
  EXPECT_EQ(campaign.axes[0].value(255), "65535");
  EXPECT_EQ(campaign.axes[1].size(), 3u);
  EXPECT_EQ(campaign.axes[2].value(1), "nack@1s..2s"); // a range only when both ends are numbers
  const Plan plan = make_plan(campaign);
  EXPECT_EQ(plan.runs.size(), 256u * 3 * 2);
  // The last axis varies fastest.
  EXPECT_EQ(params_text(plan.runs[0]), "adc1.code=0 seed=1 hdc1010.fault=none");
  EXPECT_EQ(params_text(plan.runs[1]), "adc1.code=0 seed=1 hdc1010.fault=nack@1s..2s");
  EXPECT_EQ(params_text(plan.runs[2]), "adc1.code=0 seed=2 hdc1010.fault=none");
  // Three seeds times two faults make six runs for each code, so run 6 is the first with the
  // second code, 0 + 257.
  EXPECT_EQ(params_text(plan.runs[6]), "adc1.code=257 seed=1 hdc1010.fault=none");
  std::set<std::string> ids;
  for (const PlannedRun& run : plan.runs) {
    // Drops the four-digit index and its dash. With them left in, the ids would differ by index
    // alone and a hash collision would go unseen.
    ids.insert(run.id.substr(5));
  }
  EXPECT_EQ(ids.size(), plan.runs.size()) << "two runs share a parameter hash";
  EXPECT_EQ(plan.runs[7].id.substr(0, 5), "0007-");
}

TEST_F(CampaignReader, DrawsTheSameDistinctSampleEveryTime) {
  // The two seeds differ in role: `axes.seed` is a value the runs vary over, while the top-level
  // `seed` decides which 50 points are drawn.
  const std::string text = "scenario: base.yaml\naxes: {seed: 1..1000, rate_code: 0..7}\n"
                           "sample: 50\nseed: 7\n";
  const Plan first = make_plan(parse_ok(text));
  const Plan again = make_plan(parse_ok(text));
  const Plan other = make_plan(parse_ok("scenario: base.yaml\naxes: {seed: 1..1000, "
                                        "rate_code: 0..7}\nsample: 50\nseed: 8\n"));
  ASSERT_EQ(first.runs.size(), 50u);
  // The product stays the full 1000 * 8, not the number of runs drawn.
  EXPECT_EQ(first.product, 8000u);
  std::set<std::uint64_t> points;
  for (std::size_t i = 0; i < first.runs.size(); ++i) {
    // An id covers both position and parameter hash, so equal ids mean the same runs in the same
    // order.
    EXPECT_EQ(first.runs[i].id, again.runs[i].id);
    points.insert(first.runs[i].point);
    if (i > 0) {
      EXPECT_LT(first.runs[i - 1].point, first.runs[i].point) << "runs in product order";
    }
  }
  EXPECT_EQ(points.size(), 50u);
  bool differs = false;
  for (std::size_t i = 0; i < other.runs.size(); ++i) {
    // One differing position is enough; two draws may well share some points.
    differs = differs || other.runs[i].point != first.runs[i].point;
  }
  EXPECT_TRUE(differs) << "another seed draws other runs";
}

// One value on each axis gives a single run that carries every kind of change at once.
TEST_F(CampaignReader, MaterialisesSeedDurationRateCodeSettingsAndParameters) {
  const Campaign campaign = parse_ok("scenario: windowed.yaml\n"
                                     "axes:\n"
                                     "  seed: [9]\n"
                                     "  duration: [3s]\n"
                                     "  rate_code: [5]\n"
                                     "  opt3001.lux: [250]\n"
                                     "  params.when: [1500ms]\n");
  const Plan plan = make_plan(campaign);
  ASSERT_EQ(plan.runs.size(), 1u);
  std::string error;
  const auto text = materialise(campaign, plan.runs[0], &error);
  ASSERT_TRUE(text) << error;
  // Parsed again so that the checks depend on the scenario's content, not on its layout or
  // quoting.
  const YAML::Node scenario = YAML::Load(*text);
  EXPECT_EQ(scenario["run"]["seed"].as<std::string>(), "9");
  EXPECT_EQ(scenario["run"]["duration"].as<std::string>(), "3s");
  // `opt3001.lux` is one key with a dot in it, not a nested path. The base has no `inputs`, so the
  // section must have been created.
  EXPECT_EQ(scenario["inputs"]["opt3001.lux"].as<std::string>(), "250");
  // The rate code is the host's write at time 0, before the scenario's own steps.
  ASSERT_EQ(scenario["steps"].size(), 2u);
  EXPECT_EQ(scenario["steps"][0]["at"].as<std::string>(), "0s");
  EXPECT_EQ(scenario["steps"][0]["write"]["sps_samples"].as<std::string>(), "5");
  // The scenario's own step, moved to second place, with `${when}` filled in from `params.when`.
  EXPECT_EQ(scenario["steps"][1]["at"].as<std::string>(), "1500ms");
  EXPECT_EQ(text->find("${"), std::string::npos);
}

TEST_F(CampaignReader, AListOfScenariosIsAnAxisInFront) {
  // The first path is relative to the campaign's directory and the second climbs out of it; the
  // parameters below show both resolved.
  const Campaign campaign = parse_ok("scenario: [base.yaml, ../base2.yaml]\naxes: {seed: 1..2}\n");
  const Plan plan = make_plan(campaign);
  ASSERT_EQ(plan.runs.size(), 4u);
  EXPECT_EQ(params_text(plan.runs[0]), "scenario=dir/base.yaml seed=1");
  // The scenario axis varies slowest, so the last of the 2 * 2 runs pairs the second file with the
  // second seed.
  EXPECT_EQ(params_text(plan.runs[3]), "scenario=base2.yaml seed=2");
}

TEST(CampaignIds, HashOfParametersAndIndex) {
  // FNV-1a's published test vector: the empty input is the offset basis, "a" is af63dc4c8601ec8c.
  EXPECT_EQ(hex64(fnv1a("")), "cbf29ce484222325");
  // The empty input runs no round at all; one byte is needed to catch a wrong prime or a multiply
  // done before the XOR.
  EXPECT_EQ(hex64(fnv1a("a")), "af63dc4c8601ec8c");
}

} // namespace
} // namespace tavrel::sweep
