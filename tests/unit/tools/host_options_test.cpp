// tavrel-sim's debug-host options: what is accepted, and that everything that can be refused
// before the run is refused with one line naming the problem.
#include "node/node.h"
#include "tools/tavrel-sim/cli/options.h"

#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::sim {
namespace {

// Puts a program name in front, as main() would get one, so that the cases list only the options.
// The pointers in argv point into args and stay good for this call only. No null pointer follows
// the last one, so the count is what ends the list.
ParseResult parse(std::vector<std::string> args) {
  std::vector<const char*> argv{"tavrel-sim"};
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  return parse_options(static_cast<int>(argv.size()), argv.data(), node::settings_registry());
}

struct Refused {
  std::vector<std::string> args;
  // Looked for anywhere in the message, so a case pins down the telling words and not the full
  // wording.
  std::string named; // part of the one-line error
};

class HostOptionsRefuse : public ::testing::TestWithParam<Refused> {};

// The kind is asserted first, so a command line that is wrongly accepted stops here and its text
// is not examined.
TEST_P(HostOptionsRefuse, WithOneLineNamingTheProblem) {
  const ParseResult result = parse(GetParam().args);
  ASSERT_EQ(result.kind, ParseResult::Kind::error);
  EXPECT_EQ(result.text.find('\n'), std::string::npos) << result.text;
  EXPECT_NE(result.text.find(GetParam().named), std::string::npos) << result.text;
}

// 5 bytes of "/tmp/" and 103 of name make 108, one more than the longest path accepted.
const std::string kLongPath = "/tmp/" + std::string(103, 's');

// Cases about ranges and array indexes on read-only variables also allow the write, as otherwise
// the read-only refusal could hide the one under test. The numbers sit just past a limit where
// they can: 2147483648 is one more than the largest int, and 1e39 is above the largest float,
// about 3.4e38. A write at 4s in a run of 4s is refused because the end itself is already too
// late.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostOptionsRefuse,
    ::testing::Values(
        Refused{{"--host-write", "1s:previous_SPS=5"}, "previous_SPS is read-only"},
        Refused{{"--host-write", "1s:interrupt_adc_1=4"}, "interrupt_adc_1 is read-only"},
        Refused{{"--host-allow-write", "interrupt_adc_1", "--host-write", "1s:interrupt_adc_2=0"},
                "interrupt_adc_2 is read-only"},
        Refused{{"--host-write", "1s:nosuch=1"}, "unknown variable 'nosuch'"},
        Refused{{"--host-write", "sps_samples=5"}, "TIME:NAME=VALUE"},
        Refused{{"--host-write", "1s:sps_samples"}, "TIME:NAME=VALUE"},
        Refused{{"--host-write", "soon:sps_samples=5"}, "--host-write 'soon:sps_samples=5'"},
        Refused{{"--host-write", "1s:sps_samples=abc"}, "sps_samples is int: 'abc'"},
        Refused{{"--host-write", "1s:sps_samples=2147483648"}, "out of range for int"},
        Refused{{"--host-allow-write", "raw_adc_1", "--host-write", "1s:raw_adc_1=1e39"},
                "out of range for float"},
        Refused{{"--host-allow-write", "data_adc_1", "--host-write", "1s:data_adc_1=3"},
                "data_adc_1 is an array"},
        Refused{{"--host-allow-write", "data_adc_1", "--host-write", "1s:data_adc_1[2]=3"},
                "[0] and [1]"},
        Refused{{"--host-allow-write", "data_adc_1", "--host-write", "1s:data_adc_1[0]=-1"},
                "out of range for uint32"},
        Refused{{"--duration", "4s", "--host-write", "4s:sps_samples=5"},
                "not before the end of the run"},
        Refused{{"--host-allow-write", "bogus"}, "--host-allow-write: unknown variable 'bogus'"},
        Refused{{"--host-allow-write", "sps_samples,,raw_adc_1"}, "empty name"},
        Refused{{"--host-allow-write", "data_adc_1[0]"}, "unknown variable 'data_adc_1[0]'"},
        Refused{{"--watch", "10ms"}, "--watch needs --watch-out"},
        Refused{{"--watch-out", "w.csv"}, "--watch-out needs --watch"},
        Refused{{"--watch", "soon", "--watch-out", "w.csv"}, "--watch"},
        Refused{{"--watch", "100ns", "--watch-out", "w.csv"}, "at least 1us"},
        Refused{{"--watch", "10ms", "--watch-out="}, "--watch-out"},
        Refused{{"--host-socket="}, "--host-socket"},
        Refused{{"--host-socket", kLongPath}, "longer than 107 bytes"}));

// The write at 1.5ms is given last and stays last, though its time is the earliest: the list
// follows the command line and is not sorted. The two writes at 1s must keep their order too, as
// the later one decides the final value.
TEST(HostOptions, TimedWritesKeepTheirOrderAndTheirExactTime) {
  const ParseResult result = parse({"--host-write", "1s:sps_samples=5", "--host-write",
                                    "1s:sps_samples=0x6", "--host-write", "1.5ms:sps_samples=-2"});
  ASSERT_EQ(result.kind, ParseResult::Kind::run) << result.text;
  const auto& writes = result.options.host.writes;
  // Fatal, because the lines below index the list.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].at, kSecond);
  EXPECT_EQ(writes[0].word, 5u);
  EXPECT_EQ(writes[1].word, 6u);
  // Times are in picoseconds, so 1.5ms is 1.5 * 10^9.
  EXPECT_EQ(writes[2].at, 1'500'000'000);
  // A negative int is kept as its 32-bit two's complement word: 2^32 - 2 is 0xFFFFFFFE.
  EXPECT_EQ(writes[2].word, 0xFFFFFFFEu);
}

// In the second case the write comes before the option that allows it, so access can be judged
// only once the whole command line has been read. The others cover "all" and a name inside a
// comma-separated list.
TEST(HostOptions, AllowingWorksWhereverItStandsOnTheCommandLine) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--host-allow-write", "previous_SPS", "--host-write", "1s:previous_SPS=5"},
           {"--host-write", "1s:previous_SPS=5", "--host-allow-write", "previous_SPS"},
           {"--host-allow-write", "all", "--host-write", "1s:previous_SPS=5"},
           {"--host-allow-write", "raw_adc_1,previous_SPS", "--host-write", "1s:previous_SPS=5"},
       }) {
    const ParseResult result = parse(args);
    EXPECT_EQ(result.kind, ParseResult::Kind::run) << result.text;
  }
}

TEST(HostOptions, DumpGoesToStderrUnlessAFileIsNamed) {
  EXPECT_FALSE(parse({}).options.host.dump);
  // The file name is taken only after "=", so "--duration" here must not be swallowed as one; the
  // duration check below proves that it was still parsed as an option.
  const ParseResult to_stderr = parse({"--dump-vars", "--duration", "1s"});
  ASSERT_EQ(to_stderr.kind, ParseResult::Kind::run) << to_stderr.text;
  EXPECT_TRUE(to_stderr.options.host.dump);
  EXPECT_EQ(to_stderr.options.host.dump_path, "");
  EXPECT_TRUE(to_stderr.options.duration.has_value());
  const ParseResult to_file = parse({"--dump-vars=vars.txt"});
  ASSERT_EQ(to_file.kind, ParseResult::Kind::run) << to_file.text;
  EXPECT_TRUE(to_file.options.host.dump);
  EXPECT_EQ(to_file.options.host.dump_path, "vars.txt");
}

} // namespace
} // namespace tavrel::sim
