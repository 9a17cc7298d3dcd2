// The serial port's text as a person sees it on a terminal: a heading that names the port, and a
// fast run that does not flood the screen; time stamps when asked. A pipe or a file still gets the
// bytes alone (serial_test.cpp). A fast run's progress line on a terminal's stderr, and nowhere
// else.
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

enum class OnTheTerminal { stdout_only, stdout_and_stderr };

// Runs tavrel-sim with its stdout (and stderr, when asked) on a pseudo-terminal and returns what
// the terminal received.
std::string run_on_a_terminal(const std::vector<std::string>& args,
                              OnTheTerminal streams = OnTheTerminal::stdout_only) {
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (child == 0) {
    // Only stdout on the terminal, unless asked: the sanitizer build's warnings go to stderr.
    if (streams == OnTheTerminal::stdout_only) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
    }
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

// A progress line as drawn: the line erased, then the text, never a line end.
const std::string kErase = "\r\033[K";
const std::string kDrawn = kErase + "tavrel-sim: ";

// The terminal's text without what a sanitizer runtime adds ("==PID==WARNING: ..." lines).
std::string without_sanitizer_lines(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(==\d+==[^\n]*\n)"), "");
}

TEST(ProgressLine, AFastRunOnATerminalDrawsItOnStderrAndErasesItBeforeAnythingElse) {
  // The port's text on the same terminal too, as an interactive shell has it: the first lines
  // and the summary must each start a line of their own.
  const std::string seen = without_sanitizer_lines(run_on_a_terminal(
      {"--duration", "10s", "--speed", "max", "--stats"}, OnTheTerminal::stdout_and_stderr));
  std::size_t draws = 0;
  std::size_t after_last = std::string::npos;
  for (std::size_t at = seen.find(kDrawn); at != std::string::npos;
       at = seen.find(kDrawn, at + 1)) {
    ++draws;
    const std::size_t text = at + kErase.size();
    const std::size_t end = seen.find('\r', text);
    ASSERT_NE(end, std::string::npos) << seen.substr(at);
    const std::string line = seen.substr(text, end - text);
    // What it shows: the virtual time reached, of the run's duration.
    EXPECT_TRUE(
        std::regex_search(line, std::regex(R"(^tavrel-sim: \d+\.\ds of 10s virtual \(\d+%\))")))
        << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // Something else printed right after the text would have joined the line: only a redraw or
    // the erasure may follow.
    EXPECT_EQ(seen.compare(end, kErase.size(), kErase), 0) << seen.substr(at, 200);
    after_last = end;
  }
  ASSERT_GT(draws, 0u) << seen;
  // The port's first lines and the summary each start a clean line, and nothing is drawn after
  // the summary has begun.
  const auto starts_a_line = [&seen](std::size_t at) {
    return at == 0 || seen[at - 1] == '\n' ||
           (at >= kErase.size() && seen.compare(at - kErase.size(), kErase.size(), kErase) == 0);
  };
  const std::size_t heading = seen.find("-- the node's serial port");
  ASSERT_NE(heading, std::string::npos) << seen;
  EXPECT_TRUE(starts_a_line(heading)) << seen.substr(0, heading + 40);
  const std::size_t summary = seen.find("tavrel-sim summary\r\n");
  ASSERT_NE(summary, std::string::npos) << seen;
  EXPECT_TRUE(starts_a_line(summary)) << seen.substr(summary - 40, 80);
  EXPECT_GT(summary, after_last);
}

struct WithoutProgress {
  const char* name;
  std::vector<std::string> args;
  bool stderr_on_the_terminal;
};

void PrintTo(const WithoutProgress& c, std::ostream* out) {
  *out << c.name;
}

class NoProgressLine : public ::testing::TestWithParam<WithoutProgress> {};

TEST_P(NoProgressLine, IsDrawn) {
  const WithoutProgress& c = GetParam();
  std::string err;
  if (c.stderr_on_the_terminal) {
    err = run_on_a_terminal(c.args, OnTheTerminal::stdout_and_stderr);
  } else {
    const SimRun run = run_sim(c.args);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    err = run.err;
    EXPECT_EQ(err.find('\r'), std::string::npos) << err;
  }
  EXPECT_EQ(err.find("\033["), std::string::npos) << err;
  EXPECT_FALSE(std::regex_search(err, std::regex(R"(tavrel-sim: [0-9.]+s( of \S+)? virtual)")))
      << err;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, NoProgressLine,
    ::testing::Values(
        // A file or a pipe gets only what it always got.
        WithoutProgress{"StderrIsAFile", {"--duration", "10s", "--speed", "max", "--stats"}, false},
        // Not faster than real time: nothing to wait for.
        WithoutProgress{"RealTime", {"--duration", "300ms", "--serial", "none"}, true},
        // Every serial line scrolls on the same terminal: that is the run's progress.
        WithoutProgress{"EverySerialLineOnTheSameTerminal",
                        {"--duration", "2s", "--speed", "max", "--serial", "stdout"},
                        true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgressLine, LeavesTheRunsBytesAsTheyAre) {
  TempDir dir;
  const auto args = [&dir](const std::string& name) {
    return std::vector<std::string>{"--duration", "3s",
                                    "--speed",    "max",
                                    "--serial",   "file:" + dir.path(name + ".serial"),
                                    "--trace",    dir.path(name + ".jsonl")};
  };
  const std::string seen = run_on_a_terminal(args("terminal"), OnTheTerminal::stdout_and_stderr);
  ASSERT_NE(seen.find(kDrawn), std::string::npos) << seen;
  const SimRun piped = run_sim(args("piped"));
  ASSERT_EQ(piped.exit_status, 0) << piped.err;
  EXPECT_FALSE(read_file(dir.path("piped.serial")).empty());
  EXPECT_EQ(read_file(dir.path("terminal.serial")), read_file(dir.path("piped.serial")));
  EXPECT_EQ(read_file(dir.path("terminal.jsonl")), read_file(dir.path("piped.jsonl")));
}

} // namespace
} // namespace tavrel::testing
