// The run report on a node with the schematic's converters and the serial port, driven by a script
// task that reads and prints at chosen moments, so each figure follows by hand from the
// converter's period, the reads' times and the UART's byte time.
#include "node/run_report.h"
#include "support/node_fixture.h"

#include "devices/converter.h"

#include <Energia.h>
#include <HardwareSerial.h>
#include <Wire.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

constexpr std::uint8_t kAdc1 = 0x49;
// Rate code 0: 8 conversions a second, one every 125 ms exactly.
constexpr Picoseconds kPeriod = 125 * kMillisecond;
// The block the script prints: 3 + 6 + 3 + 6 bytes, 10 bits each at 115200 baud = 1/640 s.
constexpr const char* kBlock = "a\r\n1.00\r\nb\r\n2.00\r\n";
constexpr Picoseconds kBlockWireTime = kSecond / 640;
constexpr Picoseconds kRunEnd = 1200 * kMillisecond;

void write_to(std::uint8_t address, std::initializer_list<std::uint8_t> bytes) {
  Wire.beginTransmission(address);
  for (const std::uint8_t byte : bytes) {
    Wire.write(byte);
  }
  Wire.endTransmission();
}

void read_two(std::uint8_t address) {
  Wire.requestFrom(static_cast<int>(address), 2);
  while (Wire.available() > 0) {
    Wire.read();
  }
}

// Converter 0x49 converts continuously at 8/s from the configuration write's end w (0.155 ms in),
// so conversion k ends at w + k·125 ms: about 125, 250, 375, ... 1125 ms. delay() counts kernel
// ticks of 1/1024 s, so delay(200) waits 195.3 ms; every action below lies at least 13 ms from a
// conversion end. Converter 0x48 is never configured.
void script() {
  Serial.begin(115200);
  Wire.begin();
  write_to(kAdc1, {0x01, 0xC4, 0x00}); // continuous, rate code 0
  write_to(kAdc1, {0x00});             // pointer on the result
  delay(200);
  read_two(kAdc1); // ~195 ms: reads #1
  read_two(kAdc1); // #1 again: nothing new
  delay(330);
  read_two(kAdc1);      // ~518 ms: #2, #3 missed; reads #4, which replaces #1
  Serial.print(kBlock); // reports #4
  Serial.print(kBlock); // #4 again: counted once
  delay(130);
  write_to(kAdc1, {0x01}); // ~645 ms: pointer on the configuration
  read_two(kAdc1);         // not a conversion: #5 stays unread
  write_to(kAdc1, {0x00});
  delay(250);
  read_two(kAdc1);      // ~889 ms: #5, #6 missed; reads #7, which replaces nothing (#4 went out)
  Serial.print(kBlock); // reports #7
  delay(200);
  read_two(kAdc1); // ~1084 ms: reads #8, never reported; #9 at ~1125 ms stays unread
}

struct LedgerCase {
  const char* name;
  std::vector<std::string> assignments;
  node::RunReport::Ledger adc1;
  std::uint64_t nacks;              // at 0x49
  std::array<int, 3> behind_report; // the conversion each report carries
};

void PrintTo(const LedgerCase& c, std::ostream* out) {
  *out << c.name;
}

struct Delivered {
  Picoseconds first_start;
  Picoseconds last_end;
};

class RunReportLedger : public ::testing::TestWithParam<LedgerCase> {};

TEST_P(RunReportLedger, FollowsEachConversionFromTheBusToTheSerialLine) {
  NodeFixture fixture(GetParam().assignments, NodeParts{true, true});
  node::RunReport report(fixture.node());
  std::vector<Delivered> delivered;
  const auto on_report = [&delivered](const node::RunReport::ReportLeft& left) {
    delivered.push_back({left.first_byte_start, left.last_byte_end});
  };
  report.reports_left().subscribe(on_report);
  fixture.add_script("script", script);
  ASSERT_EQ(fixture.run_until(kRunEnd), RunEnd::duration);
  report.finish(0.5);

  const node::RunReport::Ledger& adc1 = *report.ledger("adc1");
  const node::RunReport::Ledger& expected = GetParam().adc1;
  EXPECT_EQ(adc1.made, expected.made);
  EXPECT_EQ(adc1.read, expected.read);
  EXPECT_EQ(adc1.missed, expected.missed);
  EXPECT_EQ(adc1.unread_at_end, expected.unread_at_end);
  EXPECT_EQ(adc1.reported, expected.reported);
  EXPECT_EQ(adc1.replaced, expected.replaced);
  EXPECT_EQ(adc1.pending, expected.pending);
  EXPECT_TRUE(report.ledger_balanced());
  const node::RunReport::Ledger& adc2 = *report.ledger("adc2");
  EXPECT_EQ(adc2.made + adc2.read + adc2.reported, 0u);
  EXPECT_EQ(report.ledger("adc3"), nullptr);

  // Bus: 2 set-up writes, reads at ~195 (2) and ~518 ms, 3 transfers at ~645, reads at ~889 and
  // ~1084 ms.
  EXPECT_EQ(report.bus(kAdc1).transactions, 10u);
  EXPECT_EQ(report.bus(kAdc1).nacks, GetParam().nacks);
  EXPECT_EQ(report.bus(kAdc1).timeouts, 0u);
  EXPECT_EQ(report.bus_total().transactions, 10u);

  // Three blocks of 18 bytes, each sent in one stretch; the first two back to back.
  EXPECT_EQ(report.reports(), 3u);
  EXPECT_EQ(report.serial_bytes(), 54u);
  ASSERT_EQ(delivered.size(), 3u);
  for (const Delivered& each : delivered) {
    EXPECT_NEAR(each.last_end - each.first_start, kBlockWireTime, 1);
  }
  EXPECT_EQ(delivered[1].first_start, delivered[0].last_end);

  // Latency: from the conversion behind each report, which ended at w + k·125 ms.
  const Picoseconds w = fixture.bus_events(kAdc1).front().end;
  std::vector<Picoseconds> sorted;
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    sorted.push_back(delivered[i].last_end - (w + GetParam().behind_report[i] * kPeriod));
  }
  std::sort(sorted.begin(), sorted.end());
  const auto micro_ceiling = [](Picoseconds t) {
    return (t + kMicrosecond - 1) / kMicrosecond * kMicrosecond;
  };
  EXPECT_EQ(report.latency_max(), sorted[2]);
  // Nearest rank of 3 samples: p50 is the second, rounded up to its bin's edge; p99 the third.
  EXPECT_EQ(report.latency_percentile(50), micro_ceiling(sorted[1]));
  EXPECT_EQ(report.latency_percentile(99), sorted[2]);

  // The wire was busy for the three blocks since the first one's first start bit.
  const double expected_utilisation = 3.0 * static_cast<double>(kBlockWireTime) /
                                      static_cast<double>(kRunEnd - delivered[0].first_start);
  ASSERT_TRUE(report.wire_utilisation().has_value());
  EXPECT_NEAR(*report.wire_utilisation(), expected_utilisation, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunReportLedger,
    ::testing::Values(
        // read #1 #4 #7 #8; missed #2 #3 #5 #6; #9 unread. reported #4 #7; replaced #1; #8.
        LedgerCase{"NoFault", {}, {9, 4, 4, 1, 2, 1, 1}, 0, {4, 4, 7}},
        // The read at ~889 ms is NACKed: #7 is never read and the third report repeats #4.
        // read #1 #4 #8; missed #2 #3 #5 #6 #7; reported #4; replaced #1; #8 pending.
        LedgerCase{
            "NackedRead", {"adc1.fault=nack@880ms..900ms"}, {9, 3, 5, 1, 1, 1, 1}, 1, {4, 4, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

// What the serial line carries besides reports, and blocks that are not reports.
struct BlockCase {
  const char* name;
  std::string text;
  std::uint64_t reports;
};

void PrintTo(const BlockCase& c, std::ostream* out) {
  *out << c.name;
}

class RunReportBlocks : public ::testing::TestWithParam<BlockCase> {};

// The text to print, for the script task (a plain pointer: nothing owning across its blocking).
const std::string* g_block_text = nullptr;

TEST_P(RunReportBlocks, CountsOnlyWholeReportBlocks) {
  NodeFixture fixture({}, NodeParts{false, true});
  node::RunReport report(fixture.node());
  std::uint64_t delivered = 0;
  const auto on_report = [&delivered](const node::RunReport::ReportLeft&) { ++delivered; };
  report.reports_left().subscribe(on_report);
  g_block_text = &GetParam().text;
  fixture.add_script("script", [] {
    Serial.begin(115200);
    Serial.print(g_block_text->c_str());
  });
  // 200 ms carry 2304 bytes at 115200 baud: every case's text leaves the wire.
  ASSERT_EQ(fixture.run_until(200 * kMillisecond), RunEnd::duration);
  report.finish(0);
  EXPECT_EQ(report.reports(), GetParam().reports);
  EXPECT_EQ(delivered, GetParam().reports);
  EXPECT_EQ(report.serial_bytes(), GetParam().text.size());
  // No converter was read, so no report has a latency.
  EXPECT_FALSE(report.latency_max().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunReportBlocks,
    ::testing::Values(
        BlockCase{"One", "a\r\n1.00\r\nb\r\n-2.00\r\n", 1},
        BlockCase{"BackToBack", "a\r\n1.00\r\nb\r\n2.00\r\na\r\n3.00\r\nb\r\n4.00\r\n", 2},
        BlockCase{"OtherLinesAround", "return to life\r\na\r\n1\r\nb\r\n2.5\r\nbye\r\n", 1},
        BlockCase{"RestartsAtTheNextA", "a\r\n1.00\r\na\r\n1.00\r\nb\r\n2.00\r\n", 1},
        BlockCase{"NotANumber", "a\r\nnan\r\nb\r\n2.00\r\n", 0},
        BlockCase{"LoneSign", "a\r\n-\r\nb\r\n2.00\r\n", 0},
        BlockCase{"BareLineFeeds", "a\n1.00\nb\n2.00\n", 0},
        BlockCase{"LastLineUnfinished", "a\r\n1.00\r\nb\r\n2.00\r", 0},
        BlockCase{"ValueTooLong", "a\r\n" + std::string(30, '1') + "\r\nb\r\n2\r\n", 0},
        BlockCase{"LongestValue", "a\r\n" + std::string(23, '1') + "\r\nb\r\n2\r\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunReport, JsonHasEveryFigureAndNullsWhereThereIsNone) {
  // No serial port and no script: nothing is reported, nothing is read.
  NodeFixture fixture({}, NodeParts{true, false});
  node::RunReport report(fixture.node());
  ASSERT_EQ(fixture.run_until(100 * kMillisecond), RunEnd::duration);
  report.finish(0);
  const nlohmann::ordered_json json = report.to_json();
  EXPECT_EQ(json["ended"], describe(RunEnd::duration));
  EXPECT_EQ(json["virtual_s"], 0.1);
  EXPECT_TRUE(json["speed"].is_null());
  EXPECT_EQ(json["reports"], 0);
  EXPECT_TRUE(json["wire_utilisation"].is_null());
  for (const char* key : {"p50", "p99", "max"}) {
    EXPECT_TRUE(json["latency_ms"][key].is_null()) << key;
  }
  for (const char* channel : {"adc1", "adc2"}) {
    for (const char* key :
         {"made", "read", "missed", "unread_at_end", "reported", "replaced", "pending"}) {
      EXPECT_EQ(json["channels"][channel][key], 0) << channel << ' ' << key;
    }
  }
  std::vector<std::string> bus_keys;
  for (const auto& [key, value] : json["bus"].items()) {
    bus_keys.push_back(key);
  }
  EXPECT_EQ(bus_keys, (std::vector<std::string>{"total", "0x40", "0x44", "0x48", "0x49"}));
  EXPECT_EQ(json["heap"]["size"], fixture.kernel().heap_size());
}

// Every dotted path to a leaf of `json` that is not a string.
void figure_paths(const nlohmann::ordered_json& json, const std::string& path,
                  std::vector<std::string>* out) {
  if (json.is_object()) {
    for (const auto& [key, value] : json.items()) {
      figure_paths(value, path.empty() ? key : path + '.' + key, out);
    }
  } else if (!json.is_string()) {
    out->push_back(path);
  }
}

TEST(RunReport, FigureNamesAreTheJsonsFiguresButTheHostsOwn) {
  NodeFixture fixture({}, NodeParts{true, false});
  node::RunReport report(fixture.node());
  ASSERT_EQ(fixture.run_until(100 * kMillisecond), RunEnd::duration);
  report.finish(0.5);
  std::vector<std::string> paths;
  figure_paths(report.to_json(), "", &paths);
  std::erase_if(paths, [](const std::string& path) {
    return path == "wall_s" || path == "speed" || path == "latency_ms.max_at_s";
  });
  std::vector<std::string> names = node::RunReport::figure_names();
  std::sort(paths.begin(), paths.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, paths);
}

TEST(RunReport, ObservingChangesNothingTheNodeDoes) {
  const auto trace_of = [](bool observed) {
    NodeFixture fixture({"adc1.fault=nack@880ms..900ms"}, NodeParts{true, true});
    std::optional<node::RunReport> report;
    if (observed) {
      report.emplace(fixture.node());
    }
    fixture.add_script("script", script);
    fixture.run_until(kRunEnd);
    return fixture.trace().lines();
  };
  EXPECT_EQ(trace_of(true), trace_of(false));
}

// How scenarios, campaign tables and pages name a figure: a dotted path into the report's JSON.
TEST(RunReportFigureAt, FollowsDottedPathsAndTakesNumbersAndTruthsOnly) {
  const auto report = nlohmann::ordered_json::parse(
      R"({"bus": {"0x44": {"timeouts": 3}}, "ledger_balanced": false, "ended": "duration reached",
          "latency_ms": {"p99": 2.5, "max": null}, "reports": 0})");
  struct Case {
    const char* path;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"bus.0x44.timeouts", 3.0}, {"ledger_balanced", 0.0},
      {"latency_ms.p99", 2.5},    {"reports", 0.0},
      {"latency_ms.max", {}},     {"ended", {}},
      {"bus.0x44", {}},           {"bus.0x44.timeouts.x", {}},
      {"bus.0x48.timeouts", {}},  {"", {}},
      {"bus..timeouts", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node::figure_at(report, c.path), c.expected) << c.path;
  }
  ASSERT_NE(node::figure_node(report, "latency_ms.max"), nullptr);
  EXPECT_TRUE(node::figure_node(report, "latency_ms.max")->is_null());
  EXPECT_EQ(node::figure_node(report, "bus.0x40"), nullptr);
}

} // namespace
} // namespace tavrel::testing
