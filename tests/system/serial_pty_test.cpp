// The serial port on a pseudo-terminal as a program reads it: a run held until its reader has the
// port open (--serial pty:wait), a link that names the port (pty:link=PATH), and the link's life:
// made only where nothing is, gone when the run ends however it ends.
#include "system/live_sim.h"
#include "system/run_sim.h"

#include "support/sensors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::testing {
namespace {

// Starts tavrel-sim with its serial port on a pseudo-terminal and checks the bytes a reader gets,
// the messages on stderr, the exit status and the symbolic link at the requested path. The tests
// that must act during a run use LiveSim: they poll its stderr file for the waiting message, then
// open the link or send a signal, and collect the result with finish(). The others use run_sim and
// look at the path once the run is over. Each test works in its own TempDir.
bool exists(const std::string& path) {
  struct stat status {};
  // lstat looks at the link itself, not its target. With stat, a link left behind after its
  // terminal device had gone would look absent, and the removal checks would pass wrongly.
  return ::lstat(path.c_str(), &status) == 0;
}

std::string link_target(const std::string& path) {
  std::error_code error;
  // The error_code overload does not throw for a path that is missing or not a link; the result is
  // then an empty string, which fails the caller's comparison.
  return std::filesystem::read_symlink(path, error).string();
}

// Waits until the run's stderr holds `text` (the run said it is waiting), or the run has ended.
bool wait_for_stderr(const LiveSim& sim, const std::string& err_path, const std::string& text) {
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  // Ending the loop when the run ends makes an early exit fail at once instead of using up
  // kHangGuard.
  while (std::chrono::steady_clock::now() < give_up && sim.running()) {
    if (read_file(err_path).find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look: the text may have been written after the loop's last read and just before the
  // run ended.
  return read_file(err_path).find(text) != std::string::npos;
}

// Everything the port gives a reader until the simulator closes its side.
std::string read_until_closed(int fd) {
  std::string received;
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd readable{fd, POLLIN, 0};
    // The 100 ms limit brings the loop back to its deadline check even when the port stays silent.
    // A hang-up also wakes poll, with a positive result, so the read below gets to see the close.
    if (::poll(&readable, 1, 100) <= 0) {
      continue;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      return received; // EIO: the simulator has closed the port
    }
    received.append(chunk, static_cast<std::size_t>(n));
  }
  ADD_FAILURE() << "the port was never closed";
  return received;
}

TEST(SerialPtyWait, AReaderOfTheLinkReceivesEveryByteFromTheNodesFirst) {
  TempDir dir;
  const std::string link = dir.path("node-serial");
  // The same duration and speed written to a file give the bytes that the terminal's reader must
  // match exactly.
  const SimRun reference =
      run_sim({"--duration", "2s", "--speed", "max", "--serial", "file:" + dir.path("reference")});
  ASSERT_EQ(reference.exit_status, 0) << reference.err;
  const std::string expected = read_file(dir.path("reference"));
  // The light sensor's driver writes its two lines first of all, before any report.
  ASSERT_TRUE(expected.starts_with(std::string(kLightLine1) + kLightLine2));

  LiveSim sim({"--duration", "2s", "--speed", "max", "--serial", "pty:wait,link=" + link}, dir);
  // Opening the link is only sensible once this message is out: by then the run is held and the
  // link can be followed.
  ASSERT_TRUE(wait_for_stderr(sim, dir.path("live.stderr"), "waiting for a reader"))
      << read_file(dir.path("live.stderr"));
  // Read now because the link is gone after the run, while the messages checked at the end still
  // need the device's name.
  const std::string port = link_target(link);
  ASSERT_TRUE(port.starts_with("/dev/")) << port;
  // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
  const int fd = ::open(link.c_str(), O_RDONLY | O_NOCTTY);
  ASSERT_GE(fd, 0) << link;
  const std::string received = read_until_closed(fd);
  ::close(fd);
  const SimRun run = sim.finish();
  ASSERT_EQ(run.exit_status, 0) << run.err;

  EXPECT_EQ(received, expected);
  EXPECT_FALSE(exists(link)) << "the link outlived the run";
  const std::vector<std::string> said = tool_lines_of(run.err);
  ASSERT_GE(said.size(), 2u) << run.err;
  EXPECT_EQ(said[0], "tavrel-sim: serial port on " + port);
  EXPECT_EQ(said[1], "tavrel-sim: waiting for a reader to open " + link + " (the link to " + port +
                         "); Ctrl-C ends the run");
}

// The parameter is the signal number to send.
class SerialPtyWaitInterrupted : public ::testing::TestWithParam<int> {};

TEST_P(SerialPtyWaitInterrupted, EndsCleanlyBeforeVirtualTimeMovesAndRemovesTheLink) {
  TempDir dir;
  const std::string link = dir.path("node-serial");
  LiveSim sim({"--duration", "2s", "--serial", "pty:wait,link=" + link, "--stats"}, dir);
  // Waiting for the message puts the signal inside the hold, before any virtual time has passed;
  // hence the exact zero expected in the statistics below.
  ASSERT_TRUE(wait_for_stderr(sim, dir.path("live.stderr"), "waiting for a reader"))
      << read_file(dir.path("live.stderr"));
  ASSERT_TRUE(exists(link));
  ::kill(sim.pid(), GetParam());
  const SimRun run = sim.finish();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.err.find("ended:        interrupted"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("virtual time: 0.000000000s"), std::string::npos) << run.err;
  EXPECT_FALSE(exists(link));
}

// SIGHUP: the terminal the run was started from closed.
INSTANTIATE_TEST_SUITE_P(CtrlCTermAndHangUp, SerialPtyWaitInterrupted,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP));

// A run going on (no reader asked for) that a stop signal ends: the link goes with it, so the
// next run can make it again.
class SerialPtyRunInterrupted : public ::testing::TestWithParam<int> {};

TEST_P(SerialPtyRunInterrupted, RemovesTheLinkForTheNextRun) {
  TempDir dir;
  const std::string link = dir.path("node-serial");
  {
    LiveSim sim({"--speed", "realtime", "--serial", "pty:link=" + link}, dir);
    ASSERT_TRUE(wait_for_stderr(sim, dir.path("live.stderr"), "serial port on"))
        << read_file(dir.path("live.stderr"));
    ASSERT_TRUE(exists(link));
    ::kill(sim.pid(), GetParam());
    const SimRun run = sim.finish();
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_FALSE(exists(link));
  }
  const SimRun next =
      run_sim({"--duration", "1s", "--speed", "max", "--serial", "pty:link=" + link});
  EXPECT_EQ(next.exit_status, 0) << next.err;
  EXPECT_FALSE(exists(link));
}

INSTANTIATE_TEST_SUITE_P(CtrlCTermAndHangUp, SerialPtyRunInterrupted,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP));

// However the run ends, the link goes with it.
struct RunEnding {
  const char* name;
  std::vector<std::string> args; // besides --serial pty:link=PATH
  int exit_status;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const RunEnding& c, std::ostream* out) {
  *out << c.name;
}

class SerialPtyLinkRemoved : public ::testing::TestWithParam<RunEnding> {};

TEST_P(SerialPtyLinkRemoved, WhenTheRunEnds) {
  TempDir dir;
  const std::string link = dir.path("node-serial");
  std::vector<std::string> args = GetParam().args;
  args.insert(args.end(), {"--serial", "pty:link=" + link});
  const SimRun run = run_sim(args);
  EXPECT_EQ(run.exit_status, GetParam().exit_status) << run.err;
  EXPECT_FALSE(exists(link));
}

// The four endings have distinct exit statuses. In the halted case each task takes 2128 bytes: two
// need 4256, a third would bring it to 6384, over the 6000 given. /dev/full can be opened but
// fails every write with "no space", so it reaches status 4 where the missing directory gives 1.
INSTANTIATE_TEST_SUITE_P(
    Endings, SerialPtyLinkRemoved,
    ::testing::Values(RunEnding{"DurationReached", {"--duration", "1s", "--speed", "max"}, 0},
                      RunEnding{"AnOutputCannotBeOpened",
                                {"--duration", "1s", "--trace", "/nonexistent-dir/t.jsonl"},
                                1},
                      // Two tasks of 80 + 2048 bytes fit in 6000 bytes of heap; the third does not.
                      RunEnding{
                          "ProcessorHalted",
                          {"--duration", "1s", "--speed", "max", "--set", "kernel.heap_bytes=6000"},
                          3},
                      RunEnding{"AnOutputCannotBeWritten",
                                {"--duration", "1s", "--speed", "max", "--trace", "/dev/full"},
                                4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SerialPtyLink, AnExistingPathIsRefusedAndLeftAsItWas) {
  TempDir dir;
  const std::string file = dir.path("taken");
  {
    // The inner block closes the stream, so the text is on disk before the simulator meets the
    // file.
    std::ofstream out(file);
    out << "someone's file\n";
  }
  const std::string dangling = dir.path("dangling");
  // A link to nothing is the harder case: a check that follows links would find the path free.
  std::filesystem::create_symlink(dir.path("nowhere"), dangling);
  for (const std::string& path : {file, dangling}) {
    const SimRun run = run_sim({"--duration", "1s", "--serial", "pty:link=" + path});
    EXPECT_EQ(run.exit_status, 1) << run.err;
    // Exactly one line from the tool: the refusal comes alone, with no announcement of a port.
    ASSERT_EQ(tool_lines_of(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("exists already"), std::string::npos) << run.err;
  }
  EXPECT_EQ(read_file(file), "someone's file\n");
  EXPECT_EQ(link_target(dangling), dir.path("nowhere"));
}

TEST(SerialPtyLink, AnOutputNamingTheLinkIsABadCommandLine) {
  TempDir dir;
  const std::string path = dir.path("same");
  const SimRun run = run_sim({"--duration", "1s", "--serial", "pty:link=" + path, "--trace", path});
  // Status 2 marks a bad command line, unlike the 1 for a path that is already taken.
  EXPECT_EQ(run.exit_status, 2) << run.err;
  EXPECT_NE(run.err.find("--serial pty:link and --trace name the same file"), std::string::npos)
      << run.err;
  // Neither the link nor a trace file may have been created, and lstat would find either.
  EXPECT_FALSE(exists(path));
}

} // namespace
} // namespace tavrel::testing
