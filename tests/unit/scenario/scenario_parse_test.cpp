// Reading a scenario file: what a good file becomes, and the one line a bad one gets, naming the
// file, the line and column of the problem and what was expected there.
#include "node/node.h"
#include "node/run_report.h"
#include "scenario/scenario.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::sim {
namespace {

// Builds what the parser checks names and times against. The write policy is the default one,
// under which sps_samples may be written and raw_adc_1 may not; the read_only_variable case
// depends on that. Without an argument there is no command line duration, so the text must give
// its own run.duration.
ScenarioContext context(std::optional<Picoseconds> duration_override = std::nullopt) {
  return ScenarioContext{&node::settings_registry(), HostWritePolicy{}, duration_override,
                         &node::runtime_changeable, node::RunReport::figure_names()};
}

const std::string kRunForYaml = "run: {duration: 5s}\n";

// The scenario's inputs as KEY=VALUE texts, in the file's order.
std::vector<std::string> assignments(const Scenario& scenario) {
  // Each input is turned back into text, so a test can compare keys, values and order in one go
  // instead of field by field.
  std::vector<std::string> texts;
  for (const SettingAssignment& input : scenario.inputs) {
    texts.push_back(input.text());
  }
  return texts;
}

// Parses under the fixed file name s.yaml, which is why the expected errors in these tests start
// with that name. On failure the result is empty and the message is in *error. The default context
// is a temporary that lives until the call returns.
std::optional<Scenario> parse(const std::string& text, std::string* error,
                              const ScenarioContext& with = context()) {
  return parse_scenario(text, "s.yaml", with, error);
}

// One text uses most of the grammar, and the checks below follow its sections: run, inputs, steps,
// then expectations. The ASSERT lines stop the test before an empty result is dereferenced or a
// list that is too short is indexed.
TEST(ScenarioParse, AGoodFileBecomesItsRunInputsStepsInTimeOrderAndExpectations) {
  const std::string text = "run: {duration: 6s, seed: 42, speed: realtime}\n"
                           "inputs:\n"
                           "  adc1.code: 1234\n"
                           "  i2c.timeout: 5ms\n"
                           "steps:\n"
                           "  - {at: 3s, fault: {hdc1010: nack}}\n"
                           "  - {at: 2s, write: {sps_samples: 7}}\n"
                           "  - {at: 3s, serial: detach}\n"
                           "  - {at: 3s, set: {opt3001.lux: 250}}\n"
                           "expect:\n"
                           "  - {at: 2.5s, variable: previous_SPS, equals: 7}\n"
                           "  - {at: 2.5s, variable: humidity_g, equals: 45, tolerance: 0.5}\n"
                           "  - {serial: \"a\\r\\n\", by: 1s}\n"
                           "  - {serial: nan, never: true}\n"
                           "  - {reports: 1s.., at_least: 3}\n"
                           "  - {figure: bus.0x44.timeouts, at_most: 0}\n"
                           "  - {ends: halted}\n";
  std::string error;
  const auto scenario = parse(text, &error);
  ASSERT_TRUE(scenario) << error;
  EXPECT_EQ(scenario->duration, 6 * kSecond);
  EXPECT_EQ(scenario->seed, 42U);
  // The word realtime becomes the factor 1.0, one virtual second per wall second.
  EXPECT_EQ(scenario->speed, 1.0);
  EXPECT_EQ(assignments(*scenario),
            (std::vector<std::string>{"adc1.code=1234", "i2c.timeout=5ms"}));

  // Sorted by time, file order kept at equal times.
  ASSERT_EQ(scenario->steps.size(), 4U);
  // The write at 2s is the second step in the file but comes first here. The three steps at 3s
  // follow in the order they were written: fault, serial, set.
  EXPECT_EQ(scenario->steps[0].kind, ScenarioStep::Kind::write);
  EXPECT_EQ(scenario->steps[0].at, 2 * kSecond);
  EXPECT_EQ(scenario->steps[0].word, 7U);
  // A fault step has no fields of its own: fault: {hdc1010: nack} is stored as the key
  // hdc1010.fault with the value nack, the same key and value form that the set step on
  // opt3001.lux takes.
  EXPECT_EQ(scenario->steps[1].key, "hdc1010.fault");
  EXPECT_EQ(scenario->steps[1].value.text, "nack");
  EXPECT_EQ(scenario->steps[2].kind, ScenarioStep::Kind::serial_reader);
  EXPECT_FALSE(scenario->steps[2].attach);
  EXPECT_EQ(scenario->steps[3].key, "opt3001.lux");
  EXPECT_EQ(scenario->steps[3].place.line, 9);

  ASSERT_EQ(scenario->expectations.size(), 7U);
  const auto& e = scenario->expectations;
  EXPECT_EQ(e[0].kind, ScenarioExpectation::Kind::variable);
  EXPECT_EQ(e[0].at, 2500 * kMillisecond);
  EXPECT_EQ(e[0].word, 7U);
  // A missing tolerance stays empty rather than becoming 0, so the two can be told apart; the next
  // expectation gives 0.5 and keeps it.
  EXPECT_FALSE(e[0].tolerance);
  EXPECT_EQ(e[1].tolerance, 0.5);
  EXPECT_EQ(e[2].kind, ScenarioExpectation::Kind::serial_seen);
  // Two layers of escapes are undone: the C++ literal hands YAML a backslash followed by r or n,
  // and YAML's double quotes turn these into a real carriage return and line feed. The expectation
  // holds three characters.
  EXPECT_EQ(e[2].text, "a\r\n");
  EXPECT_EQ(e[3].kind, ScenarioExpectation::Kind::serial_never);
  // The window 1s.. has a start and no end. The open side is an empty optional, not the run's
  // duration filled in.
  EXPECT_EQ(e[4].from, kSecond);
  EXPECT_FALSE(e[4].until);
  EXPECT_EQ(e[4].at_least, 3.0);
  EXPECT_EQ(e[5].figure, "bus.0x44.timeouts");
  EXPECT_EQ(e[6].end, RunEnd::halted);
  EXPECT_EQ(e[6].place.line, 17);
  // Two spaces, the dash and one space come before the item, so its opening brace is in column 5.
  // An expectation's place is that brace, not its first key.
  EXPECT_EQ(e[6].place.column, 5);
}

// Bounds at an instant, bounds over a window and line patterns; each says what it expects with
// the times as the file writes them.
TEST(ScenarioParse, BoundsWindowsAndLinePatternsKeepTheirTimesAsWritten) {
  std::string error;
  const auto scenario =
      parse("run: {duration: 12s}\n"
            "expect:\n"
            "  - {at: 4.9s, variable: humidity_g, at_least: 40, at_most: 60}\n"
            "  - {at: 1500ms, variable: previous_SPS, at_most: 7}\n"
            "  - {during: 1.5s..3s, variable: raw_adc_1, at_least: -5}\n"
            "  - {during: 2s.., variable: previous_SPS, at_least: 0, at_most: 7}\n"
            "  - {serial_matches: \"^[0-9]+,\", by: 2.25s}\n"
            "  - {serial_matches: \"nan|inf\", never: true}\n"
            "  - {serial: \"x\", by: 0.5s}\n",
            &error);
  ASSERT_TRUE(scenario) << error;
  using Kind = ScenarioExpectation::Kind;
  // One row for each expectation in the text above, in the same order, since the loop below pairs
  // them by index. A line added to the text needs its row at the same position.
  const struct {
    Kind kind;
    // The description repeats the time as it was typed: 1500ms stays 1500ms and is not rewritten
    // as 1.5s. Bounds read at least before at most, and a bound that was not given is left out.
    const char* describe;
  } expected[] = {
      {Kind::variable_within, "humidity_g at 4.9s at least 40 and at most 60"},
      {Kind::variable_within, "previous_SPS at 1500ms at most 7"},
      {Kind::variable_during, "raw_adc_1 during 1.5s..3s at least -5"},
      {Kind::variable_during, "previous_SPS during 2s.. at least 0 and at most 7"},
      {Kind::line_matches, "a serial line matching '^[0-9]+,' by 2.25s"},
      {Kind::line_never_matches, "no serial line matching 'nan|inf'"},
      {Kind::serial_seen, "'x' on the serial line by 0.5s"},
  };
  const auto& e = scenario->expectations;
  // Both lists are indexed together below, so a difference in length has to end the test here
  // rather than read past the shorter one.
  ASSERT_EQ(e.size(), std::size(expected));
  for (std::size_t i = 0; i < e.size(); ++i) {
    EXPECT_EQ(e[i].kind, expected[i].kind) << i;
    EXPECT_EQ(e[i].describe(), expected[i].describe) << i;
  }
  // The time is kept twice: as text for the description and as picoseconds for the run. 4.9s and
  // 4900ms are the same number here, although they would be described differently.
  EXPECT_EQ(e[0].at, 4900 * kMillisecond);
  EXPECT_EQ(e[0].at_least, 40.0);
  EXPECT_EQ(e[0].at_most, 60.0);
  // With only at_most written, the lower bound stays empty and does not turn into 0, which would
  // wrongly reject negative values.
  EXPECT_FALSE(e[1].at_least);
  EXPECT_EQ(e[2].from, 1500 * kMillisecond);
  EXPECT_EQ(e[2].until, 3 * kSecond);
  EXPECT_FALSE(e[3].until);
  // A pattern that is set shows the expression was already compiled while parsing, which is how a
  // mistake in one can be reported with its line and column before any run starts.
  ASSERT_TRUE(e[4].pattern);
  ASSERT_TRUE(e[5].pattern);
  // The deadline of by: is stored in the same field as the instant of at:, so the kind decides how
  // the field is to be read.
  EXPECT_EQ(e[4].at, 2250 * kMillisecond);
}

TEST(ScenarioParse, BadYamlIsReportedWhereTheParserStopped) {
  std::string error;
  // The flow mapping opened on line 2 never closes; the parser notices at the end of the text.
  EXPECT_FALSE(parse(kRunForYaml + "steps: [{at: 1s\n", &error));
  EXPECT_EQ(error.rfind("s.yaml:3:", 0), 0U) << error;
  EXPECT_NE(error.find(": not valid YAML: "), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
}

// The override has two effects, and each gets its own parse: it stands in for a missing
// run.duration, and it replaces one that is present when times are checked against the run's end.
TEST(ScenarioParse, TheCommandLinesDurationOverridesTheFilesAndBoundsTheSteps) {
  std::string error;
  // No duration in the file: the command line's is enough.
  EXPECT_TRUE(parse("steps: [{at: 2s, write: {sps_samples: 1}}]\n", &error, context(5 * kSecond)))
      << error;
  // The step fits the file's 10 s but not the command line's 1 s.
  EXPECT_FALSE(parse("run: {duration: 10s}\nsteps: [{at: 2s, write: {sps_samples: 1}}]\n", &error,
                     context(kSecond)));
  // Column 14 is the 2 of 2s, since steps: [{at: and the space after it fill columns 1 to 13. The
  // end named is the command line's 1s, not the file's 10s.
  EXPECT_EQ(error, "s.yaml:2:14: this time is after the run's end at 1s");
}

// One bad text and its message. The name becomes part of the test's name, so it must be unique in
// the list and hold only letters, digits and underscores, or the test framework refuses it.
struct Malformed {
  const char* name;
  // A std::string rather than a pointer, because most cases are joined at run time from kRun and
  // their own line.
  std::string text;
  std::string error; // the whole line
};

class ScenarioMalformed : public ::testing::TestWithParam<Malformed> {};

// Compares the whole message and not a part of it, so a change of wording, of a listed key or of a
// column in the parser has to be made in the cases as well. Parsing uses the default context, so
// the end of the run is the one in the text.
TEST_P(ScenarioMalformed, GetsOneLineNamingFileLineAndColumn) {
  std::string error;
  EXPECT_FALSE(parse(GetParam().text, &error));
  EXPECT_EQ(error, GetParam().error);
}

const std::string kRun = "run: {duration: 5s}\n";

// Columns count from 1 and show what is at fault. An unknown key is reported at the key: in steps:
// [{at: 1s, write: {sps: 3}}] the name sps starts in column 26. A bad value is reported at the
// value, so seven after sps_samples is at 39. Something missing or contradictory in an item is
// reported at its opening brace, column 9 under steps and 10 under expect. Where two bounds
// conflict, the one written later is named, whichever it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioMalformed,
    ::testing::Values(
        Malformed{"empty", "",
                  "s.yaml:1:1: expected a scenario (a mapping with run, inputs, "
                  "steps, expect)"},
        Malformed{"unknown_top_key", kRun + "stpes: []\n",
                  "s.yaml:2:1: unknown key 'stpes' in the scenario (expected run, inputs, "
                  "steps, expect, plausible)"},
        Malformed{"unknown_run_key", "run: {duration: 5s, sped: max}\n",
                  "s.yaml:1:21: unknown key 'sped' in run (expected duration, seed, speed)"},
        Malformed{"key_twice", "run: {duration: 5s, duration: 6s}\n",
                  "s.yaml:1:21: key 'duration' given twice in run"},
        Malformed{"no_duration", "run: {seed: 3}\n",
                  "s.yaml:1:6: expected run.duration (a scenario must end; or give --duration)"},
        Malformed{"bad_time", "run: {duration: 5 s}\n",
                  "s.yaml:1:17: expected a virtual time, e.g. 2.5s: '5 s' is not a time (a "
                  "number with ps, ns, us, ms, s, min or h, e.g. 10s)"},
        Malformed{"bad_seed", "run: {duration: 5s, seed: -1}\n",
                  "s.yaml:1:27: expected a seed (a whole number from 0 to 2^64-1), not '-1'"},
        Malformed{"unknown_setting", kRun + "inputs: {adc3.code: 5}\n",
                  "s.yaml:2:10: unknown setting 'adc3.code' (tavrel-sim --list-settings)"},
        Malformed{"bad_setting_value", kRun + "inputs: {i2c.timeout: 10us}\n",
                  "s.yaml:2:23: i2c.timeout: expected a time from 1ms to 1000h"},
        Malformed{"setting_fixed_during_run", kRun + "steps: [{at: 1s, set: {i2c.timeout: 5ms}}]\n",
                  "s.yaml:2:24: setting 'i2c.timeout' cannot change while the run goes on (set "
                  "it under inputs)"},
        Malformed{"unknown_device", kRun + "steps: [{at: 1s, fault: {adc3: nack}}]\n",
                  "s.yaml:2:26: unknown device 'adc3' (expected adc1, adc2, hdc1010 or "
                  "opt3001)"},
        Malformed{"unknown_variable", kRun + "steps: [{at: 1s, write: {sps: 3}}]\n",
                  "s.yaml:2:26: unknown variable 'sps'"},
        Malformed{"read_only_variable", kRun + "steps: [{at: 1s, write: {raw_adc_1: 3}}]\n",
                  "s.yaml:2:26: raw_adc_1 is read-only for the host (--host-allow-write "
                  "raw_adc_1 allows it)"},
        Malformed{"bad_value", kRun + "steps: [{at: 1s, write: {sps_samples: seven}}]\n",
                  "s.yaml:2:39: sps_samples is int: 'seven' is not an integer (decimal or 0x-hex)"},
        Malformed{"step_after_end", kRun + "steps: [{at: 6s, write: {sps_samples: 3}}]\n",
                  "s.yaml:2:14: this time is after the run's end at 5s"},
        Malformed{"step_without_action", kRun + "steps: [{at: 1s}]\n",
                  "s.yaml:2:9: expected one action in the step: write, set, fault or serial"},
        Malformed{"two_actions", kRun + "steps: [{at: 1s, serial: detach, fault: {adc1: nack}}]\n",
                  "s.yaml:2:9: expected one action in the step: write, set, fault or serial"},
        Malformed{"serial_step", kRun + "steps: [{at: 1s, serial: unplug}]\n",
                  "s.yaml:2:26: expected attach or detach, not 'unplug'"},
        Malformed{"two_kinds", kRun + "expect: [{ends: duration, figure: reports}]\n",
                  "s.yaml:2:10: expected one of variable, serial, serial_matches, reports, figure, "
                  "ends, tracks in the expectation, not both figure and ends"},
        Malformed{"variable_without_at", kRun + "expect: [{variable: previous_SPS, equals: 3}]\n",
                  "s.yaml:2:10: expected either at: TIME or during: FROM..UNTIL with variable"},
        Malformed{"variable_at_and_during",
                  kRun + "expect: [{at: 1s, during: 1s..2s, variable: previous_SPS, at_least: "
                         "1}]\n",
                  "s.yaml:2:10: expected either at: TIME or during: FROM..UNTIL with variable"},
        Malformed{"variable_without_value", kRun + "expect: [{at: 1s, variable: previous_SPS}]\n",
                  "s.yaml:2:10: expected equals:, at_least:, at_most: or both bounds in the "
                  "expectation"},
        Malformed{"variable_equals_and_bound",
                  kRun + "expect: [{at: 1s, variable: previous_SPS, equals: 3, at_most: 4}]\n",
                  "s.yaml:2:54: key 'at_most' does not go with variable and equals"},
        Malformed{"variable_bounds_no_value_meets",
                  kRun + "expect: [{at: 2s, variable: humidity_g, at_least: 60, at_most: 40}]\n",
                  "s.yaml:2:64: at_most 40 is less than at_least 60: no value meets both"},
        Malformed{"during_with_equals",
                  kRun + "expect: [{during: 1s..2s, variable: previous_SPS, equals: 3}]\n",
                  "s.yaml:2:51: key 'equals' does not go with variable during"},
        Malformed{"during_without_bounds",
                  kRun + "expect: [{during: 1s..2s, variable: previous_SPS}]\n",
                  "s.yaml:2:10: expected at_least:, at_most: or both in the expectation"},
        Malformed{"during_after_end",
                  kRun + "expect: [{during: 4s..6s, variable: previous_SPS, at_least: 3}]\n",
                  "s.yaml:2:19: this time is after the run's end at 5s"},
        Malformed{"during_bounds_no_value_meets",
                  kRun + "expect: [{during: 1s.., variable: previous_SPS, at_least: 7, at_most: "
                         "3}]\n",
                  "s.yaml:2:71: at_most 3 is less than at_least 7: no value meets both"},
        // The expression is RE2's: a mistake in it, or what a linear-time engine cannot do (a
        // back-reference), is said where the expression stands.
        Malformed{"pattern_unbalanced", kRun + "expect: [{serial_matches: \"a(b\", by: 1s}]\n",
                  "s.yaml:2:27: expected a regular expression (RE2 syntax): missing ): 'a(b'"},
        Malformed{"pattern_back_reference",
                  kRun + "expect: [{serial_matches: \"(a)\\\\1\", never: true}]\n",
                  "s.yaml:2:27: expected a regular expression (RE2 syntax): invalid escape "
                  "sequence: '\\x5C1'"},
        Malformed{"pattern_empty", kRun + "expect: [{serial_matches: \"\", by: 1s}]\n",
                  "s.yaml:2:27: expected a regular expression that is not empty"},
        Malformed{"pattern_by_and_never",
                  kRun + "expect: [{serial_matches: a, by: 1s, never: true}]\n",
                  "s.yaml:2:10: expected either by: TIME or never: true with serial_matches"},
        Malformed{"pattern_never_false", kRun + "expect: [{serial_matches: a, never: false}]\n",
                  "s.yaml:2:37: expected never: true (leave it out otherwise)"},
        Malformed{"pattern_by_after_end", kRun + "expect: [{serial_matches: a, by: 7s}]\n",
                  "s.yaml:2:34: this time is after the run's end at 5s"},
        Malformed{"serial_by_and_never", kRun + "expect: [{serial: x, by: 1s, never: true}]\n",
                  "s.yaml:2:10: expected either by: TIME or never: true with serial"},
        Malformed{"unknown_figure", kRun + "expect: [{figure: bus.0x45.nacks, at_most: 0}]\n",
                  "s.yaml:2:19: unknown report figure 'bus.0x45.nacks' (e.g. "
                  "bus.total.timeouts, channels.adc1.missed, latency_ms.p99; tavrel-sim "
                  "--stats-json shows them all)"},
        Malformed{"figure_without_bound", kRun + "expect: [{figure: reports}]\n",
                  "s.yaml:2:10: expected at_least:, at_most: or equals: in the expectation"},
        Malformed{"bound_not_a_number", kRun + "expect: [{figure: reports, at_least: many}]\n",
                  "s.yaml:2:38: expected a number, not 'many'"},
        Malformed{"key_of_another_kind", kRun + "expect: [{ends: duration, by: 1s}]\n",
                  "s.yaml:2:27: key 'by' does not go with ends"},
        Malformed{"unknown_end", kRun + "expect: [{ends: crashed}]\n",
                  "s.yaml:2:17: expected duration, interrupted, halted, idle_forever or "
                  "output_failed, not 'crashed'"},
        Malformed{"window_backwards", kRun + "expect: [{reports: 3s..2s, at_least: 1}]\n",
                  "s.yaml:2:20: the window ends before it starts"},
        // One document only: a second one, well formed or not, is not silently dropped.
        Malformed{"second_document_not_yaml", kRun + "---\n{{{{ not yaml\n",
                  "s.yaml:2:1: a second YAML document; a scenario is one document (no ---)"},
        Malformed{"second_scenario", kRun + "---\nrun: {duration: 9s}\n",
                  "s.yaml:2:1: a second YAML document; a scenario is one document (no ---)"},
        // Bounds no value can meet, said before the run rather than failing after it.
        Malformed{"at_least_above_at_most",
                  kRun + "expect: [{figure: reports, at_least: 10, at_most: 5}]\n",
                  "s.yaml:2:51: at_most 5 is less than at_least 10: no value meets both"},
        Malformed{"equals_above_at_most",
                  kRun + "expect: [{figure: reports, equals: 7, at_most: 3}]\n",
                  "s.yaml:2:48: at_most 3 is less than equals 7: no value meets both"},
        Malformed{"equals_below_at_least",
                  kRun + "expect: [{figure: reports, at_least: 9, equals: 7}]\n",
                  "s.yaml:2:49: equals 7 is less than at_least 9: no value meets both"},
        // A verdict may not depend on the machine that runs the node.
        Malformed{"wall_time_figure", kRun + "expect: [{figure: wall_s, at_most: 10}]\n",
                  "s.yaml:2:19: the figure 'wall_s' depends on the host machine, not on the "
                  "node; a verdict may not (virtual_s is the run's own time)"},
        Malformed{"speed_figure", kRun + "expect: [{figure: speed, at_least: 1000}]\n",
                  "s.yaml:2:19: the figure 'speed' depends on the host machine, not on the "
                  "node; a verdict may not (virtual_s is the run's own time)"},
        Malformed{"alias_inside_its_anchor", "run: &r {duration: 5s, seed: *r}\n",
                  "s.yaml:1:30: an alias inside the value it names"},
        // A reading and the inputs it stands for are the readings table's (node/readings.h).
        Malformed{"tracks_unknown_reading", kRun + "expect: [{tracks: {global: tempK_g}}]\n",
                  "s.yaml:2:28: expected a reading (raw_adc_1, raw_adc_2, humidity_g, tempC_g, "
                  "tempF_g, light_reading), not 'tempK_g'"},
        Malformed{"tracks_without_global", kRun + "expect: [{tracks: {within: 1}}]\n",
                  "s.yaml:2:19: expected global: a reading (raw_adc_1, raw_adc_2, humidity_g, "
                  "tempC_g, tempF_g, light_reading) in tracks"},
        Malformed{"tracks_input_it_does_not_stand_for",
                  kRun + "expect: [{tracks: {global: tempC_g, input: hdc1010.humidity_pct}}]\n",
                  "s.yaml:2:44: tempC_g stands for hdc1010.temperature_raw or "
                  "hdc1010.temperature_c, not 'hdc1010.humidity_pct'"},
        Malformed{"tracks_negative_within",
                  kRun + "expect: [{tracks: {global: tempC_g, within: -1}}]\n",
                  "s.yaml:2:45: expected a tolerance of 0 or more"},
        Malformed{"tracks_no_lag", kRun + "expect: [{tracks: {global: tempC_g, lag: 0s}}]\n",
                  "s.yaml:2:42: expected a lag longer than 0"},
        Malformed{"tracks_after_the_end",
                  kRun + "expect: [{tracks: {global: tempC_g, after: 6s}}]\n",
                  "s.yaml:2:44: this time is after the run's end at 5s"},
        Malformed{"tracks_unknown_key", kRun + "expect: [{tracks: {global: tempC_g, lagg: 1s}}]\n",
                  "s.yaml:2:37: unknown key 'lagg' in tracks (expected global, input, within, "
                  "after, lag)"},
        Malformed{"tracks_with_a_time", kRun + "expect: [{tracks: {global: tempC_g}, at: 1s}]\n",
                  "s.yaml:2:38: key 'at' does not go with tracks"},
        Malformed{"plausible_not_a_truth", kRun + "plausible: yes\n",
                  "s.yaml:2:12: expected true or false, not 'yes'"}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

// Aliases repeat a value without repeating its text; what they may add up to is bounded, so a
// short file cannot expand into gigabytes. Nesting is bounded the same way.
TEST(ScenarioParse, ExpansionAndNestingAreBoundedAtTheNodeThatPassesTheBound) {
  // Large enough that a few dozen repeats pass the bound, while the file itself stays near 100 kB,
  // far below 2 MiB. Only the expansion can be what is refused.
  const std::string big(100'000, 'x');
  std::string aliases = kRun + "inputs: {adc1.code: &big " + big + "}\nsteps:\n";
  for (int i = 0; i < 40; ++i) {
    // Each step is in order apart from its value: the time lies within the 5 s run and the key is
    // a setting that may change during it. The size therefore has to be noticed before the value
    // is judged.
    aliases += "  - {at: 1s, set: {adc1.code: *big}}\n";
  }
  // The brackets in the nesting case are balanced, 40 opened and 40 closed, so the text is valid
  // YAML and its depth is the reason for the refusal.
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      // 40 copies of a 100 kB value are 4 MB, twice the bound: refused at an alias.
      {"aliases", aliases, "the aliases make the scenario larger than 2 MiB"},
      {"nesting", kRun + "expect: " + std::string(40, '[') + std::string(40, ']') + "\n",
       "nested more than 32 levels deep"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse(c.text, &error)) << c.name;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
    // Only part of the message is compared, since the exact line and column where the bound is
    // passed are not fixed here.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    // Not the top of the file (where a thrown-away position lands): the line that passed the bound.
    EXPECT_EQ(error.rfind("s.yaml:1:", 0), std::string::npos) << c.name << ": " << error;
    // The message must not quote the value it stumbled on, which would make it 100 kB long.
    EXPECT_LT(error.size(), 200U) << c.name;
  }
}

// Covers both ways a plausibility check gets into a scenario: written out as tracks, with its own
// terms, and added by plausible: true, with the terms from the readings table.
TEST(ScenarioParse, TracksTakesItsReadingAndPlausibleAddsEveryReadingsChecks) {
  std::string error;
  const auto scenario = parse(kRun + "plausible: true\n"
                                     "expect:\n"
                                     "  - {tracks: {global: tempF_g, input: hdc1010.temperature_c, "
                                     "within: 0.2, after: 2s, lag: 2s}}\n",
                              &error);
  ASSERT_TRUE(scenario) << error;
  EXPECT_TRUE(scenario->plausible);
  // The file's expectation, then tracks, in_range, no_jump and fresh for each of the six readings
  // and heard for each of the four parts behind them.
  ASSERT_EQ(scenario->expectations.size(), 1U + 6 * 4 + 4);
  const ScenarioExpectation& tracks = scenario->expectations[0];
  EXPECT_EQ(tracks.kind, ScenarioExpectation::Kind::plausibility);
  EXPECT_EQ(tracks.plausibility.reading->global, "tempF_g");
  // An index into the reading's list of inputs, counted from 0. hdc1010.temperature_c is the
  // second, after temperature_raw, hence 1.
  EXPECT_EQ(tracks.plausibility.input, 1);
  EXPECT_EQ(tracks.plausibility.tolerance, 0.2);
  // Giving within: replaces the tolerance altogether, so no share relative to the value may remain
  // on top of the 0.2.
  EXPECT_EQ(tracks.plausibility.relative, 0);
  EXPECT_EQ(tracks.plausibility.after, 2 * kSecond);
  // The 2s here differ from this reading's usual lag of 3s, so the check would fail if the written
  // value were ignored.
  EXPECT_EQ(tracks.plausibility.lag, 2 * kSecond);
  // Set for a tracks expectation from the file and clear for the added ones, as the loop below
  // checks; it is one of the marks that tell the two apart.
  EXPECT_TRUE(tracks.plausibility.periodic);
  EXPECT_EQ(tracks.describe(),
            "tempF_g tracks hdc1010.temperature_c within 0.2, at most 2s late, from 2s");
  EXPECT_EQ(tracks.place.line, 4);
  std::size_t heard = 0;
  for (std::size_t i = 1; i < scenario->expectations.size(); ++i) {
    const ScenarioExpectation& added = scenario->expectations[i];
    EXPECT_EQ(added.kind, ScenarioExpectation::Kind::plausibility);
    EXPECT_EQ(added.place.line, 2);
    EXPECT_FALSE(added.plausibility.periodic);
    EXPECT_EQ(added.plausibility.input, -1); // as the model takes them
    // Counted apart because heard belongs to a part and not to a reading: humidity_g, tempC_g and
    // tempF_g share hdc1010, so six readings give four of these.
    heard += added.plausibility.kind == PlausibilityTerms::Kind::heard ? 1 : 0;
  }
  EXPECT_EQ(heard, 4U);

  // Once only, whether the file or the command line asks first.
  Scenario again = *scenario;
  // A second request must change nothing, or each check would be judged and reported twice. The
  // empty place stands for a request that does not come from a line of the file.
  add_plausibility(again, FilePlace{});
  EXPECT_EQ(again.expectations.size(), scenario->expectations.size());
  const auto without = parse(kRun + "plausible: false\n", &error);
  ASSERT_TRUE(without) << error;
  // Writing false is accepted and equals leaving the key out: the flag is clear and no check is
  // added.
  EXPECT_FALSE(without->plausible);
  EXPECT_TRUE(without->expectations.empty());
}

// The counterpart to the bounds test above: ordinary use of an anchor must still parse.
TEST(ScenarioParse, AFewAliasesAndOpenWindowsAreFine) {
  std::string error;
  const auto scenario = parse(kRun + "inputs: {adc1.code: &level 1200, adc2.code: *level}\n"
                                     "expect: [{reports: ..2s, at_least: 1}]\n",
                              &error);
  ASSERT_TRUE(scenario) << error;
  // After parsing nothing is left of the alias. Both inputs carry the text 1200, as if it had been
  // typed twice.
  EXPECT_EQ(assignments(*scenario), (std::vector<std::string>{"adc1.code=1200", "adc2.code=1200"}));
  ASSERT_EQ(scenario->expectations.size(), 1U);
  // The window ..2s lacks its start, which becomes 0, the beginning of the run. This differs from
  // a missing end, which stays empty.
  EXPECT_EQ(scenario->expectations[0].from, 0);
  EXPECT_EQ(scenario->expectations[0].until, 2 * kSecond);
}

} // namespace
} // namespace tavrel::sim
