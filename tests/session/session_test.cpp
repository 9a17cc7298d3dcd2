// The session library: a run driven from a program, paused at virtual times, written to between
// steps, against the command line's runs of the same options.
#include "session/session.h"
#include "system/run_sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// The firmware's main, renamed by the build so this program has a main of its own.
int tavrel_firmware_main();

namespace tavrel::testing {
namespace {

using session::RunSpec;
using session::Session;

// The figures that depend on the run alone, not on the host's clock or how it was stepped.
nlohmann::json run_figures(nlohmann::json figures) {
  figures.erase("wall_s");
  figures.erase("speed");
  figures.erase("fast_forward_rounds");
  return figures;
}

nlohmann::json command_line_figures(const std::vector<std::string>& options) {
  TempDir dir;
  std::vector<std::string> args = {"--speed", "max",          "--serial",
                                   "none",    "--stats-json", dir.path("stats.json")};
  args.insert(args.end(), options.begin(), options.end());
  const SimRun run = run_sim(args);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return run_figures(nlohmann::json::parse(read_file(dir.path("stats.json"))));
}

RunSpec spec_of(std::uint64_t seed, Picoseconds duration,
                const std::vector<std::string>& settings) {
  RunSpec spec;
  spec.seed = seed;
  spec.duration = duration;
  for (const std::string& assignment : settings) {
    std::string error;
    EXPECT_TRUE(spec.set(assignment, &error)) << error;
  }
  return spec;
}

std::unique_ptr<Session> make(const RunSpec& run_spec) {
  std::string error;
  std::unique_ptr<Session> made = Session::create(run_spec, &tavrel_firmware_main, &error);
  EXPECT_TRUE(made) << error;
  return made;
}

TEST(SessionRun, AHostWriteBetweenStepsGivesTheCommandLinesRun) {
  auto run = make(spec_of(1, 3 * kSecond, {}));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->run_until(1 * kSecond));
  // The first scheduling point from 1 s: within a pass or a transfer of it.
  EXPECT_GE(run->now(), 1 * kSecond);
  EXPECT_LT(run->now(), 1 * kSecond + kMillisecond);
  std::string error;
  EXPECT_EQ(run->read("sps_samples", &error), 3.0) << error;
  ASSERT_TRUE(run->write("sps_samples", 5, &error)) << error;
  EXPECT_FALSE(run->run_until(3 * kSecond));
  EXPECT_TRUE(run->ended());
  EXPECT_EQ(run->end_reason(), RunEnd::duration);
  EXPECT_EQ(run->read("previous_SPS", &error), 5.0) << error;
  EXPECT_EQ(run_figures(run->figures()),
            command_line_figures({"--duration", "3s", "--host-write", "1s:sps_samples=5"}));
}

// However often a run pauses, with fast-forward or without, it is the run straight through.
struct PauseCase {
  const char* name;
  const char* fast_forward;
  Picoseconds every; // 0: never paused
};

void PrintTo(const PauseCase& c, std::ostream* out) {
  *out << c.name;
}

class SessionPauses : public ::testing::TestWithParam<PauseCase> {};

TEST_P(SessionPauses, ChangeNothingTheRunDoes) {
  const PauseCase& c = GetParam();
  const std::vector<std::string> settings = {std::string("kernel.fast_forward=") + c.fast_forward,
                                             "adc1.code=noise:amp=9000",
                                             "hdc1010.fault=nack@700ms..900ms"};
  auto run = make(spec_of(5, 2 * kSecond, settings));
  ASSERT_TRUE(run);
  if (c.every > 0) {
    int pauses = 0;
    for (Picoseconds at = c.every; run->run_until(at); at += c.every) {
      ++pauses;
    }
    EXPECT_GE(pauses, static_cast<int>(2 * kSecond / c.every) - 1);
  } else {
    run->run();
  }
  std::vector<std::string> options = {"--duration", "2s", "--seed", "5"};
  append_settings(options, settings);
  EXPECT_EQ(run_figures(run->figures()), command_line_figures(options));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SessionPauses,
    ::testing::Values(PauseCase{"Straight", "on", 0},
                      PauseCase{"Every100ms", "on", 100 * kMillisecond},
                      PauseCase{"Every7msWithoutFastForward", "off", 7 * kMillisecond},
                      PauseCase{"Every3msVerifying", "verify", 3 * kMillisecond}),
    [](const auto& info) { return std::string(info.param.name); });

// --- refusals ------------------------------------------------------------------------------------

TEST(SessionSpec, ABadSettingIsOneLineNamingIt) {
  for (const char* assignment : {"adc1.cde=1", "adc1.code=sine:amp=1", "adc1.fault=nack@2s..1s"}) {
    RunSpec spec;
    std::string error;
    EXPECT_FALSE(spec.set(assignment, &error)) << assignment;
    const std::string key = std::string(assignment).substr(0, std::string(assignment).find('='));
    EXPECT_NE(error.find(key), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

// A CSV file is read once, when its setting is parsed: the node is built from the rows read then,
// whatever happens to the file afterwards.
TEST(SessionSpec, ACsvInputIsReadOnceWhenItsSettingIsParsed) {
  TempDir dir;
  const std::string csv = dir.path("code.csv");
  {
    std::ofstream file(csv);
    file << "0,4660\n";
  }
  RunSpec spec = spec_of(1, kSecond, {"adc1.code=csv:" + csv});
  ASSERT_EQ(std::remove(csv.c_str()), 0);
  auto run = make(spec);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->run());
  std::string error;
  // 4660 is 0x1234, the converter's result register as the firmware reads it.
  EXPECT_EQ(run->read("raw_adc_1", &error), 4660.0) << error;
}

struct WriteCase {
  const char* name;
  double value;
  const char* error; // part of the message
};

void PrintTo(const WriteCase& c, std::ostream* out) {
  *out << c.name << " = " << c.value;
}

class SessionWrites : public ::testing::TestWithParam<WriteCase> {};

TEST_P(SessionWrites, AreRefusedWithTheReasonAndChangeNothing) {
  const WriteCase& c = GetParam();
  auto run = make(spec_of(1, kSecond, {}));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->run_until(100 * kMillisecond));
  std::string error;
  EXPECT_FALSE(run->write(c.name, c.value, &error));
  EXPECT_NE(error.find(c.error), std::string::npos) << error;
  EXPECT_EQ(run->read("sps_samples", &error), 3.0);
}

INSTANTIATE_TEST_SUITE_P(
    Refused, SessionWrites,
    ::testing::Values(WriteCase{"sps_sample", 1, "unknown variable 'sps_sample'"},
                      WriteCase{"data_adc_1", 1, "name one element"},
                      WriteCase{"data_adc_1[2]", 1, "has elements [0] and [1], not [2]"},
                      WriteCase{"data_adc_1[x]", 1, "not NAME or NAME[i]"},
                      WriteCase{"sps_samples", 2147483648.0, "whole number from -2147483648"},
                      WriteCase{"sps_samples", 1.5, "whole number"},
                      WriteCase{"light_reading", -1, "from 0 to 4294967295"},
                      WriteCase{"opt3001", 256, "from 0 to 255"},
                      WriteCase{"raw_adc_1", 1e39, "finite float"}));

} // namespace
} // namespace tavrel::testing

namespace tavrel::testing {
namespace {

// Writes timed in the RunSpec are the command line's --host-write: same times, same run.
TEST(SessionRun, TimedHostWritesAreTheCommandLinesHostWrites) {
  const auto element = parse_host_element("sps_samples", nullptr);
  ASSERT_TRUE(element);
  RunSpec spec = spec_of(3, 3 * kSecond, {"adc1.code=0x1234"});
  spec.host_writes = {{1 * kSecond, *element, 5}, {2500 * kMillisecond, *element, 0}};
  auto run = make(spec);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->run());
  EXPECT_EQ(run_figures(run->figures()),
            command_line_figures({"--seed", "3", "--duration", "3s", "--set", "adc1.code=0x1234",
                                  "--host-write", "1s:sps_samples=5", "--host-write",
                                  "2500ms:sps_samples=0"}));
}

// A scenario file through the library is judged as `--scenario` judges it: every shipped
// scenario below passes on the command line, and its record says so expectation by expectation.
TEST(SessionScenario, AShippedScenarioIsJudgedAsTheCommandLineJudgesIt) {
  for (const char* name : {"rate-change.yaml", "humidity-sensor-leaves.yaml"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(TAVREL_SOURCE_DIR) + "/scenarios/" + name;
    std::string error;
    const std::optional<RunSpec> spec = session::scenario_spec(path, std::nullopt, &error);
    ASSERT_TRUE(spec) << error;
    auto run = make(*spec);
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->run());
    const sim::RunRecord& record = run->record();
    EXPECT_TRUE(record.judged);
    EXPECT_EQ(record.verdict, "passed");
    EXPECT_EQ(record.outcomes.size(), spec->scenario->expectations.size());
    for (const sim::ExpectationOutcome& outcome : record.outcomes) {
      EXPECT_TRUE(outcome.held) << outcome.message;
    }
    // The record is made once: asked again, it is the same object.
    EXPECT_EQ(&run->record(), &record);
    EXPECT_EQ(run_figures(record.figures), command_line_figures({"--scenario", path}));
  }
}

// A scenario whose expectation fails says so in its record, with the file's place.
TEST(SessionScenario, AFailedExpectationIsInTheRecordWithItsPlace) {
  TempDir dir;
  const std::string path = dir.path("fails.yaml");
  {
    std::ofstream file(path);
    file << "run: {duration: 2s}\nexpect:\n  - {serial: \"no such text\", by: 1500ms}\n";
  }
  std::string error;
  const std::optional<RunSpec> spec = session::scenario_spec(path, std::nullopt, &error);
  ASSERT_TRUE(spec) << error;
  auto run = make(*spec);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->run());
  const sim::RunRecord& record = run->record();
  EXPECT_EQ(record.verdict, "failed");
  ASSERT_EQ(record.outcomes.size(), 1U);
  EXPECT_FALSE(record.outcomes[0].held);
  EXPECT_EQ(record.outcomes[0].place, path + ":3:5");
}

// The plausibility checks hear the node through the session as through the command line: the
// same failures, word for word, at the file's `plausible` key.
TEST(SessionScenario, PlausibilityIsJudgedAsOnTheCommandLine) {
  TempDir dir;
  const std::string path = dir.path("stale.yaml");
  {
    std::ofstream file(path);
    file << "run: {duration: 12s}\n"
            "inputs: {hdc1010.temperature_c: \"ramp:from=20,to=30,period=40s\"}\n"
            "steps: [{at: 3s, fault: {hdc1010: stale}}]\n"
            "plausible: true\n";
  }
  std::string error;
  const std::optional<RunSpec> planned = session::scenario_spec(path, std::nullopt, &error);
  ASSERT_TRUE(planned) << error;
  auto run = make(*planned);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->run());
  const sim::RunRecord& record = run->record();
  EXPECT_EQ(record.verdict, "failed");
  std::vector<std::string> failures;
  for (const sim::ExpectationOutcome& outcome : record.outcomes) {
    if (!outcome.held) {
      EXPECT_EQ(outcome.place, path + ":4:12");
      failures.push_back("tavrel-sim: " + outcome.message);
    }
  }
  // At least the frozen temperature, in both units.
  EXPECT_GE(failures.size(), 2U);
  const SimRun cli = run_sim({"--scenario", path, "--serial", "none"});
  std::vector<std::string> lines = tool_lines_of(cli.err);
  ASSERT_FALSE(lines.empty()) << cli.err;
  lines.pop_back(); // the verdict
  EXPECT_EQ(lines, failures);
}

TEST(SessionScenario, AScenarioThatDoesNotReadIsOneLineNamingTheFile) {
  std::string error;
  EXPECT_FALSE(session::scenario_spec("/nonexistent/x.yaml", std::nullopt, &error));
  EXPECT_NE(error.find("/nonexistent/x.yaml"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

} // namespace
} // namespace tavrel::testing
