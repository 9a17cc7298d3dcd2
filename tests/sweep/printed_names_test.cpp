// Names that tavrel-sweep prints as they are (a campaign's file, its scenarios' files, the runs'
// parameters and reproducers) reach a terminal with nothing in them that it would act on: control
// characters and bytes that are not UTF-8 are written as \xNN.
#include "sweep/sweep_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

// The first byte of `text` that a terminal would act on or could not show, or npos: a control
// character other than the line break, DEL, or a byte that is not UTF-8 (the names below hold
// 0xFF, and U+009B, the C1 CSI, whose UTF-8 is 0xC2 0x9B).
std::size_t first_unsafe_byte(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F || c == 0x9B || c == 0xFF) {
      return i;
    }
  }
  return std::string::npos;
}

struct Printing {
  const char* name;
  std::string campaign;             // the campaign file's name
  std::vector<std::string> command; // after the campaign's file
  int exit_status;
  std::vector<std::string> shown; // what stdout holds, each name escaped
};

class PrintedNames : public ::testing::TestWithParam<Printing> {};

TEST_P(PrintedNames, HoldNothingATerminalWouldActOn) {
  TempDir dir;
  // A scenario whose file name sets the terminal's colour, one whose name holds the C1 CSI; each
  // fails its one expectation, so the results table lists both with reproducers.
  const std::string scenario = "run: {duration: 100ms}\n"
                               "expect:\n"
                               "  - {figure: ledger_balanced, equals: 2}\n";
  write_text(dir.path("red\x1B[31m.yaml"), scenario);
  write_text(dir.path("csi\xC2\x9B"
                      "2J.yaml"),
             scenario);
  const std::string campaign = dir.path(GetParam().campaign);
  write_text(campaign, "scenario: [\"red\\e[31m.yaml\", \"csi\\x9B"
                       "2J.yaml\"]\n"
                       "axes: {seed: 1..2}\n");
  std::vector<std::string> args{GetParam().command.front(), campaign};
  args.insert(args.end(), GetParam().command.begin() + 1, GetParam().command.end());
  for (std::string& arg : args) {
    if (arg == "OUT") {
      arg = dir.path("out");
    }
  }
  const Ran ran = run_sweep(args);
  EXPECT_EQ(ran.exit_status, GetParam().exit_status) << ran.err;
  const std::size_t unsafe = first_unsafe_byte(ran.out);
  EXPECT_EQ(unsafe, std::string::npos) << "at " << unsafe << " of:\n" << ran.out;
  for (const std::string& shown : GetParam().shown) {
    EXPECT_NE(ran.out.find(shown), std::string::npos) << shown << "\nin:\n" << ran.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sweep, PrintedNames,
    // The campaign's own file: a title-setting sequence; one with a byte that is not UTF-8 is
    // refused (exit 2) and nothing is printed on stdout.
    ::testing::Values(Printing{"Plan",
                               "c\x1B]0;owned\x07.yaml",
                               {"plan"},
                               0,
                               {"/c\\x1B]0;owned\\x07.yaml: 4 runs: scenario (2) x seed (2)\n",
                                "/red\\x1B[31m.yaml seed=1\n", "/csi\\xC2\\x9B2J.yaml seed=2\n"}},
                      Printing{"NotUtf8", "c\x1B]0;owned\x07\xFF.yaml", {"plan"}, 2, {}},
                      Printing{"ResultsTable",
                               "c\x1B]0;owned\x07.yaml",
                               {"run", "--out", "OUT", "--sim", TAVREL_SIM_PATH},
                               1,
                               {"campaign ", "/c\\x1B]0;owned\\x07.yaml: 4 runs, FAILED\n",
                                "/red\\x1B[31m.yaml seed=1\n", "/csi\\xC2\\x9B2J.yaml seed=2\n",
                                "reproduce: "}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tavrel::testing
