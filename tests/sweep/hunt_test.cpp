// The hunt end to end, as a user runs it: what it finds is sound (its file fails as it says, with
// the one command it prints) and minimal (every schedule one step simpler passes), the same
// whatever the number of workers; a space with nothing to find finds nothing; a bad file is one
// line naming its place. And the parts the search is made of: the steps a schedule shrinks by,
// the parameters a schedule runs as, the group a failure belongs to.
#include "sweep/sweep_support.h"
#include "tools/tavrel-sweep/hunt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

using sweep::FaultWindow;
using sweep::RateWrite;
using sweep::Schedule;

// Any NACK the humidity sensor gives fails it; a fault of the converter changes nothing it asks.
const char* const kHumidityNack = R"(scenario:
  run: {duration: 3s}
  expect:
    - {figure: bus.0x40.nacks, equals: 0}
hunt:
  faults:
    devices: [adc1, hdc1010]
    kinds: [nack]
    windows: 2..3
    start: 0s..2s
    length: 1ms..400ms
budget: 32
)";

Ran run_sim(const std::vector<std::string>& args) {
  return run_program(TAVREL_SIM_PATH, args);
}

TEST(Hunt, AFindingFailsAsItSaysAndNoSimplerScheduleDoes) {
  TempDir dir;
  write_text(dir.path("hunt.yaml"), kHumidityNack);
  const Ran ran = run_sweep({"hunt", dir.path("hunt.yaml"), "--out", dir.path("out")});
  ASSERT_EQ(ran.exit_status, 1) << ran.err << ran.out;
  const auto summary = nlohmann::json::parse(read_file(dir.path("out/summary.json")));
  ASSERT_EQ(summary["findings"].size(), 1u) << summary.dump(2);
  const nlohmann::json& finding = summary["findings"][0];
  EXPECT_EQ(finding["group"], "expected bus.0x40.nacks equal to 0");
  // Minimal: one window, on the humidity sensor.
  EXPECT_EQ(finding["faults"], 1);
  EXPECT_EQ(finding["schedule"].get<std::string>().rfind("hdc1010 nack ", 0), 0u)
      << finding["schedule"];
  EXPECT_NE(ran.out.find(finding["command"].get<std::string>()), std::string::npos) << ran.out;
  // Its run page beside it, and the hunt's page leading with the answer.
  EXPECT_EQ(finding["run_page"], "findings/001.html");
  EXPECT_NE(read_file(dir.path("out/findings/001.html")).find("<body data-page=\"run\">"),
            std::string::npos);
  const std::string page = read_file(dir.path("out/report.html"));
  EXPECT_NE(page.find("1 found</span> in "), std::string::npos);
  EXPECT_NE(page.find("expected bus.0x40.nacks equal to 0"), std::string::npos);

  // Sound: the file fails, on that expectation.
  const std::string file = dir.path("out/" + finding["file"].get<std::string>());
  const Ran replay = run_sim({"--scenario", file});
  EXPECT_EQ(replay.exit_status, 1) << replay.err;
  EXPECT_NE(replay.err.find("expected bus.0x40.nacks equal to 0"), std::string::npos) << replay.err;
  // Minimal: without its one window, the scenario alone passes.
  write_text(dir.path("without.yaml"),
             "run: {duration: 3s}\nexpect:\n  - {figure: bus.0x40.nacks, equals: 0}\n");
  EXPECT_EQ(run_sim({"--scenario", dir.path("without.yaml")}).exit_status, 0);
}

TEST(Hunt, FindsTheSameWhateverTheNumberOfWorkers) {
  TempDir dir;
  write_text(dir.path("hunt.yaml"), kHumidityNack);
  std::vector<nlohmann::json> findings;
  for (const char* jobs : {"1", "2"}) {
    const std::string out = dir.path(std::string("out") + jobs);
    const Ran ran = run_sweep({"hunt", dir.path("hunt.yaml"), "--out", out, "--jobs", jobs});
    ASSERT_EQ(ran.exit_status, 1) << ran.err;
    auto summary = nlohmann::json::parse(read_file(out + "/summary.json"));
    for (auto& finding : summary["findings"]) {
      finding.erase("command"); // names its directory
    }
    findings.push_back(summary["findings"]);
    EXPECT_EQ(summary["runs"],
              nlohmann::json::parse(read_file(dir.path("out1/summary.json")))["runs"]);
  }
  EXPECT_EQ(findings[0], findings[1]);
}

TEST(Hunt, TheShippedHuntFindsNothingOnTheFirmware) {
  TempDir dir;
  const Ran ran =
      run_sweep({"hunt", std::string(TAVREL_SOURCE_DIR) + "/campaigns/hunt-bus-errors.yaml",
                 "--out", dir.path("out"), "--budget", "64"});
  EXPECT_EQ(ran.exit_status, 0) << ran.err << ran.out;
  EXPECT_NE(ran.out.find("64 runs, nothing found"), std::string::npos) << ran.out;
}

TEST(Hunt, ABadFileIsOneLineNamingItsPlace) {
  const struct {
    const char* name;
    const char* hunt;
    const char* message;
  } cases[] = {
      {"device",
       "hunt: {faults: {devices: [adc3], kinds: [nack], start: 0s..1s, length: 1ms..2ms}}",
       "unknown device 'adc3'"},
      {"kind",
       "hunt: {faults: {devices: [hdc1010], kinds: [quiet], start: 0s..1s, length: 1ms..2ms}}",
       "fault 'quiet' is taken by none of the devices"},
      {"length", "hunt: {faults: {devices: [adc1], kinds: [nack], start: 0s..1s, length: 0s..2ms}}",
       "expected how long a window may last"},
      {"axes",
       "axes: {seed: 1..2}\nhunt: {faults: {devices: [adc1], kinds: [nack], start: 0s..1s, "
       "length: 1ms..2ms}}",
       "a hunt draws its own runs: no `axes`"},
      {"missing", "budget: 10", "expected a `hunt:`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir.path("h.yaml"),
               std::string("scenario:\n  run: {duration: 1s}\n  expect: [{ends: duration}]\n"
                           "budget: 5\n") +
                   (std::string(c.name) == "missing" ? "" : c.hunt) + "\n");
    const Ran ran = run_sweep({"hunt", dir.path("h.yaml"), "--out", dir.path("out")});
    EXPECT_EQ(ran.exit_status, 2);
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find(dir.path("h.yaml") + ":"), std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << ran.err;
  }
}

// --- the parts -----------------------------------------------------------------------------------

sweep::HuntSpace two_devices() {
  sweep::HuntSpace space;
  space.faults.devices = {"adc1", "hdc1010"};
  return space;
}

TEST(HuntShrinking, EachStepIsOneThingSimpler) {
  const Schedule schedule{
      {FaultWindow{1, "nack", 2 * kMillisecond, 6 * kMillisecond}},
      {RateWrite{kSecond, 7}},
  };
  const std::vector<Schedule> expected = {
      // one part fewer: the window, then the write
      {{}, {RateWrite{kSecond, 7}}},
      {{FaultWindow{1, "nack", 2 * kMillisecond, 6 * kMillisecond}}, {}},
      // the window half as long, from its start; then ending where it ended
      {{FaultWindow{1, "nack", 2 * kMillisecond, 4 * kMillisecond}}, {RateWrite{kSecond, 7}}},
      {{FaultWindow{1, "nack", 4 * kMillisecond, 6 * kMillisecond}}, {RateWrite{kSecond, 7}}},
      // the write of the simplest code
      {{FaultWindow{1, "nack", 2 * kMillisecond, 6 * kMillisecond}}, {RateWrite{kSecond, 0}}},
  };
  EXPECT_EQ(sweep::shrink_steps(schedule), expected);
  // A window of one microsecond narrows no further; nothing at all has no step.
  const Schedule tiny{{FaultWindow{0, "stuck", kSecond, kSecond + kMicrosecond}}, {}};
  EXPECT_EQ(sweep::shrink_steps(tiny), (std::vector<Schedule>{Schedule{}}));
  EXPECT_TRUE(sweep::shrink_steps(Schedule{}).empty());
}

TEST(HuntShrinking, AScheduleRunsAsEachPartsFaultSettingAndTheRateWrites) {
  const Schedule schedule{
      {FaultWindow{1, "nack", 2 * kMillisecond, 3 * kMillisecond},
       FaultWindow{0, "stuck", 5 * kMillisecond, 7 * kMillisecond},
       FaultWindow{1, "corrupt:replace", kSecond, 2 * kSecond}},
      {RateWrite{0, 7}, RateWrite{2500 * kMillisecond, 0}},
  };
  using Params = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(sweep::params_of(two_devices(), schedule),
            (Params{{"adc1.fault", "stuck@5ms..7ms"},
                    {"hdc1010.fault", "nack@2ms..3ms,corrupt:replace@1s..2s"},
                    {"rate_code", "7@0ps,0@2500ms"}}));
}

TEST(HuntShrinking, FailuresAreGroupedByTheExpectationAloneNotItsPlaceOrWhatWasSeen) {
  const auto failed = [](const std::string& line) {
    return nlohmann::json{{"verdict", "failed"}, {"failures", {line}}};
  };
  const std::string group = "expected tempC_g at 5s equal to 25";
  EXPECT_EQ(
      sweep::failure_group(failed("scenarios/000001-ab.yaml:12:5: " + group + "; it was -39.09")),
      group);
  EXPECT_EQ(
      sweep::failure_group(failed("scenarios/000774-cd.yaml:13:5: " + group + "; it was 125")),
      group);
  EXPECT_EQ(sweep::failure_group({{"verdict", "passed"}, {"failures", nlohmann::json::array()}}),
            "");
  EXPECT_EQ(sweep::failure_group({{"verdict", "lost"}}), "");
  EXPECT_EQ(sweep::failure_group({{"verdict", "timeout"}, {"failures", {"over 10 s"}}}), "timeout");
}

// Exploring around a schedule stays inside the space: every window of a part that takes its kind,
// starting within the span and lasting within the bounds, as many as the space allows.
TEST(HuntGuidance, AMutationStaysInsideTheSpace) {
  sweep::HuntSpace space = two_devices();
  space.faults.kinds_of = {{"nack", "stuck"}, {"nack"}};
  space.faults.windows_min = 1;
  space.faults.windows_max = 2;
  space.faults.start_from = kSecond;
  space.faults.start_until = 2 * kSecond;
  space.faults.length_min = kMillisecond;
  space.faults.length_max = 8 * kMillisecond;
  std::uint64_t state = 7;
  Schedule schedule = sweep::draw_schedule(space, state);
  for (int i = 0; i < 500; ++i) {
    schedule = sweep::mutate(space, schedule, state);
    ASSERT_GE(schedule.windows.size(), 1u);
    ASSERT_LE(schedule.windows.size(), 2u);
    for (const FaultWindow& window : schedule.windows) {
      const auto& kinds = space.faults.kinds_of[window.device];
      EXPECT_NE(std::find(kinds.begin(), kinds.end(), window.kind), kinds.end()) << window.kind;
      EXPECT_GE(window.from, kSecond);
      EXPECT_LE(window.from, 2 * kSecond);
      EXPECT_GE(window.until - window.from, kMillisecond);
      EXPECT_LE(window.until - window.from, 8 * kMillisecond);
      EXPECT_EQ(window.from % kMicrosecond, 0);
    }
  }
}

TEST(HuntGuidance, OutcomesAreCountedByPowersOfTwo) {
  const nlohmann::json result = {
      {"verdict", "passed"},
      {"report",
       {{"bus", {{"0x40", {{"nacks", 0}, {"timeouts", 5}}}}},
        {"channels", {{"adc1", {{"missed", 1}, {"replaced", 2}, {"unread_at_end", 0}}}}},
        {"ended", "duration"}}}};
  EXPECT_EQ(sweep::outcome_features(result),
            (std::vector<std::string>{"verdict passed", "bus 0x40 nacks 0", "bus 0x40 timeouts 3",
                                      "channel adc1 missed 1", "channel adc1 replaced 2",
                                      "channel adc1 unread_at_end 0", "ended duration"}));
}

} // namespace
} // namespace tavrel::testing
