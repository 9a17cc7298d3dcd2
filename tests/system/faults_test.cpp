// The whole node under each fault kind that leaves its parts answering, as a user of tavrel-sim
// runs it: the run ends by its duration and the serial line carries whole reports throughout.
#include "run_sim.h"

#include "support/sensors.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

class NodeUnderFault : public ::testing::TestWithParam<const char*> {};

TEST_P(NodeUnderFault, RunsToItsEndWithWholeReports) {
  const SimRun run = run_sim({"--duration", "2s", "--speed", "max", "--set", GetParam()});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // The converters convert 64 times a second; a report needs a conversion from each, so a second
  // of running must give dozens whatever the faults do to the values.
  EXPECT_GT(whole_reports_after_startup(run.out), 32) << run.out.substr(0, 300);
}

INSTANTIATE_TEST_SUITE_P(Faults, NodeUnderFault,
                         ::testing::Values("adc1.fault=storm:20000", "adc2.fault=storm@500ms..1s",
                                           "adc1.fault=corrupt", "adc2.fault=corrupt:replace",
                                           "adc1.fault=stale@1s..", "hdc1010.fault=corrupt:flip",
                                           "hdc1010.fault=stale", "opt3001.fault=corrupt:replace",
                                           "opt3001.fault=stale"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

} // namespace
} // namespace tavrel::testing
