// The debug host as a user meets it: tavrel-sim's timed writes, watch, dump, socket, and a real
// debugger attached to a live run. Expected values come from the node's documented behaviour
// (start values, converter register bytes, report lines) and from IEEE 754, never from the run.
#include "live_sim.h"
#include "run_sim.h"

#include "support/trace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::testing {
namespace {

constexpr std::int64_t kSecondPs = 1'000'000'000'000;

// --- helpers
// --------------------------------------------------------------------------------------

// Configuration writes [0x01, 0xC4, rate << 5] that a converter at `address` received.
std::vector<Picoseconds> rate_writes(const Trace& trace, int address, std::uint8_t rate_byte) {
  std::vector<Picoseconds> times;
  for (const BusEvent& e : only(trace.bus(address), "write")) {
    if (e.bytes == Bytes{0x01, 0xC4, rate_byte}) {
      times.push_back(e.start);
    }
  }
  return times;
}

// Both converters (0x49 and 0x48) received the rate code 5 exactly once, after `after_ps`.
void expect_both_converters_reprogrammed_once(const Trace& trace, std::int64_t after_ps) {
  for (const int address : {0x49, 0x48}) {
    SCOPED_TRACE("converter at address " + std::to_string(address));
    const auto times = rate_writes(trace, address, 5 << 5);
    ASSERT_EQ(times.size(), 1u);
    EXPECT_GE(times[0], after_ps);
  }
}

std::string dumped(const std::string& dump, const std::string& name) {
  for (const std::string& line : lines_of(dump)) {
    if (line.rfind(name + " = ", 0) == 0) {
      return line.substr(name.size() + 3);
    }
  }
  return "(not in the dump)";
}

// A live run's files ("trace", "vars") after the host changed the rate code to 5 once, after
// `changed_after`: both converters were reprogrammed once, the dump holds 5 as the code last sent,
// and the trace holds `host_writes` host writes.
void expect_one_rate_change_recorded(const TempDir& dir, std::int64_t changed_after,
                                     int host_writes) {
  const Trace trace = Trace::read(dir.path("trace"));
  expect_both_converters_reprogrammed_once(trace, changed_after);
  EXPECT_EQ(trace.count("host_write"), host_writes);
  EXPECT_EQ(dumped(read_file(dir.path("vars")), "previous_SPS"), "5");
}

std::uint32_t float_bits(const std::string& text) {
  char* end = nullptr;
  const float value = std::strtof(text.c_str(), &end);
  EXPECT_EQ(*end, '\0') << text;
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

std::uint32_t float_bits(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The host-visible variables in their documented order, arrays element by element.
const std::vector<std::string> kColumns = {
    "sps_samples",     "previous_SPS",        "light_reading", "humidity_g",    "tempC_g",
    "tempF_g",         "interrupt_pin_adc_1", "raw_adc_1",     "data_adc_1[0]", "data_adc_1[1]",
    "interrupt_adc_1", "interrupt_pin_adc_2", "raw_adc_2",     "data_adc_2[0]", "data_adc_2[1]",
    "interrupt_adc_2", "printCounter",        "opt3001"};

struct WatchTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  std::string cell(std::size_t row, const std::string& column) const {
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (header[i] == column) {
        return rows[row][i];
      }
    }
    return "(no such column)";
  }
};

WatchTable read_watch(const std::string& path) {
  WatchTable table;
  const std::vector<std::string> lines = lines_of(read_file(path));
  if (!lines.empty()) {
    table.header = csv_cells(lines[0]);
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    table.rows.push_back(csv_cells(lines[i]));
  }
  return table;
}

// --- start values
// ---------------------------------------------------------------------------------

TEST(DebugHostStart, VariablesHoldTheirStartValuesBeforeAnyTaskRuns) {
  TempDir dir;
  // 1 µs ends the run inside the first task's first pass: that task is the main tab, whose setup
  // and loop are empty, so no other task has run.
  const SimRun run =
      run_sim({"--duration", "1us", "--speed", "max", "--serial", "none",
               "--dump-vars=" + dir.path("vars"), "--watch", "1us", "--watch-out", dir.path("w")});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(read_file(dir.path("vars")), "sps_samples = 3\n"
                                         "previous_SPS = 3\n"
                                         "light_reading = 0\n"
                                         "humidity_g = 0\n"
                                         "tempC_g = 0\n"
                                         "tempF_g = 0\n"
                                         "interrupt_pin_adc_1 = 32\n"
                                         "raw_adc_1 = 0\n"
                                         "data_adc_1[0] = 0\n"
                                         "data_adc_1[1] = 0\n"
                                         "interrupt_adc_1 = 0\n"
                                         "interrupt_pin_adc_2 = 31\n"
                                         "raw_adc_2 = 0\n"
                                         "data_adc_2[0] = 0\n"
                                         "data_adc_2[1] = 0\n"
                                         "interrupt_adc_2 = 0\n"
                                         "printCounter = 0\n"
                                         "opt3001 = 0\n");
  const WatchTable watch = read_watch(dir.path("w"));
  std::vector<std::string> header{"t_s"};
  header.insert(header.end(), kColumns.begin(), kColumns.end());
  EXPECT_EQ(watch.header, header);
  ASSERT_FALSE(watch.rows.empty());
  EXPECT_EQ(watch.rows[0],
            (std::vector<std::string>{"0", "3", "3", "0", "0", "0", "0", "32", "0", "0", "0", "0",
                                      "31", "0", "0", "0", "0", "0", "0"}));
}

// --- timed writes
// ---------------------------------------------------------------------------------

TEST(DebugHostTimedWrite, RateChangeReprogramsBothConvertersOnce) {
  TempDir dir;
  const SimRun run = run_sim({"--duration", "4s", "--speed", "max", "--host-write",
                              "1s:sps_samples=5", "--dump-vars", "--trace", dir.path("trace")});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(dumped(run.err, "previous_SPS"), "5") << run.err;
  EXPECT_EQ(dumped(run.err, "sps_samples"), "5") << run.err;
  const Trace trace = Trace::read(dir.path("trace"));
  expect_both_converters_reprogrammed_once(trace, kSecondPs);
  // The write itself, at exactly 1 s.
  const auto writes = trace.of("host_write");
  for (const nlohmann::json& event : writes) {
    EXPECT_EQ(event["t_ps"], kSecondPs);
    EXPECT_EQ(event["var"], "sps_samples");
    EXPECT_EQ(event["value"], 5);
    EXPECT_EQ(event["via"], "timed");
  }
  EXPECT_EQ(writes.size(), 1u);
}

struct WriteBack {
  const char* name;
  std::vector<std::string> before; // writes both runs make
  std::string again;               // the write-back only one run makes
  std::int64_t again_ps;           // its time
};

class DebugHostWriteBack : public ::testing::TestWithParam<WriteBack> {};

// Writing the code previous_SPS already holds: the same serial bytes and the same trace, event for
// event, as a run without that write (its own host_write line aside).
TEST_P(DebugHostWriteBack, ChangesNothing) {
  TempDir dir;
  std::vector<std::string> base{"--duration", "4s", "--speed", "max"};
  for (const std::string& write : GetParam().before) {
    base.insert(base.end(), {"--host-write", write});
  }
  std::vector<std::string> with = base;
  with.insert(with.end(), {"--host-write", GetParam().again, "--trace", dir.path("with")});
  base.insert(base.end(), {"--trace", dir.path("without")});
  const SimRun reference = run_sim(base);
  const SimRun written = run_sim(with);
  ASSERT_EQ(reference.exit_status, 0) << reference.err;
  ASSERT_EQ(written.exit_status, 0) << written.err;
  EXPECT_EQ(written.out, reference.out);
  const Trace with_trace = Trace::read(dir.path("with"));
  std::vector<std::string> kept;
  int write_backs = 0;
  for (std::size_t i = 0; i < with_trace.lines().size(); ++i) {
    const nlohmann::json& event = with_trace.events()[i];
    if (event.value("ev", "") == "host_write" && event["t_ps"] == GetParam().again_ps) {
      ++write_backs;
      continue;
    }
    kept.push_back(with_trace.lines()[i]);
  }
  EXPECT_EQ(write_backs, 1);
  EXPECT_EQ(kept, Trace::read(dir.path("without")).lines());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DebugHostWriteBack,
    ::testing::Values(WriteBack{"StartValue", {}, "2s:sps_samples=3", 2 * kSecondPs},
                      WriteBack{"AfterARateChange",
                                {"1s:sps_samples=5"},
                                "2.5s:sps_samples=5",
                                5 * kSecondPs / 2}),
    [](const auto& info) { return std::string(info.param.name); });

struct Disallowed {
  const char* name;
  std::vector<std::string> args;
  std::string named;
};

class DebugHostRefuses : public ::testing::TestWithParam<Disallowed> {};

// Refused before the run starts: status 2, one line naming the problem, nothing run or written.
TEST_P(DebugHostRefuses, BeforeTheRunStarts) {
  TempDir dir;
  std::vector<std::string> args{"--duration", "2s", "--speed", "max", "--trace", dir.path("trace")};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const SimRun run = run_sim(args);
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
  EXPECT_NE(run.err.find(GetParam().named), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path("trace")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DebugHostRefuses,
    ::testing::Values(
        Disallowed{
            "PreviousSps", {"--host-write", "1s:previous_SPS=5"}, "previous_SPS is read-only"},
        Disallowed{
            "Flag", {"--host-write", "1s:interrupt_adc_1=4"}, "interrupt_adc_1 is read-only"},
        Disallowed{"Reading", {"--host-write", "1s:raw_adc_2=1.5"}, "raw_adc_2 is read-only"},
        Disallowed{
            "ReceivedByte", {"--host-write", "1s:data_adc_1[0]=1"}, "data_adc_1 is read-only"},
        Disallowed{"Pin", {"--host-write", "1s:interrupt_pin_adc_1=5"}, "read-only"},
        Disallowed{"NotInTheTable", {"--host-write", "1s:sent_rate=5"}, "unknown variable"},
        Disallowed{"OutOfRange", {"--host-write", "1s:sps_samples=4294967295"}, "out of range"},
        Disallowed{"AfterTheEnd", {"--host-write", "3s:sps_samples=5"}, "not before the end"},
        Disallowed{"UnknownAllowance", {"--host-allow-write", "everything"}, "unknown variable"}),
    [](const auto& info) { return std::string(info.param.name); });

// The host writes the flags (4, 0), which the node itself never does: the report task tests their
// sum, so one report follows. The converters are kept quiet so that nothing else sets a flag.
TEST(DebugHostFlags, FourAndZeroFromTheHostMakeOneReport) {
  TempDir dir;
  const SimRun run = run_sim({"--duration", "3s", "--speed", "max", "--set", "adc1.fault=quiet",
                              "--set", "adc2.fault=quiet", "--host-allow-write", "interrupt_adc_1",
                              "--host-write", "2s:interrupt_adc_1=4", "--serial",
                              "file:" + dir.path("serial"), "--dump-vars=" + dir.path("vars")});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string serial = read_file(dir.path("serial"));
  // No converter reading was ever taken: both readings are still 0.
  EXPECT_NE(serial.find("a\r\n0.00\r\nb\r\n0.00\r\n"), std::string::npos) << serial;
  int a_lines = 0;
  int b_lines = 0;
  for (const std::string& line : lines_of(serial)) {
    a_lines += line == "a\r" ? 1 : 0;
    b_lines += line == "b\r" ? 1 : 0;
  }
  EXPECT_EQ(a_lines, 1) << serial;
  EXPECT_EQ(b_lines, 1) << serial;
  const std::string vars = read_file(dir.path("vars"));
  EXPECT_EQ(dumped(vars, "interrupt_adc_1"), "0");
  EXPECT_EQ(dumped(vars, "interrupt_adc_2"), "0");
  // The report's last line, "0.00" CR LF.
  EXPECT_EQ(dumped(vars, "printCounter"), "6");
}

// --- watch
// ----------------------------------------------------------------------------------------

// Floats the host stored (nobody else writes the readings while the converters are quiet) come
// back to the bit; a write at a sample's own time shows in that sample.
TEST(DebugHostWatch, ReadsBackToTheExactFloatBitsStored) {
  TempDir dir;
  const SimRun run = run_sim({"--duration",
                              "3s",
                              "--speed",
                              "max",
                              "--serial",
                              "none",
                              "--set",
                              "adc1.fault=quiet",
                              "--set",
                              "adc2.fault=quiet",
                              "--host-allow-write",
                              "raw_adc_1,raw_adc_2",
                              "--host-write",
                              "1s:raw_adc_1=0.1",
                              "--host-write",
                              "1s:raw_adc_2=1e-45",
                              "--host-write",
                              "2s:raw_adc_1=3.4028235e38",
                              "--host-write",
                              "2s:raw_adc_2=-16777217",
                              "--watch",
                              "250ms",
                              "--watch-out",
                              dir.path("w")});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const WatchTable watch = read_watch(dir.path("w"));
  ASSERT_GE(watch.rows.size(), 12u);
  const char* times[] = {"0",   "0.25", "0.5", "0.75", "1",   "1.25",
                         "1.5", "1.75", "2",   "2.25", "2.5", "2.75"};
  for (std::size_t row = 0; row < 12; ++row) {
    SCOPED_TRACE(times[row]);
    EXPECT_EQ(watch.rows[row][0], times[row]);
    // IEEE 754 binary32: 0.1 → 0x3DCCCCCD, 1e-45 → the least subnormal, the largest float, and
    // -16777217 rounded to -16777216.
    const std::uint32_t raw1 = row < 4 ? 0 : row < 8 ? 0x3DCCCCCD : 0x7F7FFFFF;
    const std::uint32_t raw2 = row < 4 ? 0 : row < 8 ? 0x00000001 : 0xCB800000;
    EXPECT_EQ(float_bits(watch.cell(row, "raw_adc_1")), raw1) << watch.cell(row, "raw_adc_1");
    EXPECT_EQ(float_bits(watch.cell(row, "raw_adc_2")), raw2) << watch.cell(row, "raw_adc_2");
  }
}

// Values the node computes itself: the humidity task's conversions of fixed raw readings, whose
// single-precision results are documented to the bit.
TEST(DebugHostWatch, ShowsTheHumidityTasksValuesToTheBit) {
  TempDir dir;
  const SimRun run =
      run_sim({"--duration", "4s", "--speed", "max", "--serial", "none", "--set",
               "hdc1010.temperature_raw=0xFFFF", "--set", "hdc1010.humidity_raw=0x61A8", "--watch",
               "500ms", "--watch-out", dir.path("w"), "--dump-vars=" + dir.path("vars")});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const WatchTable watch = read_watch(dir.path("w"));
  ASSERT_FALSE(watch.rows.empty());
  const std::size_t last = watch.rows.size() - 1;
  EXPECT_EQ(float_bits(watch.cell(last, "tempC_g")), float_bits(124.99748229980469F));
  EXPECT_EQ(float_bits(watch.cell(last, "tempF_g")), float_bits(256.9954833984375F));
  EXPECT_EQ(float_bits(watch.cell(last, "humidity_g")), float_bits(38.14697265625F));
  const std::string vars = read_file(dir.path("vars"));
  EXPECT_EQ(float_bits(dumped(vars, "tempC_g")), float_bits(124.99748229980469F));
  EXPECT_EQ(float_bits(dumped(vars, "humidity_g")), float_bits(38.14697265625F));
}

TEST(DebugHostDeterminism, SameOptionsGiveTheSameBytes) {
  TempDir dir;
  std::vector<std::string> outputs[2];
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i);
    const SimRun run =
        run_sim({"--duration", "3s", "--speed", "max", "--host-write", "1s:sps_samples=5",
                 "--watch", "10ms", "--watch-out", dir.path("w" + n), "--trace", dir.path("t" + n),
                 "--dump-vars=" + dir.path("d" + n)});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    outputs[i] = {run.out, read_file(dir.path("w" + n)), read_file(dir.path("t" + n)),
                  read_file(dir.path("d" + n))};
  }
  EXPECT_FALSE(outputs[0][1].empty());
  EXPECT_TRUE(outputs[0] == outputs[1]);
}

// --- the socket
// -----------------------------------------------------------------------------------

TEST(DebugHostSocket, RateChangeReprogramsBothConvertersOnce) {
  TempDir dir;
  const std::string socket = dir.path("host.sock");
  LiveSim sim({"--speed", "max", "--serial", "none", "--trace", dir.path("trace"),
               "--dump-vars=" + dir.path("vars"), "--host-socket", socket},
              dir);
  std::int64_t changed_after = 0;
  {
    HostClient host(socket, sim);
    ASSERT_TRUE(host.connected());
    // Past the converters' start-up configuration.
    host.wait_for_virtual_time(3 * kSecondPs / 2);
    changed_after = host.virtual_time();
    EXPECT_EQ(host.ask("set sps_samples 5"), "ok sps_samples = 5");
    host.wait_for_value("previous_SPS", "5");
    host.wait_for_virtual_time(host.virtual_time() + kSecondPs);
  }
  const SimRun run = sim.stop();
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
  expect_one_rate_change_recorded(dir, changed_after, 1);
}

// Garbage, unknown names, values out of range, refused writes, a megabyte line and clients that
// leave mid-line: each answered (or dropped) without touching the node. The run's trace and
// serial bytes are those of a run that had no socket at all.
TEST(DebugHostSocket, BadInputNeverDisturbsTheRun) {
  TempDir dir;
  const std::string socket = dir.path("host.sock");
  constexpr std::int64_t kCompared = 5 * kSecondPs / 2;
  LiveSim sim({"--speed", "max", "--serial", "file:" + dir.path("serial"), "--trace",
               dir.path("trace"), "--dump-vars=" + dir.path("vars"), "--host-socket", socket},
              dir);
  {
    HostClient host(socket, sim);
    ASSERT_TRUE(host.connected());
    const std::pair<std::string, std::string> exchanges[] = {
        {"garbage", "error: unknown command 'garbage'"},
        {"get nosuch", "error: unknown variable 'nosuch'"},
        {"set nosuch 1", "error: unknown variable 'nosuch'"},
        {"set sps_samples 99999999999", "error: sps_samples is int: '99999999999' is out of range"},
        {"set sps_samples 1.5", "error: sps_samples is int: '1.5' is not an integer"},
        {"set previous_SPS 5", "error: previous_SPS is read-only"},
        {"set raw_adc_1 1e39", "error: raw_adc_1 is read-only"},
        {"set data_adc_1[7] 1", "error: data_adc_1 has elements [0] and [1]"},
        {std::string("\x01\xff\x7f"), "error: line holds a byte that is not printable ASCII"},
        {std::string(1 << 20, 'x'), "error: line longer than 256 bytes"},
        {"", "error: empty line"},
    };
    for (const auto& [line, answer] : exchanges) {
      const std::string got = host.ask(line);
      EXPECT_EQ(got.rfind(answer, 0), 0u) << got;
    }
    {
      HostClient leaves_mid_line(socket, sim);
      leaves_mid_line.send_raw("set sps_samples 5");
    }
    { HostClient leaves_at_once(socket, sim); }
    EXPECT_EQ(host.ask("get sps_samples"), "ok sps_samples = 3");
    EXPECT_EQ(host.ask("get previous_SPS"), "ok previous_SPS = 3");
    host.wait_for_virtual_time(kCompared);
    EXPECT_EQ(host.ask("get sps_samples"), "ok sps_samples = 3");
  }
  const SimRun run = sim.stop();
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string vars = read_file(dir.path("vars"));
  EXPECT_EQ(dumped(vars, "sps_samples"), "3");
  EXPECT_EQ(dumped(vars, "previous_SPS"), "3");

  const SimRun reference =
      run_sim({"--duration", "2.5s", "--speed", "max", "--serial",
               "file:" + dir.path("reference_serial"), "--trace", dir.path("reference_trace")});
  ASSERT_EQ(reference.exit_status, 0) << reference.err;
  // Events that began well before the reference's end are complete in both traces.
  const auto before = [](const std::string& path) {
    const Trace trace = Trace::read(path);
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < trace.lines().size(); ++i) {
      if (trace.events()[i]["t_ps"].get<std::int64_t>() < kCompared - kSecondPs / 10) {
        kept.push_back(trace.lines()[i]);
      }
    }
    return kept;
  };
  const auto compared = before(dir.path("trace"));
  EXPECT_GT(compared.size(), 10u);
  EXPECT_EQ(compared, before(dir.path("reference_trace")));
  const std::string reference_serial = read_file(dir.path("reference_serial"));
  EXPECT_FALSE(reference_serial.empty());
  EXPECT_EQ(read_file(dir.path("serial")).rfind(reference_serial, 0), 0u);
}

TEST(DebugHostSocket, NeverReplacesAFileAtItsPath) {
  TempDir dir;
  const std::string path = dir.path("precious");
  std::ofstream(path) << "keep me\n";
  const SimRun run = run_sim({"--duration", "1s", "--speed", "max", "--host-socket", path});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("not a socket"), std::string::npos) << run.err;
  EXPECT_EQ(read_file(path), "keep me\n");
}

// --- a real debugger
// ------------------------------------------------------------------------------

// gdb attaches to a real-time run, reads raw_adc_1 and writes sps_samples by name, as a debugger on
// the board's debug connection would; the node reprograms both converters and records 5. The
// socket is only the test's clock: it says when start-up is over and when the change has settled.
TEST(DebugHostDebugger, GdbReadsAndWritesTheGlobalsByName) {
  if (const auto reason = why_no_debugger()) {
    FAIL() << *reason;
  }
  TempDir dir;
  const std::string socket = dir.path("host.sock");
  LiveSim sim({"--speed", "realtime", "--serial", "none", "--trace", dir.path("trace"),
               "--dump-vars=" + dir.path("vars"), "--host-socket", socket, "--allow-debugger"},
              dir);
  std::int64_t changed_after = 0;
  {
    HostClient host(socket, sim);
    ASSERT_TRUE(host.connected());
    host.wait_for_virtual_time(3 * kSecondPs / 2);
    changed_after = host.virtual_time();
    // Stopped at the top of a converter task's pass, so the write lands between passes.
    const pid_t gdb = LiveSim::spawn(
        {"gdb", "-batch", "-nx", "-p", std::to_string(sim.pid()), "-ex", "break loopAdc2Data",
         "-ex", "continue", "-ex", "delete", "-ex", "print raw_adc_1", "-ex",
         "set var sps_samples = 5", "-ex", "print sps_samples", "-ex", "detach"},
        dir.path("gdb.out"), dir.path("gdb.err"));
    EXPECT_EQ(LiveSim::wait_for_exit(gdb), 0) << read_file(dir.path("gdb.err"));
    const std::string gdb_out = read_file(dir.path("gdb.out"));
    EXPECT_TRUE(std::regex_search(gdb_out, std::regex(R"(\$1 = -?[0-9])"))) << gdb_out;
    EXPECT_TRUE(std::regex_search(gdb_out, std::regex(R"(\$2 = 5\b)"))) << gdb_out;
    host.wait_for_value("previous_SPS", "5");
    host.wait_for_virtual_time(host.virtual_time() + kSecondPs);
  }
  const SimRun run = sim.stop();
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // The debugger went around the simulator: no host write was made through it.
  expect_one_rate_change_recorded(dir, changed_after, 0);
}

} // namespace
} // namespace tavrel::testing
