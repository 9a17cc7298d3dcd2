// The run report of tavrel-sim (--stats-json, --stats) on whole runs of the firmware, under each
// fault the node can be given and at several rate codes: the figures agree with what the trace and
// the serial output show, the ledger balances, and the fault's own signature is there.
#include "run_sim.h"
#include "support/trace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr Picoseconds kRun = 10 * kSecond;
// 10 bits a byte at 115200 baud.
constexpr double kByteSeconds = 10.0 / 115200.0;

// Converter rates by rate code (datasheet) and the period the model uses: 1 s / rate, rounded.
constexpr std::array<Picoseconds, 8> kRates{8, 16, 32, 64, 128, 250, 475, 860};
Picoseconds period_of(int rate_code) {
  const Picoseconds rate = kRates[static_cast<std::size_t>(rate_code & 7)];
  return (kSecond + rate / 2) / rate;
}

struct ChannelSite {
  const char* name;
  int address;
};
constexpr std::array<ChannelSite, 2> kChannels{{{"adc1", 0x49}, {"adc2", 0x48}}};
constexpr std::array<const char*, 4> kAddresses{"0x40", "0x44", "0x48", "0x49"};

// Successful configuration writes of the converter at `address`: (end, rate code, continuous).
struct Configuration {
  Picoseconds at;
  int rate_code;
  bool continuous;
};

std::vector<Configuration> configurations(const Trace& trace, int address) {
  std::vector<Configuration> found;
  for (const BusEvent& e : trace.bus(address)) {
    if (e.ok && e.op == "write" && e.bytes.size() >= 3 && e.bytes[0] == 0x01) {
      found.push_back({e.end, (e.bytes[2] >> 5) & 7, (e.bytes[1] & 0x01) == 0});
    }
  }
  return found;
}

// Conversions the converter makes before the run's end: each configuration write restarts the
// cycle, continuous mode converting at w + k·period until the next write.
std::uint64_t conversions_made(const Trace& trace, int address, Picoseconds end) {
  const std::vector<Configuration> writes = configurations(trace, address);
  std::uint64_t made = 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const Picoseconds until = i + 1 < writes.size() ? writes[i + 1].at : end;
    if (writes[i].continuous) {
      made += static_cast<std::uint64_t>((until - writes[i].at) / period_of(writes[i].rate_code));
    }
  }
  return made;
}

// Conversions of `address` that end before `t`.
std::uint64_t conversions_before(const Trace& trace, int address, Picoseconds t) {
  return conversions_made(trace, address, t);
}

// The complete report blocks in the serial output and the length of the shortest.
struct Blocks {
  std::uint64_t count = 0;
  std::size_t shortest = 0;
};

Blocks blocks_in(const std::string& serial) {
  static const std::regex block("a\r\n-?[0-9]+\\.[0-9]+\r\nb\r\n-?[0-9]+\\.[0-9]+\r\n");
  Blocks found;
  for (auto it = std::sregex_iterator(serial.begin(), serial.end(), block);
       it != std::sregex_iterator(); ++it) {
    const std::size_t length = static_cast<std::size_t>(it->length());
    found.shortest = found.count == 0 ? length : std::min(found.shortest, length);
    ++found.count;
  }
  return found;
}

struct Figures {
  Json json;
  Trace trace;
  std::string serial;

  const Json& channel(const char* name) const { return json["channels"][name]; }
  std::uint64_t ledger(const char* name, const char* key) const {
    return channel(name)[key].get<std::uint64_t>();
  }
  std::uint64_t bus(const char* address, const char* key) const {
    return json["bus"][address][key].get<std::uint64_t>();
  }
};

struct RunCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(const Figures&)> check; // what this fault leaves in the figures
};

void PrintTo(const RunCase& c, std::ostream* out) {
  *out << c.name;
}

class RunReportFigures : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunReportFigures, AgreeWithTheTraceAndTheSerialOutput) {
  TempDir dir;
  std::vector<std::string> args{"--duration",   "10s",
                                "--speed",      "max",
                                "--stats-json", dir.path("stats.json"),
                                "--trace",      dir.path("trace.jsonl")};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const SimRun run = run_sim(args);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  Figures figures{Json::parse(read_file(dir.path("stats.json"))),
                  Trace::read(dir.path("trace.jsonl")), run.out};
  const Json& json = figures.json;

  // Every key, in its order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"ended", "ended_detail", "virtual_s", "wall_s", "speed",
                                            "channels", "ledger_balanced", "reports",
                                            "serial_bytes", "wire_utilisation", "latency_ms", "bus",
                                            "heap", "fast_forward_rounds"}));
  EXPECT_EQ(json["ended"], "duration reached");
  EXPECT_EQ(json["virtual_s"], 10.0);

  // The ledger: conversions made as the configuration writes and the period say, and balanced.
  EXPECT_EQ(json["ledger_balanced"], true);
  for (const ChannelSite& site : kChannels) {
    const std::uint64_t made = figures.ledger(site.name, "made");
    EXPECT_EQ(made, conversions_made(figures.trace, site.address, kRun)) << site.name;
    EXPECT_EQ(made, figures.ledger(site.name, "read") + figures.ledger(site.name, "missed") +
                        figures.ledger(site.name, "unread_at_end"))
        << site.name;
    EXPECT_EQ(figures.ledger(site.name, "read"), figures.ledger(site.name, "reported") +
                                                     figures.ledger(site.name, "replaced") +
                                                     figures.ledger(site.name, "pending"))
        << site.name;
    EXPECT_LE(figures.ledger(site.name, "reported"), json["reports"].get<std::uint64_t>());
  }

  // The serial line: every byte that left the wire is in the output. A report counts once queued,
  // so the output may lack those still in the UART at the end: at most 127 bytes waiting and one
  // on the wire, a report being at least 18 bytes, so at most 8 reports.
  EXPECT_EQ(json["serial_bytes"].get<std::size_t>(), figures.serial.size());
  const Blocks blocks = blocks_in(figures.serial);
  const auto reports = json["reports"].get<std::uint64_t>();
  EXPECT_GE(reports, blocks.count);
  EXPECT_LE(reports, blocks.count + 8);

  // Latency: no report leaves the wire sooner than its own bytes take.
  const Json& latency = json["latency_ms"];
  if (blocks.count > 0 && !latency["p50"].is_null()) {
    const double shortest_ms = 1e3 * static_cast<double>(blocks.shortest) * kByteSeconds;
    EXPECT_GE(latency["p50"].get<double>(), shortest_ms);
    EXPECT_LE(latency["p50"].get<double>(), latency["p99"].get<double>());
    EXPECT_LE(latency["p99"].get<double>(), latency["max"].get<double>());
    // The worst report is named by when its last byte left the wire: the end of a serial line.
    const double worst_at = latency["max_at_s"].get<double>();
    bool a_line_ends_there = false;
    for (const SerialLine& line : figures.trace.serial()) {
      a_line_ends_there =
          a_line_ends_there || std::abs(static_cast<double>(line.last) * 1e-12 - worst_at) < 1e-9;
    }
    EXPECT_TRUE(a_line_ends_there) << worst_at;
    const double utilisation = json["wire_utilisation"].get<double>();
    EXPECT_GT(utilisation, 0.0);
    EXPECT_LE(utilisation, 1.0);
  }

  // The bus: each address's transactions and failures as the trace has them, all listed.
  std::uint64_t total = 0;
  for (const char* address : kAddresses) {
    const int addr = std::stoi(address, nullptr, 16);
    const std::vector<BusEvent> events = figures.trace.bus(addr);
    const auto failed = [&events](const char* error) {
      return static_cast<std::uint64_t>(std::count_if(
          events.begin(), events.end(), [error](const BusEvent& e) { return e.error == error; }));
    };
    EXPECT_EQ(figures.bus(address, "transactions"), events.size()) << address;
    EXPECT_EQ(figures.bus(address, "nacks"), failed("nack")) << address;
    EXPECT_EQ(figures.bus(address, "timeouts"), failed("timeout")) << address;
    total += events.size();
  }
  EXPECT_EQ(figures.bus("total", "transactions"), total);
  EXPECT_GT(json["heap"]["used"].get<std::uint64_t>(), 0u);
  EXPECT_LE(json["heap"]["used"].get<std::uint64_t>(), json["heap"]["size"].get<std::uint64_t>());

  GetParam().check(figures);
}

// Both channels read and report; at 860/s the wire cannot carry a report per conversion (a report
// of at least 18 bytes takes at least 1.5625 ms, a period 1.163 ms), so some are never reported.
void check_rate(const Figures& f, int rate_code) {
  for (const ChannelSite& site : kChannels) {
    EXPECT_EQ(configurations(f.trace, site.address).back().rate_code, rate_code) << site.name;
    EXPECT_GT(f.ledger(site.name, "reported"), 0u) << site.name;
  }
  if (rate_code == 7) {
    EXPECT_LT(f.json["reports"].get<std::uint64_t>(), f.ledger("adc1", "made"));
  }
}

RunCase rate_case(const char* name, int rate_code) {
  return {name,
          {"--host-write", "0s:sps_samples=" + std::to_string(rate_code)},
          [rate_code](const Figures& f) { check_rate(f, rate_code); }};
}

// adc1 fails from 2 s on: nothing made after that is read, the last conversion stays unread, and
// the reports go on (the channel's flag still advances) carrying its old reading.
void check_adc1_lost_from_2s(const Figures& f) {
  EXPECT_LE(f.ledger("adc1", "read"), conversions_before(f.trace, 0x49, 2 * kSecond));
  EXPECT_EQ(f.ledger("adc1", "unread_at_end"), 1u);
  EXPECT_GT(f.ledger("adc2", "reported"), f.ledger("adc1", "reported"));
}

// A sensor that fails every transaction all run long: each of its transactions counts as that
// failure, and the converters' reports go on untouched.
RunCase sensor_fault_case(const char* name, const char* setting, const char* address,
                          const char* failure) {
  return {name, {"--set", setting}, [address, failure](const Figures& f) {
            EXPECT_GT(f.bus(address, failure), 0u);
            EXPECT_EQ(f.bus(address, failure), f.bus(address, "transactions"));
            for (const ChannelSite& site : kChannels) {
              EXPECT_GT(f.ledger(site.name, "reported"), 0u) << site.name;
            }
          }};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunReportFigures,
    ::testing::Values(
        rate_case("Rate0", 0), rate_case("Rate3", 3), rate_case("Rate7", 7),
        RunCase{"Adc1NackFrom2s",
                {"--set", "adc1.fault=nack@2s.."},
                [](const Figures& f) {
                  check_adc1_lost_from_2s(f);
                  // Every transaction from 2 s on is NACKed, and only those.
                  std::uint64_t in_window = 0;
                  for (const BusEvent& e : f.trace.bus(0x49)) {
                    in_window += e.end >= 2 * kSecond ? 1 : 0;
                  }
                  EXPECT_GT(in_window, 0u);
                  EXPECT_EQ(f.bus("0x49", "nacks"), in_window);
                }},
        RunCase{"Adc1NackWindow",
                {"--set", "adc1.fault=nack@2s..4s"},
                [](const Figures& f) {
                  std::uint64_t in_window = 0;
                  for (const BusEvent& e : f.trace.bus(0x49)) {
                    in_window += e.end >= 2 * kSecond && e.end < 4 * kSecond ? 1 : 0;
                  }
                  EXPECT_GT(in_window, 0u);
                  EXPECT_EQ(f.bus("0x49", "nacks"), in_window);
                  // Reading resumes after the window.
                  EXPECT_GT(f.ledger("adc1", "read"),
                            conversions_before(f.trace, 0x49, 2 * kSecond));
                }},
        RunCase{"Adc1StuckFrom2s",
                {"--set", "adc1.fault=stuck@2s.."},
                [](const Figures& f) {
                  check_adc1_lost_from_2s(f);
                  EXPECT_GT(f.bus("0x49", "timeouts"), 0u);
                  EXPECT_EQ(f.bus("0x49", "nacks"), 0u);
                }},
        RunCase{"Adc1QuietFrom2s",
                {"--set", "adc1.fault=quiet@2s.."},
                [](const Figures& f) {
                  // Conversions go on without a ready pulse: none is read, and no report needs one.
                  EXPECT_LE(f.ledger("adc1", "read"),
                            conversions_before(f.trace, 0x49, 2 * kSecond));
                  EXPECT_EQ(f.ledger("adc1", "unread_at_end"), 1u);
                  EXPECT_GT(f.ledger("adc1", "missed"),
                            f.ledger("adc1", "made") -
                                conversions_before(f.trace, 0x49, 2 * kSecond) - 2);
                  EXPECT_EQ(f.bus("0x49", "nacks") + f.bus("0x49", "timeouts"), 0u);
                }},
        RunCase{"Adc1StormFrom2sTo3s",
                {"--set", "adc1.fault=storm:20000@2s..3s"},
                [](const Figures& f) {
                  // Extra ready edges make the channel read far more often than its converter
                  // converts; each conversion still counts as read once.
                  EXPECT_GT(f.bus("0x49", "transactions"), 2 * f.bus("0x48", "transactions"));
                  EXPECT_LE(f.ledger("adc1", "read"), f.ledger("adc1", "made"));
                  EXPECT_EQ(f.ledger("adc1", "made"), f.ledger("adc2", "made"));
                }},
        RunCase{"Adc2CorruptThenStale",
                {"--set", "adc2.fault=corrupt@1s..2s,stale@3s..4s"},
                [](const Figures& f) {
                  // Damaged or stale bytes are still a successful read of the register: the
                  // channel reads and reports as often as the other one.
                  EXPECT_EQ(f.bus("0x48", "nacks") + f.bus("0x48", "timeouts"), 0u);
                  const auto read1 = f.ledger("adc1", "read");
                  const auto read2 = f.ledger("adc2", "read");
                  EXPECT_LE(read1 > read2 ? read1 - read2 : read2 - read1, 1u);
                }},
        sensor_fault_case("Hdc1010Nack", "hdc1010.fault=nack", "0x40", "nacks"),
        sensor_fault_case("Opt3001Corrupt", "opt3001.fault=corrupt:replace", "0x44",
                          "transactions"),
        sensor_fault_case("Opt3001Stuck", "opt3001.fault=stuck", "0x44", "timeouts"),
        RunCase{"BusNeverOpens",
                {"--set", "i2c.open_fault=fail"},
                [](const Figures& f) {
                  // The converters are never configured: nothing converts, nothing is reported.
                  for (const ChannelSite& site : kChannels) {
                    EXPECT_EQ(f.ledger(site.name, "made"), 0u) << site.name;
                  }
                  EXPECT_EQ(f.json["reports"], 0);
                  EXPECT_GT(f.bus("total", "transactions"), 0u);
                  EXPECT_EQ(f.bus("total", "nacks") + f.bus("total", "timeouts"), 0u);
                  EXPECT_TRUE(f.json["latency_ms"]["p50"].is_null());
                }},
        RunCase{"SerialNeverOpens",
                {"--set", "serial.fail_opens=1000"},
                [](const Figures& f) {
                  // Reads go on, each replacing the last; nothing reaches the wire.
                  EXPECT_EQ(f.json["reports"], 0);
                  EXPECT_EQ(f.json["serial_bytes"], 0);
                  EXPECT_TRUE(f.json["wire_utilisation"].is_null());
                  EXPECT_TRUE(f.json["latency_ms"]["max"].is_null());
                  for (const ChannelSite& site : kChannels) {
                    EXPECT_GT(f.ledger(site.name, "read"), 0u) << site.name;
                    EXPECT_EQ(f.ledger(site.name, "reported"), 0u) << site.name;
                    EXPECT_EQ(f.ledger(site.name, "pending"), 1u) << site.name;
                    EXPECT_EQ(f.ledger(site.name, "replaced"), f.ledger(site.name, "read") - 1)
                        << site.name;
                  }
                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunReportOutput, StatsListsTheReportBesideTheSummary) {
  const SimRun run = run_sim({"--duration", "2s", "--speed", "max", "--stats", "--serial", "none"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  for (const char* line :
       {"  ended:", "  readings:     raw_adc_1 = ", "  serial:", "  adc1 ledger:", "  adc2 ledger:",
        "  ledger:       balanced",
        "  reports:", "  latency:", "  bus 0x40:", "  bus 0x49:", "  bus total:"}) {
    EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
  }
  // The simulator's own workings only when asked for.
  for (const char* line : {"  heap:", "  passes per task:", "quiet rounds", "  context:"}) {
    EXPECT_EQ(run.err.find(line), std::string::npos) << line << "\n" << run.err;
  }
  const SimRun verbose =
      run_sim({"--duration", "2s", "--speed", "max", "--stats=verbose", "--serial", "none"});
  ASSERT_EQ(verbose.exit_status, 0) << verbose.err;
  for (const char* line : {"  heap:", "  passes per task:", "quiet rounds", "  context:"}) {
    EXPECT_NE(verbose.err.find(line), std::string::npos) << line << "\n" << verbose.err;
  }
  // The worst report is named by the time its last byte left the wire, within the run.
  std::smatch at;
  ASSERT_TRUE(std::regex_search(run.err, at, std::regex(R"(the report ending at (\d+)\.\d{9}s)")))
      << run.err;
  EXPECT_LT(std::stoi(at[1].str()), 2);
}

TEST(RunReportOutput, StatsJsonIsAnOutputLikeTheOthers) {
  TempDir dir;
  // The same file as the trace is refused before anything runs.
  const SimRun same = run_sim({"--duration", "1s", "--speed", "max", "--serial", "none", "--trace",
                               dir.path("out"), "--stats-json", dir.path("out")});
  EXPECT_EQ(same.exit_status, 2) << same.err;
  EXPECT_NE(same.err.find("--stats-json"), std::string::npos) << same.err;
  EXPECT_NE(same.err.find("--trace"), std::string::npos) << same.err;
  // A file that cannot be written whole is an output failure.
  const SimRun full = run_sim(
      {"--duration", "1s", "--speed", "max", "--serial", "none", "--stats-json", "/dev/full"});
  EXPECT_EQ(full.exit_status, 4) << full.err;
  EXPECT_NE(full.err.find("/dev/full"), std::string::npos) << full.err;
  // An empty path names no file.
  EXPECT_EQ(run_sim({"--stats-json", ""}).exit_status, 2);
}

} // namespace
} // namespace tavrel::testing
