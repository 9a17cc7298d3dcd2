// What a user asked tavrel-sim to write is written whole, or the run says it could not: a reader
// that goes away, a full disk, a start that fails, closed standard streams, two outputs on one
// file, a paced run stopped by a signal.
#include "run_sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::testing {
namespace {

// Drives the built simulator as a child process and judges it by its exit status, what it prints
// and the files it leaves. Tests that only need arguments go through `run_sim`; those that
// redirect, close or pipe a stream, or send a signal, go through `run_shell`. The parameterised
// suites share one shape: a struct row holds extra arguments, the test body puts its own directory
// in for "DIR", appends them to a common command line and checks the result. The statuses expected
// are 0 for a run that ended or was interrupted, 1 for a failed start, 2 for a refused command
// line and 4 for an output that could not be written.
struct ShellRun {
  int status = -1;     // exit status, or 128 + signal number
  // `status` is still -1 in this case, so callers assert on this flag before they look at the
  // status.
  bool killed = false; // it had not ended by the limit and was killed
};

// Runs `command` with /bin/sh, so a test can redirect or close the program's streams. With
// `signal_number` the command gets that signal after `signal_after`. A command still running
// `limit` after start (or after the signal) is killed: a hang fails the test instead of stalling
// it.
ShellRun run_shell(const std::string& command, int signal_number = 0,
                   std::chrono::milliseconds signal_after = {},
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
  const pid_t child = fork();
  if (child == 0) {
    // Its own process group, so the signal reaches the simulator and not the test.
    setpgid(0, 0);
    // Returns only if the shell could not be started.
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // `_exit` rather than `exit`: the child is a copy of the test process and must not flush its
    // buffers or run its exit handlers. 127 is also what a shell gives for a command it cannot
    // find.
    _exit(127);
  }
  // Both sides set the group because either may run first after the fork; the group must exist
  // before `kill(-child, ...)` is used. If the child has already called `execl`, this call fails
  // harmlessly, as the child set the group itself.
  setpgid(child, child);
  auto deadline = std::chrono::steady_clock::now() + limit;
  // With no signal to send this starts as done, so the deadline stays at `limit`.
  bool signalled = signal_number == 0;
  const auto signal_at = std::chrono::steady_clock::now() + signal_after;
  ShellRun run;
  for (;;) {
    int status = 0;
    // `WNOHANG` gives 0 while the command runs, so the loop can go on to watch the clock.
    if (waitpid(child, &status, WNOHANG) == child) {
      // The shell convention: a command ended by SIGKILL (9) gives 137, one that exits with 4
      // gives 4.
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return run;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!signalled && now >= signal_at) {
      // A negative pid addresses the whole process group, so the shell and all it started in that
      // group get the signal.
      kill(-child, signal_number);
      signalled = true;
      // Replaces `limit` instead of adding to it: a signal sent at 500 ms leaves the command until
      // about 10.5 s, not 60 s.
      deadline = now + std::chrono::seconds(10);
    }
    if (now > deadline) {
      kill(-child, SIGKILL);
      // Blocks until the killed child is reaped, so no zombie outlives the test; its status is
      // dropped.
      waitpid(child, &status, 0);
      run.killed = true;
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Quoted for the shell, so a build path with spaces stays one word. The path itself must hold no
// single quote.
std::string sim() {
  return std::string("'") + TAVREL_SIM_PATH + "'";
}

// A trace written whole: it ends at a line's end and every line is a JSON event.
void expect_whole_trace(const std::string& path) {
  const std::string text = read_file(path);
  // Guards `text.back()`, which is undefined on an empty string. An ASSERT here leaves only this
  // helper; the calling test goes on.
  ASSERT_FALSE(text.empty()) << path;
  EXPECT_EQ(text.back(), '\n') << "the trace ends mid-line";
  for (const std::string& line : lines_of(text)) {
    // The `false` turns exceptions off: a bad line comes back as a discarded value, and the
    // failure can then show that line.
    const auto event = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(event.is_discarded()) << "not JSON: " << line;
    ASSERT_TRUE(event.contains("t_ps")) << line;
  }
}

// A watch CSV written whole: every row has as many columns as the header.
void expect_whole_csv(const std::string& path) {
  const std::string text = read_file(path);
  ASSERT_FALSE(text.empty()) << path;
  EXPECT_EQ(text.back(), '\n') << "the CSV ends mid-row";
  const auto rows = lines_of(text);
  // Counts commas, one fewer than the columns, which is enough to compare rows. A cell that held a
  // comma would count as two.
  const auto columns = [](const std::string& row) {
    return std::count(row.begin(), row.end(), ',');
  };
  for (const std::string& row : rows) {
    EXPECT_EQ(columns(row), columns(rows.front())) << row;
  }
}

// `head` leaves after 100 bytes, so the pipe breaks early in a run asked to last an hour of
// virtual time. The status goes through a file because the pipeline's own status is that of
// `head`.
TEST(Outputs, ClosedPipeOnStdoutEndsTheRunAsCtrlCDoesWithEveryOtherOutputWhole) {
  TempDir dir;
  // The status of tavrel-sim itself, not of the pipeline's reader.
  const std::string command =
      "{ " + sim() + " --duration 1h --speed max --stats --trace " + dir.path("t.jsonl") +
      " --watch 100ms --watch-out " + dir.path("w.csv") + " --dump-vars=" + dir.path("d.txt") +
      " 2>" + dir.path("err") + "; echo $? >" + dir.path("status") + "; } | head -c 100 >/dev/null";
  const ShellRun run = run_shell(command);
  ASSERT_FALSE(run.killed);
  EXPECT_EQ(read_file(dir.path("status")), "0\n");
  const std::string err = read_file(dir.path("err"));
  EXPECT_NE(err.find("ended:        interrupted: stdout was closed"), std::string::npos) << err;
  expect_whole_trace(dir.path("t.jsonl"));
  expect_whole_csv(dir.path("w.csv"));
  // One known variable is enough to show that the dump was still made after the interruption.
  EXPECT_NE(read_file(dir.path("d.txt")).find("printCounter = "), std::string::npos);
}

struct FailedStart {
  const char* name;
  std::vector<std::string> args; // "DIR" stands for the test's directory
};

class StartThatFails : public ::testing::TestWithParam<FailedStart> {};

// The old files hold "keep", so merely opening one for writing with truncation would show, even if
// nothing was written to it.
TEST_P(StartThatFails, LeavesExistingFilesAsTheyWereAndCreatesNone) {
  TempDir dir;
  for (const char* name : {"t.jsonl", "s.bin", "regular"}) {
    std::ofstream(dir.path(name)) << "keep";
  }
  // Two outputs that exist and one that does not, so each case checks both that nothing is
  // truncated and that nothing is created.
  std::vector<std::string> args{"--duration",  "1s",
                                "--speed",     "max",
                                "--trace",     dir.path("t.jsonl"),
                                "--serial",    "file:" + dir.path("s.bin"),
                                "--watch",     "1s",
                                "--watch-out", dir.path("new.csv")};
  for (std::string arg : GetParam().args) {
    if (const auto at = arg.find("DIR"); at != std::string::npos) {
      // Replaces three characters, without a slash: "DIRregular" becomes the path of `regular`
      // only because `dir.path("")` ends in a separator.
      arg.replace(at, 3, dir.path(""));
    }
    args.push_back(arg);
  }
  const SimRun run = run_sim(args);
  EXPECT_EQ(run.exit_status, 1) << run.err;
  // Only the error: no dump, no announcement of a port the run never used.
  EXPECT_EQ(tool_lines_of(run.err).size(), 1U) << run.err;
  EXPECT_TRUE(run.out.empty()) << run.out;
  EXPECT_EQ(read_file(dir.path("t.jsonl")), "keep");
  EXPECT_EQ(read_file(dir.path("s.bin")), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir.path("new.csv")));
}

// The last row asks for a dump without a path; the test's one-line check on stderr then shows that
// a failed start prints none. Row names become part of the test names, so they must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Outputs, StartThatFails,
    ::testing::Values(FailedStart{"SocketOnARegularFile", {"--host-socket", "DIRregular"}},
                      FailedStart{"DumpInAMissingDirectory", {"--dump-vars=/nonexistent/x"}},
                      FailedStart{"DumpOnStderr", {"--dump-vars", "--host-socket", "DIRregular"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FullDisk {
  const char* name;
  std::string options;  // the output on /dev/full
  std::string redirect; // shell redirection of tavrel-sim's stdout
  const char* named;    // how the error names the output
};

class WriteFailure : public ::testing::TestWithParam<FullDisk> {};

// /dev/full opens normally and fails each write with ENOSPC, so these runs get past the start and
// fail on writing, hence 4 and not 1.
TEST_P(WriteFailure, GivesOneLineNamingTheOutputAndTheErrorAndFails) {
  TempDir dir;
  const FullDisk& c = GetParam();
  const std::string command = sim() + " --duration 2s --speed max " + c.options + " " + c.redirect +
                              " 2>" + dir.path("err");
  const ShellRun run = run_shell(command);
  ASSERT_FALSE(run.killed);
  EXPECT_EQ(run.status, 4);
  const std::string err = read_file(dir.path("err"));
  // For the first row this looks for "writing '/dev/full' (--trace)".
  EXPECT_NE(err.find(std::string("writing ") + c.named), std::string::npos) << err;
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
}

// `--serial none` keeps the serial bytes out of the rows that test another output. The last row
// gives no option, so the serial bytes go to stdout, which the shell has pointed at the full
// device.
INSTANTIATE_TEST_SUITE_P(
    Outputs, WriteFailure,
    ::testing::Values(
        FullDisk{"Trace", "--serial none --trace /dev/full", "", "'/dev/full' (--trace)"},
        FullDisk{"SerialFile", "--serial file:/dev/full", "", "'/dev/full' (--serial)"},
        FullDisk{"Watch", "--serial none --watch 10ms --watch-out /dev/full", "",
                 "'/dev/full' (--watch-out)"},
        FullDisk{"Dump", "--serial none --dump-vars=/dev/full", "", "'/dev/full' (--dump-vars)"},
        FullDisk{"Report", "--serial none --report /dev/full", "", "'/dev/full' (--report)"},
        FullDisk{"Stdout", "", ">/dev/full", "stdout (--serial)"}),
    [](const auto& info) { return std::string(info.param.name); });

// An open takes the lowest free descriptor. With 1 or 2 closed, the trace file could become stdout
// or stderr and collect whatever is printed there; `--stats` makes sure there is a summary to
// print.
TEST(Outputs, ClosedStandardStreamsAtStartAreNotTakenByAnOutput) {
  for (const char* closed : {">&-", "2>&-"}) {
    TempDir dir;
    const std::string command =
        sim() + " --duration 2s --speed max --stats --trace " + dir.path("t.jsonl") + " " + closed;
    const ShellRun run = run_shell(command);
    ASSERT_FALSE(run.killed);
    EXPECT_EQ(run.status, 0) << closed;
    // Neither the serial bytes nor the summary land in the trace.
    expect_whole_trace(dir.path("t.jsonl"));
  }
}

struct SharedPath {
  const char* name;
  std::vector<std::string> args; // "DIR/" stands for the test's directory
  const char* first;
  const char* second;
};

class OneFileForTwoOutputs : public ::testing::TestWithParam<SharedPath> {};

TEST_P(OneFileForTwoOutputs, IsRefusedBeforeTheRunNamingBothOptions) {
  TempDir dir;
  // Must exist for "DIR/sub/../o" to resolve to the same file as "DIR/o".
  std::filesystem::create_directory(dir.path("sub"));
  std::ofstream(dir.path("existing")) << "keep";
  std::filesystem::create_symlink(dir.path("existing"), dir.path("link"));
  std::vector<std::string> args{"--duration", "1s", "--speed", "max"};
  for (std::string arg : GetParam().args) {
    if (const auto at = arg.find("DIR/"); at != std::string::npos) {
      // "file:DIR/o" has the match at 5; the four characters go and the directory takes their
      // place, leaving the "file:" prefix alone.
      arg.replace(at, 4, dir.path(""));
    }
    args.push_back(arg);
  }
  const SimRun run = run_sim(args);
  EXPECT_EQ(run.exit_status, 2) << run.err;
  EXPECT_NE(run.err.find(GetParam().first), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(GetParam().second), std::string::npos) << run.err;
  // Only the row through the link names this file; there it shows that the refusal came before
  // either output was opened with truncation.
  EXPECT_EQ(read_file(dir.path("existing")), "keep");
}

// The same file by equal paths behind a "file:" prefix, through "..", through "." and through a
// symbolic link, so comparing the arguments as text would not be enough.
INSTANTIATE_TEST_SUITE_P(
    Outputs, OneFileForTwoOutputs,
    ::testing::Values(SharedPath{"SerialAndTrace",
                                 {"--serial", "file:DIR/o", "--trace", "DIR/o"},
                                 "--serial",
                                 "--trace"},
                      SharedPath{
                          "SpelledTwoWays",
                          {"--trace", "DIR/o", "--watch", "1s", "--watch-out", "DIR/sub/../o"},
                          "--trace",
                          "--watch-out"},
                      SharedPath{"ReportAndStatsJson",
                                 {"--stats-json", "DIR/o", "--report", "DIR/./o"},
                                 "--stats-json",
                                 "--report"},
                      SharedPath{"ThroughALink",
                                 {"--trace", "DIR/existing", "--dump-vars=DIR/link"},
                                 "--trace",
                                 "--dump-vars"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Outputs, AFailedStartDoesNotAnnounceItsSerialPort) {
  TempDir dir;
  std::ofstream(dir.path("regular")) << "keep";
  // The socket path is a regular file, which makes the start fail after a pty was asked for.
  const SimRun run =
      run_sim({"--duration", "1s", "--serial", "pty", "--host-socket", dir.path("regular")});
  EXPECT_EQ(run.exit_status, 1) << run.err;
  EXPECT_EQ(tool_lines_of(run.err).size(), 1U) << run.err;
  EXPECT_EQ(run.err.find("serial port on"), std::string::npos) << run.err;
}

// A link is followed to the file a write would reach, whether or not that file exists yet.
TEST(Outputs, TwoOutputsThroughADanglingLinkAreOneFile) {
  TempDir dir;
  // A relative target is resolved from the link's own directory, so it means
  // `dir.path("nothere")`, the trace's path below.
  std::filesystem::create_symlink("nothere", dir.path("dangling"));
  const SimRun run = run_sim({"--duration", "1s", "--speed", "max", "--vcd", dir.path("dangling"),
                              "--trace", dir.path("nothere")});
  EXPECT_EQ(run.exit_status, 2) << run.err;
  EXPECT_NE(run.err.find("--trace and --vcd name the same file"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path("nothere")));
}

// The trace's directory does not exist, which fails the start. Opening the VCD through the link
// could already have created `w.vcd`, and cleaning up by name could have removed the link; both
// are checked.
TEST(Outputs, AFailedStartKeepsTheUsersLinkAndCreatesNothingWhereItPoints) {
  TempDir dir;
  std::filesystem::create_symlink("w.vcd", dir.path("dangling.vcd"));
  const SimRun run = run_sim({"--duration", "1s", "--speed", "max", "--vcd",
                              dir.path("dangling.vcd"), "--trace", dir.path("missing/t.jsonl")});
  EXPECT_EQ(run.exit_status, 1) << run.err;
  // `is_symlink` looks at the link itself; `exists` would follow it to the missing target and say
  // false.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path("dangling.vcd")));
  EXPECT_FALSE(std::filesystem::exists(dir.path("w.vcd")));
}

struct InputAsOutput {
  const char* name;
  std::vector<std::string> args; // "DIR/" stands for the test's directory
  const char* output;
  const char* input;
};

class AnInputNamedAsAnOutput : public ::testing::TestWithParam<InputAsOutput> {};

TEST_P(AnInputNamedAsAnOutput, IsRefusedAndTheInputKept) {
  TempDir dir;
  const std::string scenario = "run: {duration: 100ms}\n";
  // Real content, compared byte for byte at the end, so truncating or overwriting the input would
  // show.
  std::ofstream(dir.path("my.yaml")) << scenario;
  std::ofstream(dir.path("in.csv")) << "0,5\n";
  std::filesystem::create_symlink(dir.path("in.csv"), dir.path("link.csv"));
  std::vector<std::string> args{"--duration", "100ms", "--speed", "max", "--serial", "none"};
  for (std::string arg : GetParam().args) {
    if (const auto at = arg.find("DIR/"); at != std::string::npos) {
      arg.replace(at, 4, dir.path(""));
    }
    args.push_back(arg);
  }
  const SimRun run = run_sim(args);
  EXPECT_EQ(run.exit_status, 2) << run.err;
  EXPECT_EQ(tool_lines_of(run.err).size(), 1U) << run.err;
  EXPECT_NE(run.err.find(GetParam().output), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(GetParam().input), std::string::npos) << run.err;
  EXPECT_EQ(read_file(dir.path("my.yaml")), scenario);
  EXPECT_EQ(read_file(dir.path("in.csv")), "0,5\n");
}

// The inputs come in by `--scenario` and inside a `--set` value, where the error must name the
// setting's key too. In the last row the input goes through the link and the output names the real
// file.
INSTANTIATE_TEST_SUITE_P(
    Outputs, AnInputNamedAsAnOutput,
    ::testing::Values(InputAsOutput{"ScenarioAsStatsJson",
                                    {"--scenario", "DIR/my.yaml", "--stats-json", "DIR/my.yaml"},
                                    "--stats-json",
                                    "--scenario"},
                      InputAsOutput{"CsvAsTrace",
                                    {"--set", "adc1.code=csv:DIR/in.csv", "--trace", "DIR/in.csv"},
                                    "--trace",
                                    "--set adc1.code"},
                      InputAsOutput{
                          "CsvThroughALinkAsVcd",
                          {"--set", "opt3001.lux=csv:DIR/link.csv", "--vcd", "DIR/in.csv"},
                          "--vcd",
                          "--set opt3001.lux"}),
    [](const auto& info) { return std::string(info.param.name); });

// stdout and stderr as files: refused while they carry something else, which would be
// interleaved with the output; allowed when the output is all they carry.
struct StreamAsOutput {
  const char* name;
  std::vector<std::string> args;
  int status;
};

class AStandardStreamAsAnOutput : public ::testing::TestWithParam<StreamAsOutput> {};

TEST_P(AStandardStreamAsAnOutput, IsAnOutputOnlyWhenNothingElseWritesIt) {
  std::vector<std::string> args{"--duration", "200ms", "--speed", "max"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const SimRun run = run_sim(args);
  EXPECT_EQ(run.exit_status, GetParam().status) << run.err;
  // Only a refusal has a message to check; for an allowed stream the exit status is the whole
  // test.
  if (GetParam().status == 2) {
    EXPECT_EQ(tool_lines_of(run.err).size(), 1U) << run.err;
    EXPECT_NE(run.err.find("interleaved"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
  }
}

// The first two rows are refused for the serial bytes on stdout and the summary on stderr; the
// last two remove that other writer and are accepted.
INSTANTIATE_TEST_SUITE_P(
    Outputs, AStandardStreamAsAnOutput,
    ::testing::Values(
        StreamAsOutput{"TraceOnStdoutWithTheSerialBytes", {"--trace", "/dev/stdout"}, 2},
        StreamAsOutput{"TraceOnStderrWithTheSummary",
                       {"--serial", "none", "--stats", "--trace", "/dev/stderr"},
                       2},
        StreamAsOutput{"VcdOnStdoutAlone", {"--serial", "none", "--vcd", "/dev/stdout"}, 0},
        StreamAsOutput{"TraceOnStderrAlone", {"--serial", "none", "--trace", "/dev/stderr"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The stream that would carry the error message is the one that fails, so the exit status is all
// that can be checked.
TEST(Outputs, ASummaryThatCannotBeWrittenIsAnOutputFailure) {
  TempDir dir;
  const ShellRun run =
      run_shell(sim() + " --duration 200ms --speed max --serial none --stats 2>/dev/full");
  ASSERT_FALSE(run.killed);
  EXPECT_EQ(run.status, 4);
}

// At 0.0001 a virtual second lasts 10,000 real seconds, at 0.000001 a million, so a wait for the
// next virtual instant has to be cut short by the signal.
TEST(Signals, CtrlCEndsAPacedRunPromptlyWhateverTheSpeed) {
  for (const char* speed : {"0.0001", "0.000001"}) {
    TempDir dir;
    // `exec` puts the simulator in the shell's place. Otherwise the shell would get SIGINT as
    // well, and the status could be the shell's own.
    const std::string command =
        "exec " + sim() + " --speed " + speed + " --serial none --stats 2>" + dir.path("err");
    const ShellRun run = run_shell(command, SIGINT, std::chrono::milliseconds(500));
    ASSERT_FALSE(run.killed) << "--speed " << speed << " did not end within 10 s of Ctrl-C";
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(read_file(dir.path("err")).find("ended:        interrupted"), std::string::npos);
  }
}

TEST(SettingsList, EverySignalInputStatesTheSyntaxItPromises) {
  const SimRun run = run_sim({"--list-settings"});
  ASSERT_EQ(run.exit_status, 0);
  for (const char* key : {"adc1.code", "hdc1010.temperature_c", "opt3001.lux"}) {
    const auto at = run.out.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    // An entry is the key's line and its meaning's line.
    const auto meaning_end = run.out.find('\n', run.out.find('\n', at) + 1);
    // The inner `find` gives the end of the key's line, the outer one the end of the line after
    // it, so the check cannot be met by a later entry.
    const std::string entry = run.out.substr(at, meaning_end - at);
    EXPECT_NE(entry.find("SIGNAL (below)"), std::string::npos) << entry;
  }
  // The grammar itself once, at the end.
  const auto grammar = run.out.rfind("\nSIGNAL: ");
  ASSERT_NE(grammar, std::string::npos) << run.out;
  // Equal positions mean that the first full sine form in the whole output is the one in the
  // grammar, so no entry repeats it.
  EXPECT_EQ(run.out.find("sine:center=,amp=,period="), run.out.find("sine:", grammar)) << run.out;
  EXPECT_NE(run.out.find("csv:PATH", grammar), std::string::npos) << run.out;
  // A setting whose default is empty must not be listed with an empty default.
  EXPECT_EQ(run.out.find("(default )"), std::string::npos) << run.out;
}

} // namespace
} // namespace tavrel::testing
