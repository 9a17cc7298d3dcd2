// --serial's value as the sink reads it: the pseudo-terminal's settings after "pty:". What is
// refused, and how it is said, is in tests/system/cli_test.cpp.
#include "tools/tavrel-sim/base/serial_sink.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::sim {
namespace {

struct PtyForm {
  std::string text;
  bool wait;
  std::string link;
};

class SerialSinkChoicePty : public ::testing::TestWithParam<PtyForm> {};

TEST_P(SerialSinkChoicePty, ReadsWaitAndLink) {
  std::string error;
  const auto choice = parse_serial_sink(GetParam().text, &error);
  ASSERT_TRUE(choice) << error;
  EXPECT_EQ(choice->kind, SerialSinkChoice::Kind::pty);
  EXPECT_EQ(choice->wait, GetParam().wait);
  EXPECT_EQ(choice->link, GetParam().link);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SerialSinkChoicePty,
    ::testing::Values(PtyForm{"pty", false, ""}, PtyForm{"pty:wait", true, ""},
                      PtyForm{"pty:link=/tmp/node", false, "/tmp/node"},
                      PtyForm{"pty:wait,link=/tmp/node", true, "/tmp/node"},
                      // link= comes last and takes the rest: a path may hold commas and '='.
                      PtyForm{"pty:link=/tmp/a,wait", false, "/tmp/a,wait"},
                      PtyForm{"pty:wait,link=run=1,b", true, "run=1,b"}));

} // namespace
} // namespace tavrel::sim
