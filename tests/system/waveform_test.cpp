// The waveform as a logic analyser's software reads it: sigrok-cli decodes the VCD's I2C and UART
// and must find exactly the transactions of the trace and the bytes of the serial port.
#include "run_sim.h"
#include "support/trace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

struct Transaction {
  int addr = 0;
  bool is_read = false;
  std::vector<int> bytes;
  bool acked = true;
  bool operator==(const Transaction&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Transaction& t) {
  out << std::hex << t.addr << (t.is_read ? " read" : " write") << (t.acked ? "" : " nack");
  for (const int b : t.bytes) {
    out << ' ' << b;
  }
  return out << std::dec;
}

std::string capture(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return text;
  }
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    text.append(buffer, n);
  }
  pclose(pipe);
  return text;
}

bool have_sigrok() {
  return std::system("command -v sigrok-cli >/dev/null 2>&1") == 0;
}

class Waveform : public ::testing::Test {
protected:
  void SetUp() override {
    if (!have_sigrok()) {
      GTEST_SKIP() << "sigrok-cli is not installed (make test installs it)";
    }
  }

  // Runs the node for `duration` with the waveform, and decodes it with sigrok-cli: the command a
  // user types, any warning on stderr included in `warnings`. `timescale` empty: the default;
  // `annotations` empty: everything the decoders say.
  void run_and_decode(const std::vector<std::string>& extra, const std::string& duration,
                      const std::string& timescale = "10ns", const std::string& annotations = "") {
    std::vector<std::string> args{"--duration", duration,
                                  "--speed",    "max",
                                  "--serial",   "file:" + dir_.path("s.bin"),
                                  "--trace",    dir_.path("t.jsonl"),
                                  "--vcd",      dir_.path("w.vcd")};
    if (!timescale.empty()) {
      args.insert(args.end(), {"--vcd-timescale", timescale});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    const SimRun run = run_sim(args);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    decoded_ = capture("sigrok-cli -I vcd -i '" + dir_.path("w.vcd") +
                       "' -P i2c:scl=SCL:sda=SDA -P uart:rx=TX:baudrate=115200" +
                       (annotations.empty() ? "" : " -A " + annotations) + " 2>'" +
                       dir_.path("sigrok.err") + "'");
    warnings_ = read_file(dir_.path("sigrok.err"));
  }

  // The transactions sigrok decoded, in bus order.
  std::vector<Transaction> decoded_transactions() const {
    std::vector<Transaction> found;
    std::istringstream lines(decoded_);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("i2c-1: ", 0) != 0) {
        continue;
      }
      const std::string what = line.substr(7);
      int value = 0;
      if (std::sscanf(what.c_str(), "Address write: %x", &value) == 1) {
        found.push_back({value, false, {}, true});
      } else if (std::sscanf(what.c_str(), "Address read: %x", &value) == 1) {
        found.push_back({value, true, {}, true});
      } else if (std::sscanf(what.c_str(), "Data write: %x", &value) == 1 ||
                 std::sscanf(what.c_str(), "Data read: %x", &value) == 1) {
        found.back().bytes.push_back(value);
      } else if (what == "NACK" && !found.empty() && found.back().bytes.empty()) {
        // A NACK right after the address: the device did not answer. (A read's last byte is
        // NACKed by the master, after its data.)
        found.back().acked = false;
      }
    }
    return found;
  }

  // The bytes sigrok decoded on TX.
  std::string decoded_serial() const {
    std::string bytes;
    std::istringstream lines(decoded_);
    for (std::string line; std::getline(lines, line);) {
      unsigned value = 0;
      char rest = 0;
      if (line.rfind("uart-1: ", 0) == 0 && line.size() == 10 &&
          std::sscanf(line.c_str() + 8, "%2x%c", &value, &rest) == 1) {
        bytes.push_back(static_cast<char>(value));
      }
    }
    return bytes;
  }

  // The trace's transactions that went out on the wires (a closed bus sends nothing), in bus
  // order: by start time (a transaction's line may come after later ones').
  std::vector<Transaction> traced_transactions() const {
    std::vector<BusEvent> events = Trace::read(dir_.path("t.jsonl")).bus();
    std::stable_sort(events.begin(), events.end(),
                     [](const BusEvent& x, const BusEvent& y) { return x.start < y.start; });
    std::vector<Transaction> traced;
    for (const BusEvent& e : events) {
      if (e.error == "closed") {
        continue;
      }
      // A NACKed transfer stops after its address; a timed-out one sends no data either.
      Transaction t{e.addr, e.op == "read", {}, e.ok || e.error != "nack"};
      if (e.ok) {
        t.bytes.assign(e.bytes.begin(), e.bytes.end());
      }
      traced.push_back(t);
    }
    return traced;
  }

  TempDir dir_;
  std::string decoded_;
  std::string warnings_;
};

TEST_F(Waveform, StartUpAndReportsDecodeToTheTracedTransactionsAndTheSerialBytes) {
  // One second: the sensors' start-up and the first reports (at about 0.88 s).
  run_and_decode({}, "1s");
  EXPECT_EQ(warnings_, "") << "sigrok-cli warned; every channel must map by name";
  const auto decoded = decoded_transactions();
  ASSERT_FALSE(decoded.empty()) << decoded_.substr(0, 2000);
  EXPECT_EQ(decoded, traced_transactions());
  const std::string serial = read_file(dir_.path("s.bin"));
  ASSERT_NE(serial.find("a\r\n"), std::string::npos) << "no report in the first second";
  EXPECT_EQ(decoded_serial(), serial);
}

// docs/trace.md's decode: the default timescale, only addresses, data and received bytes printed.
TEST_F(Waveform, TheDefaultTimescaleDecodesAsReadmeSaysToTheSameTransactionsAndBytes) {
  run_and_decode({}, "1s", "", "i2c=address-read:address-write:data-read:data-write,uart=rx-data");
  EXPECT_EQ(warnings_, "");
  const auto decoded = decoded_transactions();
  ASSERT_FALSE(decoded.empty()) << decoded_.substr(0, 2000);
  EXPECT_EQ(decoded, traced_transactions());
  EXPECT_EQ(decoded_serial(), read_file(dir_.path("s.bin")));
  // Nothing but transactions and bytes: no bit, start, stop or acknowledge lines.
  std::istringstream lines(decoded_);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.rfind("i2c-1: Address ", 0) == 0 || line.rfind("i2c-1: Data ", 0) == 0 ||
                line == "i2c-1: Write" || line == "i2c-1: Read" || line.rfind("uart-1: ", 0) == 0)
        << line;
  }
}

TEST_F(Waveform, ADeviceThatDoesNotAnswerIsANackedAddress) {
  run_and_decode({"--set", "hdc1010.fault=nack"}, "400ms");
  EXPECT_EQ(warnings_, "");
  const auto decoded = decoded_transactions();
  const auto traced = traced_transactions();
  EXPECT_EQ(decoded, traced);
  EXPECT_NE(std::find_if(traced.begin(), traced.end(),
                         [](const Transaction& t) { return t.addr == 0x40 && !t.acked; }),
            traced.end());
}

// A stuck transfer is drawn as its address acknowledged and the clock held low until the
// time-out ends it, also when the time-out is longer than the waveform's reorder window.
TEST_F(Waveform, AStuckTransferLongerThanTheReorderWindowDecodesAsItsAddress) {
  // At the fastest rate code the converters are read hundreds of times a second.
  run_and_decode({"--host-write", "0s:sps_samples=7", "--set", "adc1.fault=stuck@1s..1.1s", "--set",
                  "i2c.timeout=30ms"},
                 "1200ms");
  EXPECT_EQ(warnings_, "");
  const auto traced = traced_transactions();
  EXPECT_EQ(decoded_transactions(), traced);
  const std::vector<BusEvent> events = Trace::read(dir_.path("t.jsonl")).bus();
  EXPECT_NE(std::find_if(events.begin(), events.end(),
                         [](const BusEvent& e) { return e.error == "timeout"; }),
            events.end());
}

// However long the time-out, what is older than the reorder window reaches the file while the
// run goes on: a transfer stuck for the rest of the run holds back neither memory nor the file.
TEST(WaveformStuckBus, IsWrittenWhileTheTransferIsStuck) {
  TempDir dir;
  const std::string vcd = dir.path("w.vcd");
  // Paced at real time: a second of full traffic (well over the 64 KiB an output buffers), then
  // a bus stuck for the rest of the run; its size is taken 2.5 s in, before the run ends.
  const std::string command =
      "'" + std::string(TAVREL_SIM_PATH) +
      "' --duration 20s --speed realtime --serial none --set i2c.timeout=1000h "
      "--host-write 0s:sps_samples=7 --set adc1.fault=stuck@1s.. --vcd '" +
      vcd + "' & pid=$!; sleep 2.5; stat -c %s '" + vcd + "' >'" + dir.path("size") +
      "'; kill -INT $pid; wait $pid; echo $? >'" + dir.path("status") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_file(dir.path("status")), "0\n");
  EXPECT_GT(std::stoll(read_file(dir.path("size"))), 64 * 1024);
  // In time order, the head of the transfer that never ended included.
  std::istringstream lines(read_file(vcd));
  std::vector<long long> times;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == '#') {
      times.push_back(std::stoll(line.substr(1)));
    }
  }
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

TEST(WaveformWindow, HoldsOnlyTheChangesInsideItOpeningWithTheLevelsAtItsStart) {
  TempDir dir;
  // 0.9 s to 0.95 s: reports are on the wire, so TX changes inside the window.
  const SimRun run = run_sim({"--duration", "1s", "--speed", "max", "--serial", "none", "--vcd",
                              dir.path("w.vcd"), "--vcd-window", "900ms..950ms"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::istringstream lines(read_file(dir.path("w.vcd")));
  std::vector<long long> times;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == '#') {
      times.push_back(std::stoll(line.substr(1)));
    }
  }
  ASSERT_GE(times.size(), 2u);
  // In the default unit, 100 ns: the levels at 900 ms open the file.
  EXPECT_EQ(times.front(), 9'000'000);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_LT(times.back(), 9'500'000);
}

// The clock as an I2C fast-mode bus must drive it, in the default unit (100 ns): SCL low at least
// 1.3 us and high at least 0.6 us, one bit every 2.5 us (400 kHz) from a start to its stop, a
// start held 0.6 us before SCL falls and a stop set up 0.6 us after SCL rises; SDA changes while
// SCL is high only as a start (falling) or a stop (rising).
TEST(WaveformTiming, TheBusKeepsFastModeTimesOnWholeUnits) {
  TempDir dir;
  // Converters at their fastest rate and a device that does not answer: every kind of transfer.
  const SimRun run =
      run_sim({"--duration", "1s", "--speed", "max", "--serial", "none", "--vcd", dir.path("w.vcd"),
               "--host-write", "0s:sps_samples=7", "--set", "hdc1010.fault=nack"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::istringstream lines(read_file(dir.path("w.vcd")));
  long long now = 0;
  bool scl = true;
  bool sda = true;
  long long scl_fell = 0;
  long long scl_rose = 0;
  constexpr long long kNone = -1;
  long long started = kNone; // inside a transaction: when its start condition was
  long long previous_rise = kNone;
  int starts = 0;
  int stops = 0;
  bool in_definitions = true;
  for (std::string line; std::getline(lines, line);) {
    if (in_definitions) {
      in_definitions = line.find("$enddefinitions") == std::string::npos;
      continue;
    }
    if (line.empty() || line[0] == '$') {
      continue;
    }
    if (line[0] == '#') {
      now = std::stoll(line.substr(1));
      continue;
    }
    const bool level = line[0] == '1';
    if (line.substr(1) == "!") { // SCL
      if (level && !scl) {
        EXPECT_GE(now - scl_fell, 13) << "SCL low too short at unit " << now;
        if (previous_rise != kNone) {
          EXPECT_EQ(now - previous_rise, 25) << "not 400 kHz at unit " << now;
        }
        previous_rise = now;
        scl_rose = now;
      } else if (!level && scl) {
        EXPECT_GE(now - scl_rose, 6) << "SCL high too short at unit " << now;
        if (started != kNone && previous_rise == kNone) {
          EXPECT_GE(now - started, 6) << "start not held at unit " << now;
        }
        scl_fell = now;
      }
      scl = level;
    } else if (line.substr(1) == "\"") { // SDA
      if (scl && level != sda) {
        if (!level) {
          EXPECT_EQ(started, kNone) << "a start inside a transaction at unit " << now;
          started = now;
          previous_rise = kNone;
          ++starts;
        } else {
          EXPECT_NE(started, kNone) << "a stop outside a transaction at unit " << now;
          EXPECT_GE(now - scl_rose, 6) << "stop not set up at unit " << now;
          started = kNone;
          previous_rise = kNone;
          ++stops;
        }
      }
      sda = level;
    }
  }
  EXPECT_GT(starts, 100);
  EXPECT_EQ(stops, starts);
}

} // namespace
} // namespace tavrel::testing
