// The serial port's text as a person sees it on a terminal: a heading that names the port, and a
// fast run that does not flood the screen; time stamps when asked. A pipe or a file still gets the
// bytes alone (serial_test.cpp).
#include "system/run_sim.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

// Runs tavrel-sim with its stdout on a pseudo-terminal and returns what the terminal received.
std::string run_on_a_terminal(const std::vector<std::string>& args) {
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (child == 0) {
    // Only stdout on the terminal: the sanitizer build's warnings go to stderr.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    std::vector<std::string> argv{TAVREL_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& arg : argv) {
      raw.push_back(arg.data());
    }
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  std::string seen;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) {
      break; // EIO once the child has gone
    }
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  return seen;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == '\r') { // the terminal adds one of its own
      line.pop_back();
    }
    lines.push_back(line);
  }
  return lines;
}

TEST(SerialOnATerminal, AFastRunShowsItsFirstAndLastLinesUnderAHeading) {
  // 3 s at rate code 3: about 540 lines of reports, far more than the 8 + 8 shown.
  const auto lines = lines_of(run_on_a_terminal({"--duration", "3s", "--speed", "max"}));
  ASSERT_GE(lines.size(), 19u);
  EXPECT_EQ(lines[0], "-- the node's serial port (eUSCI_A0, 115200 baud) --");
  EXPECT_EQ(lines[1], "before ending transmission");
  EXPECT_EQ(lines[2], "return to life");
  EXPECT_EQ(lines[3], "a");
  EXPECT_NE(lines[9].find("are not shown"), std::string::npos) << lines[9];
  EXPECT_TRUE(
      std::regex_match(lines[10], std::regex(R"(-- \d+ more lines not shown; the last 8 --)")))
      << lines[10];
  EXPECT_EQ(lines.size(), 19u);
  // The last 8 lines are two whole reports.
  EXPECT_EQ(lines[11], "a");
  EXPECT_EQ(lines[13], "b");
  EXPECT_EQ(lines[15], "a");
  EXPECT_EQ(lines[17], "b");
}

TEST(SerialOnATerminal, StdoutChosenOrAPacedRunShowsEveryLine) {
  TempDir dir;
  const SimRun file =
      run_sim({"--duration", "1s", "--speed", "max", "--serial", "file:" + dir.path("bytes")});
  ASSERT_EQ(file.exit_status, 0) << file.err;
  std::vector<std::string> expected{"-- the node's serial port (eUSCI_A0, 115200 baud) --"};
  for (const std::string& line : lines_of(read_file(dir.path("bytes")))) {
    expected.push_back(line);
  }
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--duration", "1s", "--speed", "max", "--serial", "stdout"},
           {"--duration", "1s", "--speed", "50"}}) {
    EXPECT_EQ(lines_of(run_on_a_terminal(args)), expected);
  }
}

TEST(SerialTimestamps, EveryLineStartsWithItsVirtualTimeAndKeepsItsBytes) {
  TempDir dir;
  const SimRun plain =
      run_sim({"--duration", "1s", "--speed", "max", "--serial", "file:" + dir.path("plain")});
  const SimRun stamped = run_sim({"--duration", "1s", "--speed", "max", "--serial",
                                  "file:" + dir.path("stamped"), "--serial-timestamps"});
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  ASSERT_EQ(stamped.exit_status, 0) << stamped.err;
  const std::string with = read_file(dir.path("stamped"));
  const std::regex stamp(R"(\[(\d+)\.(\d{9})s\] )");
  std::string without;
  double previous = -1;
  std::istringstream in(with);
  for (std::string line; std::getline(in, line);) {
    std::smatch at;
    ASSERT_TRUE(std::regex_search(line, at, stamp, std::regex_constants::match_continuous)) << line;
    const double seconds = std::stod(at[1].str() + "." + at[2].str());
    EXPECT_GE(seconds, previous);
    EXPECT_LT(seconds, 1.0);
    previous = seconds;
    without += line.substr(at.length()) + "\n";
  }
  EXPECT_EQ(without, read_file(dir.path("plain")));
}

} // namespace
} // namespace tavrel::testing
