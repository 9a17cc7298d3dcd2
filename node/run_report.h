// The figures of one run, observed from outside the firmware: time, the converters' conversion
// ledger as the bus and the serial line show it, the reports on the serial line and their latency,
// the bus's failures per address, the kernel's heap and how the run ended.
//
// Contract:
// - Built on a node after `Node::build` and before its run; it subscribes to the I2C controller's
//   transfers, the UART's queued and sent bytes (when the node has a UART) and the schematic's
//   converters' conversions (board/signal.h), and changes nothing the node does. It must outlive
//   the run (the subscriptions point at it); `finish` once the
//   run has ended closes the figures. Everything it keeps is bounded: counters, the state of the
//   report being parsed, the few reports still on their way out of the UART, the start times of
//   the last 256 bytes on the wire, and a fixed latency histogram (allocated at the first report).
// - Channels are the schematic's converters (node/schematic.h): adc1 = 0x49, ready line on pin
//   32; adc2 = 0x48, pin 31. Each conversion end of a converter is one conversion made. The
//   firmware reads a conversion with a successful read of at least two bytes while the converter's
//   register pointer is 0 (the pointer as the bus's successful writes left it; 0 at reset). Per
//   channel:
//     made          conversion ends.
//     read          conversions a read returned: the latest conversion made, not read before.
//                   Reading it again reads nothing new.
//     missed        conversions the next conversion superseded before any read.
//     unread_at_end 1 when the run ended with the latest conversion unread.
//     reported      read conversions whose reading went out in a report (each counted once,
//                   however many reports repeat its reading).
//     replaced      read conversions a newer read of the same channel superseded before any
//                   report carried them.
//     pending       1 when the run ended with the latest read conversion neither reported nor
//                   replaced.
//   so made = read + missed + unread_at_end and read = reported + replaced + pending
//   (`ledger_balanced`).
// - A report is the block "a\r\n" V1 "\r\n" "b\r\n" V2 "\r\n" as the UART queues it, V1 and V2
//   numbers as the firmware prints them (an optional '-', digits, an optional '.' and digits);
//   a line of more than 23 characters before its CR LF never belongs to a report.
//   Its reading of a channel is the latest conversion read on that channel when the first byte
//   of its value line is queued (the report task loads the reading just before printing it and
//   nothing else runs while it prints). A report counts once its last byte is queued; bytes that
//   do not form a report are ignored, and a broken block starts over at the next "a" line.
// - Latency of a report: from the later of the conversion ends behind its two readings (only
//   readings that came from a conversion count; a report with neither has no latency) to its last
//   byte's stop bit leaving the wire. Kept in a histogram of 1 µs bins up to 100 ms plus one
//   overflow bin: a percentile p is the upper edge of the bin holding the ⌈p·n/100⌉-th smallest
//   sample, capped at the maximum, so it is at most 1 µs above the exact value; when that sample
//   is over 100 ms it is the maximum. The maximum is exact.
// - Wire utilisation: the time bytes spent on the wire (start bit to stop bit) divided by the
//   elapsed time, both from the start of the first byte of the first report to leave the wire
//   whole until the run's end. Idle wire after the last byte counts as idle; a byte still on the
//   wire at the end is not counted (at most one byte time). Null without such a report.
// - Bus: every transfer the firmware started counts as a transaction of its address, including
//   one refused at once on a closed bus; nacks and timeouts count the transfers that failed so.
//   Every schematic address is listed, other addresses only once they saw a transfer.
// - `reports_left()` publishes each report when its last byte leaves the wire, with its first
//   byte's start and that last byte's end (board/signal.h).
// - Single-threaded, as the node.
#pragma once

#include "board/time.h"
#include "board/uart.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {
struct I2cTransfer;
} // namespace tavrel

namespace tavrel::devices {
struct ConversionEnd;
} // namespace tavrel::devices

namespace tavrel::node {

class Node;

class RunReport {
public:
  static constexpr Picoseconds kLatencyBin = kMicrosecond;
  static constexpr Picoseconds kLatencyRange = 100 * kMillisecond;

  struct Ledger {
    std::uint64_t made = 0;
    std::uint64_t read = 0;
    std::uint64_t missed = 0;
    std::uint64_t unread_at_end = 0;
    std::uint64_t reported = 0;
    std::uint64_t replaced = 0;
    std::uint64_t pending = 0;
    bool balanced() const {
      return made == read + missed + unread_at_end && read == reported + replaced + pending;
    }
  };

  struct BusCounts {
    std::uint64_t transactions = 0;
    std::uint64_t nacks = 0;
    std::uint64_t timeouts = 0;
  };

  struct ReportLeft {
    Picoseconds first_byte_start;
    Picoseconds last_byte_end;
  };

  explicit RunReport(Node& node);
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  // At the run's end: closes the ledger and takes the end, the times and the heap.
  void finish(double wall_seconds);
  bool ledger_balanced() const;

  // The ledger of channel "adc1" or "adc2"; nullptr for another name.
  const Ledger* ledger(std::string_view channel) const;
  const BusCounts& bus(std::uint8_t address) const { return bus_[address & 0x7F]; }
  BusCounts bus_total() const;
  std::uint64_t reports() const { return reports_; }
  std::uint64_t serial_bytes() const { return serial_bytes_; }
  std::optional<double> wire_utilisation() const;
  // Nearest-rank percentile (1..100) of the latencies, as the histogram gives it.
  std::optional<Picoseconds> latency_percentile(int percent) const;
  std::optional<Picoseconds> latency_max() const;
  // The latency histogram: bin i counts latencies in ((i-1) µs, i µs] up to kLatencyRange, the
  // last bin those over it; empty before the first report with a latency.
  std::span<const std::uint64_t> latency_bins() const {
    return latency_bins_ ? std::span<const std::uint64_t>(latency_bins_.get(), kBins + 1)
                         : std::span<const std::uint64_t>();
  }

  nlohmann::ordered_json to_json() const;
  // The figures of to_json that a scenario's verdict may name, as dotted paths
  // ("channels.adc1.missed", "bus.0x40.nacks"): every number of it from the schematic's channels
  // and addresses, but not wall_s or speed, which measure the host, nor latency_ms.max_at_s, nor
  // the addresses off the schematic that only some runs list. ledger_balanced is 1 or 0.
  static const std::vector<std::string>& figure_names();
  // The `--stats` lines for the ledger, the reports, the latency and the bus (the summary already
  // has the end, the times and the heap).
  void write_text(std::ostream& out) const;

  Signal<ReportLeft>& reports_left() { return reports_left_; }

private:
  // A conversion as the ledger follows it: its sequence number on its channel (0: none) and end.
  struct Conversion {
    std::uint64_t sequence = 0;
    Picoseconds at = 0;
  };

  struct Channel {
    std::string name;
    std::uint8_t address = 0;
    Ledger ledger;
    std::uint8_t pointer = 0; // the converter's register pointer as the bus left it
    Conversion latest;        // made
    bool latest_read = false;
    Conversion held; // the latest conversion read: the firmware's reading
    bool held_reported = false;
    Conversion in_report; // `held` when the report being parsed printed this channel

    void on_conversion(const devices::ConversionEnd& end);
  };

  // A report whose bytes are all queued and whose last byte has not left the wire yet.
  struct Outgoing {
    std::uint64_t first_byte = 0; // queue indices
    std::uint64_t last_byte = 0;
    std::optional<Picoseconds> basis; // the later conversion behind it
  };

  enum class Expect { a_line, value1, b_line, value2 };

  Channel* channel_at(std::uint8_t address);
  void on_transfer(const I2cTransfer& transfer);
  // Per byte, each inlined into its subscription; what a line or a report's end does is not.
  void on_queued(const Uart::QueuedByte& queued);
  void on_line_start();
  void on_line_end();
  void on_line(std::string_view line);
  void on_report_queued();
  void on_wire(const Uart::WireByte& wire);
  void on_report_left(Picoseconds left_wire);
  // `left_wire`: when the report's last stop bit ended, which names the worst report.
  void add_latency(Picoseconds latency, Picoseconds left_wire);
  Picoseconds end_time() const;

  Node& node_;
  std::vector<Channel> channels_; // the schematic's converters, in its order
  Channel* first_ = nullptr;      // adc1: the report's "a" value
  Channel* second_ = nullptr;     // adc2: the "b" value
  std::array<BusCounts, 128> bus_{};

  // Report parsing, on queued bytes.
  std::uint64_t queued_ = 0; // bytes queued so far; the next byte's index
  static constexpr std::size_t kLongestLine = 24;
  std::array<char, kLongestLine> line_{};
  std::size_t line_length_ = 0;
  bool line_too_long_ = false;
  bool at_line_start_ = true;
  std::uint64_t line_first_ = 0; // queue index of the current line's first byte
  Expect expect_ = Expect::a_line;
  std::uint64_t block_first_ = 0;
  std::uint64_t reports_ = 0;

  // Reports on their way out: at most the UART's ring over the shortest report, so a small ring.
  static constexpr std::size_t kMaxOutgoing = 16;
  std::array<Outgoing, kMaxOutgoing> outgoing_{};
  std::size_t outgoing_head_ = 0;
  std::size_t outgoing_count_ = 0;
  // The queue index of the oldest outgoing report's last byte; none: past any index.
  static constexpr std::uint64_t kNoReport = ~std::uint64_t{0};
  std::uint64_t next_report_end_ = kNoReport;

  // The wire, on bytes that left it.
  std::uint64_t serial_bytes_ = 0;
  static constexpr std::size_t kStartsKept = 256; // over the longest report a parse accepts
  std::array<Picoseconds, kStartsKept> starts_{};
  std::array<Picoseconds, kStartsKept> busy_before_{}; // wire time of all bytes before this one
  Picoseconds busy_ = 0;
  std::optional<Picoseconds> window_start_;
  Picoseconds busy_before_window_ = 0;

  // Latency histogram: bins 0..kBins-1 hold ((i-1) µs, i µs]; kBins is over 100 ms.
  static constexpr std::size_t kBins = kLatencyRange / kLatencyBin + 1;
  // kBins + 1 once the first latency comes. Zeroed by calloc, whose pages of this size come
  // zeroed from the system: a run pays for the bins it touches, not for clearing all of them.
  struct FreeBins {
    void operator()(std::uint64_t* bins) const { std::free(bins); }
  };
  std::unique_ptr<std::uint64_t[], FreeBins> latency_bins_;
  std::uint64_t latencies_ = 0;
  Picoseconds latency_max_ = 0;
  Picoseconds latency_max_at_ = 0; // the first report with the maximum latency left the wire

  Signal<ReportLeft> reports_left_;

  // Taken by `finish`.
  bool finished_ = false;
  std::string ended_;
  std::string ended_detail_;
  Picoseconds end_ = 0;
  double wall_seconds_ = 0;
  std::size_t heap_used_ = 0;
  std::size_t heap_size_ = 0;
};

// The value at a dotted path of a run report's JSON ("bus.0x44.timeouts", "ledger_balanced"):
// how scenarios, campaign tables and pages name a figure. nullptr when the report has no such
// key. Json is nlohmann::json or nlohmann::ordered_json.
template <class Json> const Json* figure_node(const Json& report, std::string_view path) {
  const Json* node = &report;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string key(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!node->is_object() || !node->contains(key)) {
      return nullptr;
    }
    node = &(*node)[key];
    if (dot == std::string_view::npos) {
      return node;
    }
    start = dot + 1;
  }
}

// The figure at `path` as a number, a truth as 1 or 0; nullopt when there is none or it is
// neither (null, text).
template <class Json> std::optional<double> figure_at(const Json& report, std::string_view path) {
  const Json* node = figure_node(report, path);
  if (node == nullptr) {
    return std::nullopt;
  }
  if (node->is_boolean()) {
    return node->template get<bool>() ? 1.0 : 0.0;
  }
  if (node->is_number()) {
    return node->template get<double>();
  }
  return std::nullopt;
}

} // namespace tavrel::node
