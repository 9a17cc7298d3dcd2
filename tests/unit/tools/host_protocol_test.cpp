// The debug host's line protocol: each request line and the one answer line it gets, and that
// nothing refused ever reaches the node's memory.
#include "tools/tavrel-sim/host/host_protocol.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tavrel::sim {
namespace {

// The node's words in a map, so that a test sees every write the protocol makes.
class FakeMemory : public HostMemory {
public:
  // Gives every element an entry first, arrays one per index, so that read() and write() can use
  // at(): a name outside the host's variables then throws and fails the test, where operator[]
  // would quietly add it.
  FakeMemory() {
    for (const HostElement& element : all_host_elements()) {
      words[host_element_name(element)] = 0;
    }
    words["sps_samples"] = 3;
    words["previous_SPS"] = 3;
    words["data_adc_1[0]"] = 0x12;
    words["data_adc_1[1]"] = 0x34;
    // Words are raw 32-bit values, so a float is held as its IEEE 754 bit pattern and not as a
    // converted integer.
    words["raw_adc_1"] = 0x45919000; // 4658.0f
  }
  std::uint32_t read(HostElement element) override { return words.at(host_element_name(element)); }
  void write(HostElement element, std::uint32_t word) override {
    words.at(host_element_name(element)) = word;
    // Counted apart from the values, since a write that stores the value already there would not
    // show in the map.
    ++writes;
  }
  // Just over one second, with digits down to the hundreds of picoseconds, so that a rounded time
  // would show in the answer.
  Picoseconds now() const override { return 1'000'976'562'500; }

  std::map<std::string, std::uint32_t> words;
  int writes = 0;
};

struct Exchange {
  const char* name;
  // A std::string and not a char pointer, because one case has a NUL byte inside the line.
  std::string line;
  std::string answer;     // exact, or for errors a part of it
  const char* allow = ""; // variable the run also lets the host write
};

class HostProtocol : public ::testing::TestWithParam<Exchange> {};

// Each case gets its own memory and policy, so no write or permission carries over to the next.
// The expected answer's own prefix picks the check: an error is matched in part and must leave
// memory alone, anything else must match exactly.
TEST_P(HostProtocol, AnswersEachLineWithOneLine) {
  const Exchange& c = GetParam();
  HostWritePolicy policy;
  if (*c.allow != '\0') {
    // The result is dereferenced unchecked, so a case may only allow a name that
    // find_host_variable knows.
    policy.allow(*find_host_variable(c.allow));
  }
  FakeMemory memory;
  const auto before = memory.words;
  const std::string answer = answer_line(c.line, memory, policy);
  EXPECT_EQ(answer.find('\n'), std::string::npos);
  if (c.answer.rfind("error: ", 0) == 0) {
    EXPECT_EQ(answer.rfind("error: ", 0), 0u) << answer;
    // Skips the 7 characters of "error: ", already checked at the start of the answer, so the rest
    // may stand anywhere in it. "error: [0] and [1]" thus accepts any error that mentions "[0] and
    // [1]".
    EXPECT_NE(answer.find(c.answer.substr(7)), std::string::npos) << answer;
    // A refused line changes nothing.
    EXPECT_EQ(memory.writes, 0);
    EXPECT_EQ(memory.words, before);
  } else {
    EXPECT_EQ(answer, c.answer);
  }
}

// The command is 15 characters, padded with spaces to exactly 256, the longest line accepted. The
// padding does not change its meaning, so it is answered like the short form.
const std::string kLongest = "get sps_samples" + std::string(256 - 15, ' ');

// The expected values come from FakeMemory's constructor: 0x12 and 0x34 print as 18 and 52, in
// decimal, and a whole array is answered on one line in index order.
INSTANTIATE_TEST_SUITE_P(
    Reads, HostProtocol,
    ::testing::Values(
        Exchange{"Get", "get sps_samples", "ok sps_samples = 3"},
        Exchange{"GetWholeArray", "get data_adc_1", "ok data_adc_1 = 18 52"},
        Exchange{"GetElement", "get data_adc_1[1]", "ok data_adc_1[1] = 52"},
        Exchange{"GetFloat", "get raw_adc_1", "ok raw_adc_1 = 4658"},
        Exchange{"SpacesTabsAndCr", "  get\t sps_samples \r", "ok sps_samples = 3"},
        Exchange{"LongestLine", kLongest, "ok sps_samples = 3"},
        Exchange{"Time", "time", "ok t_ps = 1000976562500"},
        // Types and access from the host-visible variables' declarations.
        Exchange{"List", "list",
                 "ok sps_samples:int:rw previous_SPS:int:r light_reading:uint32:r "
                 "humidity_g:float:r tempC_g:float:r tempF_g:float:r interrupt_pin_adc_1:int:r "
                 "raw_adc_1:float:r data_adc_1[2]:uint32:r interrupt_adc_1:int:r "
                 "interrupt_pin_adc_2:int:r raw_adc_2:float:r data_adc_2[2]:uint32:r "
                 "interrupt_adc_2:int:r printCounter:int:r opt3001:uint8:r"}),
    [](const auto& info) { return std::string(info.param.name); });

// A successful set answers with what was stored, not with what was sent: 16777217 is 2^24 + 1,
// which a float cannot hold, so 16777216 comes back. Refusals that concern the value or the index
// of a read-only variable allow it first, so that the access check does not answer instead.
INSTANTIATE_TEST_SUITE_P(
    Writes, HostProtocol,
    ::testing::Values(
        Exchange{"Set", "set sps_samples 5", "ok sps_samples = 5"},
        Exchange{"SetHex", "set sps_samples 0x7", "ok sps_samples = 7"},
        Exchange{"SetNegative", "set sps_samples -1", "ok sps_samples = -1"},
        Exchange{"SetAllowedFlag", "set interrupt_adc_1 4", "ok interrupt_adc_1 = 4",
                 "interrupt_adc_1"},
        Exchange{"SetFloatAnswersStoredValue", "set raw_adc_1 16777217", "ok raw_adc_1 = 16777216",
                 "raw_adc_1"},
        Exchange{"SetArrayElement", "set data_adc_1[1] 255", "ok data_adc_1[1] = 255",
                 "data_adc_1"},
        Exchange{"ReadOnly", "set previous_SPS 5", "error: previous_SPS is read-only"},
        Exchange{"ReadOnlyNotWidenedByAnother", "set interrupt_adc_2 4",
                 "error: interrupt_adc_2 is read-only", "interrupt_adc_1"},
        Exchange{"OutOfRangeInt", "set sps_samples 2147483648",
                 "error: sps_samples is int: '2147483648' is out of range"},
        Exchange{"NotANumber", "set sps_samples five", "error: 'five' is not an integer"},
        Exchange{"FloatOverflow", "set raw_adc_1 1e39", "error: out of range for float",
                 "raw_adc_1"},
        Exchange{"WholeArray", "set data_adc_1 5", "error: data_adc_1 is an array", "data_adc_1"},
        Exchange{"PastTheArray", "set data_adc_1[2] 5", "error: [0] and [1]", "data_adc_1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The NUL case passes its length, 15, because a string built from the bare literal would end at
// the NUL and become "get sps". Unprintable bytes are named in hex, which keeps the answer itself
// printable, and for the two-byte é the first byte, C3, is the one reported. The last case is 257
// bytes, one over the limit, although the extra byte is only a space.
INSTANTIATE_TEST_SUITE_P(
    Malformed, HostProtocol,
    ::testing::Values(
        Exchange{"Empty", "", "error: empty line"}, Exchange{"Blank", " \t ", "error: empty line"},
        Exchange{"UnknownCommand", "frobnicate", "error: unknown command 'frobnicate'"},
        Exchange{"CommandsAreLowerCase", "GET sps_samples", "error: unknown command 'GET'"},
        Exchange{"UnknownVariable", "get nosuch", "error: unknown variable 'nosuch'"},
        Exchange{"FunctionIsNoVariable", "get loopAdc1Data", "error: unknown variable"},
        Exchange{"GetWithoutName", "get", "error: usage: get NAME"},
        Exchange{"GetTwoNames", "get sps_samples previous_SPS", "error: usage: get NAME"},
        Exchange{"SetWithoutValue", "set sps_samples", "error: usage: set NAME VALUE"},
        Exchange{"SetTwoValues", "set sps_samples 1 2", "error: usage: set NAME VALUE"},
        Exchange{"ListWithArgument", "list all", "error: list takes no arguments"},
        Exchange{"ControlByte", std::string("get sps_samples\x01"),
                 "error: not printable ASCII ('\\x01')"},
        Exchange{"NulByte", std::string("get sps\0samples", 15),
                 "error: not printable ASCII ('\\x00')"},
        Exchange{"NonAscii", "get sps_sampl\xc3\xa9s", "error: not printable ASCII ('\\xC3')"},
        Exchange{"OneByteTooLong", kLongest + " ", "error: line longer than 256 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// Help has to fit in one "ok" line like other answers, so the commands are looked for inside it,
// whatever their order.
TEST(HostProtocolHelp, NamesEveryCommand) {
  FakeMemory memory;
  const std::string answer = answer_line("help", memory, HostWritePolicy{});
  EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
  for (const char* command : {"list", "get NAME", "set NAME VALUE", "time", "help"}) {
    EXPECT_NE(answer.find(command), std::string::npos) << command;
  }
}

TEST(HostProtocolList, ShowsWhatThisRunAllows) {
  FakeMemory memory;
  HostWritePolicy policy;
  policy.allow_all();
  const std::string answer = answer_line("list", memory, policy);
  EXPECT_NE(answer.find("previous_SPS:int:rw"), std::string::npos) << answer;
  // The space after ":r" matters: ":rw " does not contain ":r ", so only an entry still marked
  // read-only would match.
  EXPECT_EQ(answer.find(":r "), std::string::npos) << answer;
}

} // namespace
} // namespace tavrel::sim
