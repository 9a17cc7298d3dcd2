// The hunt against a firmware known to be wrong. tavrel-sim-unmended is tavrel-sim built from a
// copy of the sketch without two of its bus-error mends (fixtures/unmended-bus-errors.patch): a
// converter channel that does not send its refused result pointer again, and a humidity tab that
// takes a read after a refused pointer write.
//
// - The fixture is what it says: each mend's reproducer (docs/firmware-mends.md, "Bus errors")
//   gives the value the firmware gave without the mend on tavrel-sim-unmended and the mended one
//   on tavrel-sim. The copy differs from the sources in those tabs alone, and a patch that no
//   longer fits stops the build rather than reverting less.
// - The hunt finds both faults on it (fixtures/hunt-unmended-bus-errors.yaml: every reading must be
//   its input once the faults are over): each finding one NACK window of at most 10 ms on the
//   transaction of the part whose reading it fails that the reverted mend is about, its replay
//   failing as printed. On tavrel-sim the same hunt finds nothing.
#include "board/time.h"
#include "support/sensors.h"
#include "support/text.h"
#include "support/timing.h"
#include "sweep/sweep_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;

// The fixture is built where `patch` was found when the build was configured
// (tests/CMakeLists.txt); each test that needs it fails without it, saying so.
constexpr bool kFixtureBuilt = sizeof(TAVREL_PATCH_PROGRAM) > 1;
constexpr const char* kNotBuilt =
    "patch was not found when the build was configured, so tavrel-sim-unmended was not built "
    "(apt-get install patch)";

const std::string kFixtures = std::string(TAVREL_SOURCE_DIR) + "/tests/sweep/fixtures";
const std::string kHunt = kFixtures + "/hunt-unmended-bus-errors.yaml";

// --- the reproducers ---------------------------------------------------------------------------

struct Reproducer {
  const char* name;
  std::vector<std::string> args; // besides --speed max and the watch
  const char* global;            // watched every millisecond
  std::set<double> mended;       // every value it takes on tavrel-sim
  std::set<double> unmended;     // every value it takes on tavrel-sim-unmended
  // Converter 1's reading in every report, on each program; empty: the reports are not looked at.
  std::set<std::string> mended_reports;
  std::set<std::string> unmended_reports;
};

void PrintTo(const Reproducer& c, std::ostream* out) {
  *out << c.name;
}

// The values the table gives, in docs/firmware-mends.md's words: code 0x1234 is 4660, the
// configuration word 0xC460 (rate code 3) read as a result is -15264; raw temperature 0x6000 is
// 21.875 C and the humidity register's 0x7000 read as a temperature 32.1875 C. 0 is the start
// value before the first reading.
const Reproducer kReproducers[] = {
    {"ConverterResultPointerRefused",
     {"--duration", "10s", "--set", "adc1.code=0x1234", "--set", "adc1.fault=nack@878ms..879ms"},
     "raw_adc_1",
     {0.0, 4660.0},
     {0.0, -15264.0},
     {"4660.00"},
     {"-15264.00"}},
    // The pointer write of the cycle at about 4.7 s is refused, its read 500 ticks later is
    // taken: the humidity bytes become the temperature until the next cycle.
    {"HumidityPointerRefused",
     {"--duration", "8s", "--set", "hdc1010.temperature_raw=0x6000", "--set",
      "hdc1010.humidity_raw=0x7000", "--set", "hdc1010.fault=nack@1.7s..5s"},
     "tempC_g",
     {0.0, 21.875},
     {0.0, 21.875, 32.1875},
     {},
     {}},
};

class UnmendedFixture : public ::testing::TestWithParam<Reproducer> {};

TEST_P(UnmendedFixture, GivesTheValuesWithoutTheMendAndTavrelSimThoseWithIt) {
  ASSERT_TRUE(kFixtureBuilt) << kNotBuilt;
  const Reproducer& c = GetParam();
  for (const bool mended : {true, false}) {
    SCOPED_TRACE(mended ? "tavrel-sim" : "tavrel-sim-unmended");
    TempDir dir;
    std::vector<std::string> args = {"--speed", "max",         "--watch",
                                     "1ms",     "--watch-out", dir.path("watch.csv")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran ran = run_program(mended ? TAVREL_SIM_PATH : TAVREL_SIM_UNMENDED_PATH, args);
    ASSERT_EQ(ran.exit_status, 0) << ran.err;
    const auto columns = csv_columns(read_file(dir.path("watch.csv")));
    ASSERT_EQ(columns.count(c.global), 1u) << c.global;
    const std::vector<double>& values = columns.at(c.global);
    EXPECT_EQ(std::set<double>(values.begin(), values.end()), mended ? c.mended : c.unmended);
    const std::set<std::string>& expected = mended ? c.mended_reports : c.unmended_reports;
    if (!expected.empty()) {
      std::set<std::string> reported;
      for (const auto& [text, count] : channel_readings(ran.out, "a")) {
        reported.insert(text);
      }
      EXPECT_EQ(reported, expected);
      EXPECT_GE(whole_reports_after_startup(ran.out), 500);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Reproducers, UnmendedFixture, ::testing::ValuesIn(kReproducers),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the patched copy --------------------------------------------------------------------------

// The copy made by the build's own script from `sources` (a tree with tavrel/ and libraries/).
Ran patch_copy(const std::string& sources, const std::string& copy) {
  return run_program(TAVREL_CMAKE_COMMAND,
                     {"-DSOURCE_DIR=" + sources, "-DCOPY=" + copy,
                      "-DPATCH=" + kFixtures + "/unmended-bus-errors.patch",
                      "-DPATCH_PROGRAM=" TAVREL_PATCH_PROGRAM, "-DSTAMP=" + copy + ".stamp", "-P",
                      kFixtures + "/patch-sketch.cmake"});
}

// Every file of the sketch's tree under `root` (tavrel/ and libraries/), by its path from `root`,
// to its bytes.
std::map<std::string, std::string> sketch_files(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const char* folder : {"tavrel", "libraries"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root + "/" + folder)) {
      if (entry.is_regular_file()) {
        files[fs::relative(entry.path(), root).string()] = read_file(entry.path().string());
      }
    }
  }
  return files;
}

TEST(UnmendedFixtureCopy, DiffersFromTheSourcesInTheThreeTabsItRevertsAlone) {
  ASSERT_TRUE(kFixtureBuilt) << kNotBuilt;
  TempDir dir;
  const Ran first = patch_copy(TAVREL_SOURCE_DIR, dir.path("copy"));
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_TRUE(fs::exists(dir.path("copy.stamp")));
  // Made again over an earlier copy, as every build after an edit of the sketch does: a file that
  // is no longer among the sources goes.
  write_text(dir.path("copy/tavrel/Gone.cpp"), "int gone;\n");
  const Ran again = patch_copy(TAVREL_SOURCE_DIR, dir.path("copy"));
  ASSERT_EQ(again.exit_status, 0) << again.err;
  const auto sources = sketch_files(TAVREL_SOURCE_DIR);
  const auto copy = sketch_files(dir.path("copy"));
  std::set<std::string> changed;
  for (const auto& [name, bytes] : sources) {
    ASSERT_EQ(copy.count(name), 1u) << name;
    if (copy.at(name) != bytes) {
      changed.insert(name);
    }
  }
  EXPECT_EQ(copy.size(), sources.size());
  EXPECT_EQ(changed, (std::set<std::string>{"tavrel/Adc1Data.cpp", "tavrel/Adc2Data.cpp",
                                            "tavrel/hdc1010.cpp"}));
}

TEST(UnmendedFixtureCopy, APatchThatNoLongerFitsStopsTheBuild) {
  ASSERT_TRUE(kFixtureBuilt) << kNotBuilt;
  const struct {
    const char* name;
    const char* tab;
    const char* from; // replaced in the tab's copy
    const char* to;
  } cases[] = {
      // A line the converter's hunk removes, written otherwise.
      {"ChangedHunk", "Adc2Data.cpp", "    writeResultPointerAdc2();\n  }\n",
       "    (void)writeResultPointerAdc2();\n  }\n"},
      // A context line of the humidity tab's hunk: with no fuzz allowed it fits nowhere.
      {"ChangedContext", "hdc1010.cpp", "  delay(500);\n  if (humiditySelected",
       "  delay(501);\n  if (humiditySelected"},
      // Already without the mend: nothing of it to revert.
      {"AlreadyReverted", "hdc1010.cpp", "if (temperatureSelected && readTwoBytes(data))",
       "if (readTwoBytes(data))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir.path("src"));
    fs::copy(std::string(TAVREL_SOURCE_DIR) + "/tavrel", dir.path("src/tavrel"),
             fs::copy_options::recursive);
    fs::copy(std::string(TAVREL_SOURCE_DIR) + "/libraries", dir.path("src/libraries"),
             fs::copy_options::recursive);
    const std::string tab = dir.path(std::string("src/tavrel/") + c.tab);
    std::string text = read_file(tab);
    const std::size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos);
    write_text(tab, text.replace(at, std::string(c.from).size(), c.to));

    const Ran ran = patch_copy(dir.path("src"), dir.path("copy"));
    EXPECT_NE(ran.exit_status, 0);
    EXPECT_NE(ran.err.find("The patch does not apply to the sketch:"), std::string::npos)
        << ran.err;
    EXPECT_FALSE(fs::exists(dir.path("copy.stamp")));
    EXPECT_FALSE(fs::exists(dir.path("copy/tavrel")));
  }
}

// --- the hunt ----------------------------------------------------------------------------------

// Each reading the hunt's question names, the part whose fault can make it wrong, and when that
// part's transaction that a reverted mend is about starts: a delay ends at a tick, so each starts
// on a whole tick, plus at most kNodeSlack for the tasks' own work and the bus lock.
// - a converter's result pointer, sent once at start-up after three writes 300 ticks apart;
// - the humidity sensor's temperature and humidity pointer writes, 500 ticks apart from 300 ticks
//   on, in a cycle of 1500 ticks.
struct Reading {
  const char* part;
  int first_tick;
  int every_ticks; // 0: once
};
const std::map<std::string, Reading> kReadings = {
    {"raw_adc_1", {"adc1", 900, 0}},
    {"raw_adc_2", {"adc2", 900, 0}},
    {"tempC_g", {"hdc1010", 300, 1500}},
    {"humidity_g", {"hdc1010", 800, 1500}},
};

// Whether [from, until) lies on one of the transactions `reading` names.
bool on_its_transaction(const Reading& reading, Picoseconds from, Picoseconds until) {
  for (int tick = reading.first_tick; tick * kTickPeriod <= from; tick += reading.every_ticks) {
    const Picoseconds start = tick * kTickPeriod;
    if (from >= start && until <= start + kNodeSlack) {
      return true;
    }
    if (reading.every_ticks == 0) {
      break;
    }
  }
  return false;
}

// The variable a group's expectation names ("expected raw_adc_1 during ...").
std::string variable_of(const std::string& group) {
  const std::string opening = "expected ";
  if (group.rfind(opening, 0) != 0) {
    return "";
  }
  return group.substr(opening.size(), group.find(' ', opening.size()) - opening.size());
}

// The smallest whole number of the hunt's batches (32 schedules each) whose draws, from seed 1,
// hold a schedule failing on each fault.
constexpr const char* kBudget = "640";

TEST(HuntOnTheUnmendedFirmware, FindsBothFaultsEachAsOneShortWindowWhoseReplayFails) {
  ASSERT_TRUE(kFixtureBuilt) << kNotBuilt;
  TempDir dir;
  const std::string out = dir.path("out");
  const Ran ran = run_sweep(
      {"hunt", kHunt, "--out", out, "--sim", TAVREL_SIM_UNMENDED_PATH, "--budget", kBudget});
  ASSERT_EQ(ran.exit_status, 1) << ran.err << ran.out;
  const auto summary = nlohmann::json::parse(read_file(out + "/summary.json"));
  std::set<std::string> parts;
  for (const nlohmann::json& finding : summary["findings"]) {
    const std::string group = finding["group"].get<std::string>();
    SCOPED_TRACE(group);
    const std::string variable = variable_of(group);
    ASSERT_EQ(kReadings.count(variable), 1u) << finding.dump(2);
    const Reading& reading = kReadings.at(variable);
    // One window, at most 10 ms long, on the transaction of the part that reading comes from.
    EXPECT_EQ(finding["faults"], 1);
    const std::string schedule = finding["schedule"].get<std::string>();
    const std::string opening = std::string(reading.part) + " nack ";
    ASSERT_EQ(schedule.rfind(opening, 0), 0u) << schedule;
    std::string error;
    const auto window = parse_window(schedule.substr(opening.size()), &error);
    ASSERT_TRUE(window && window->until) << schedule << ": " << error;
    EXPECT_LE(*window->until - window->from, 10 * kMillisecond) << schedule;
    EXPECT_TRUE(on_its_transaction(reading, window->from, *window->until)) << schedule;
    parts.insert(reading.part);

    // The replay, as printed, fails on that expectation.
    const std::string command = finding["command"].get<std::string>();
    EXPECT_NE(ran.out.find("    replay: " + command + "\n"), std::string::npos) << ran.out;
    const Ran replay = run_program("/bin/sh", {"-c", command});
    EXPECT_EQ(replay.exit_status, 1) << replay.err;
    EXPECT_NE(replay.err.find(group), std::string::npos) << replay.err;
  }
  // Both faults: a converter's (either one) and the humidity sensor's.
  EXPECT_GE(parts.count("adc1") + parts.count("adc2"), 1u) << summary.dump(2);
  EXPECT_EQ(parts.count("hdc1010"), 1u) << summary.dump(2);
}

TEST(HuntOnTheUnmendedFirmware, TheSameHuntFindsNothingOnTheFirmwareAsItShips) {
  TempDir dir;
  const Ran ran = run_sweep(
      {"hunt", kHunt, "--out", dir.path("out"), "--sim", TAVREL_SIM_PATH, "--budget", kBudget});
  EXPECT_EQ(ran.exit_status, 0) << ran.err << ran.out;
  EXPECT_NE(ran.out.find(std::string(kBudget) + " runs, nothing found"), std::string::npos)
      << ran.out;
}

} // namespace
} // namespace tavrel::testing
