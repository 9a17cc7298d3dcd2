/*
 * Follows each converter result from the end of its conversion through the I2C read and the
 * printed report to the moment the report's last byte leaves the wire. The constructor subscribes
 * to the node's signals, so a report must be created before the run starts. Transfers and
 * conversions move the per-channel ledgers, queued bytes are parsed into report blocks, and wire
 * bytes are matched to those blocks by their running index, which yields latency and wire use.
 * `finish` closes the ledgers and copies the final state once the run is over; `to_json` and
 * `write_text` then present the figures.
 */
#include "node/run_report.h"

#include "board/check.h"
#include "board/i2c_controller.h"
#include "board/uart.h"
#include "devices/converter.h"
#include "node/node.h"
#include "node/schematic.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <ostream>

namespace tavrel::node {

namespace {

// A number as the firmware prints a reading: an optional '-', digits, an optional '.' and digits.
bool is_reading(std::string_view text) {
  if (!text.empty() && text.front() == '-') {
    text.remove_prefix(1);
  }
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  const auto digits = [](std::string_view run) {
    return std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Digits are required on both sides of a point: "-12.5" and "7" pass, while "5.", ".5" and "-"
  // do not.
  return !whole.empty() && digits(whole) && digits(fraction) &&
         (point == std::string_view::npos || !fraction.empty());
}

std::string hex_address(std::uint8_t address) {
  // The text takes at most four characters and the terminator, as in "0x48".
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", address);
  return text;
}

bool on_schematic(std::uint8_t address) {
  return std::any_of(kSchematic.begin(), kSchematic.end(),
                     [address](const PartSite& site) { return site.address == address; });
}

double milliseconds(Picoseconds t) {
  return static_cast<double>(t) / static_cast<double>(kMillisecond);
}

nlohmann::ordered_json or_null(const std::optional<Picoseconds>& t) {
  return t ? nlohmann::ordered_json(milliseconds(*t)) : nlohmann::ordered_json(nullptr);
}

} // namespace

RunReport::RunReport(Node& node) : node_(node) {
  for (const PartSite& site : kSchematic) {
    if (site.type == &devices::kConverterPart) {
      Channel channel;
      channel.name = site.name;
      channel.address = site.address;
      channels_.push_back(channel);
    }
  }
  // The pointers are taken in a second pass because a push_back in the first could have moved the
  // channels.
  for (Channel& channel : channels_) {
    if (channel.name == "adc1") {
      first_ = &channel;
    } else if (channel.name == "adc2") {
      second_ = &channel;
    }
  }
  TAVREL_CHECK(first_ != nullptr && second_ != nullptr,
               "the schematic has the two converters the report prints");

  // channels_ is complete: the subscriptions may point into it.
  for (Channel& channel : channels_) {
    // Without a converter the channel stays in the report with a ledger of zeros.
    if (devices::Converter* converter = node.devices().converter(channel.name)) {
      converter->conversions().subscribe<&Channel::on_conversion>(channel);
    }
  }
  node.i2c().transfers().subscribe<&RunReport::on_transfer>(*this);
  if (Uart* uart = node.uart()) {
    uart->queued().subscribe<&RunReport::on_queued>(*this);
    uart->sent().subscribe<&RunReport::on_wire>(*this);
  }
}

RunReport::Channel* RunReport::channel_at(std::uint8_t address) {
  for (Channel& channel : channels_) {
    if (channel.address == address) {
      return &channel;
    }
  }
  return nullptr;
}

void RunReport::Channel::on_conversion(const devices::ConversionEnd& end) {
  // Sequence numbers start at 1, so 0 means no conversion yet. A result still unread when the next
  // one ends is lost: with three conversions and a read only after the second, made 3 = read 1 +
  // missed 1 + unread at end 1.
  if (latest.sequence != 0 && !latest_read) {
    ++ledger.missed;
  }
  ++ledger.made;
  latest = Conversion{ledger.made, end.at};
  latest_read = false;
}

void RunReport::on_transfer(const I2cTransfer& transfer) {
  // The mask keeps the index within the 7-bit address range. The bus counts take in every
  // transfer, failed or not; the ledger below takes only successful ones on a converter's address.
  BusCounts& counts = bus_[transfer.address & 0x7F];
  ++counts.transactions;
  if (transfer.error == I2cTransfer::Error::nack) {
    ++counts.nacks;
  } else if (transfer.error == I2cTransfer::Error::timeout) {
    ++counts.timeouts;
  }
  Channel* channel = channel_at(transfer.address);
  if (channel == nullptr || !transfer.ok) {
    return;
  }
  if (transfer.op == I2cTransfer::Op::write) {
    // A pointer the converter refuses is NACKed, so an acknowledged first byte is the pointer.
    if (!transfer.bytes.empty()) {
      // The pointer is remembered because a later read does not carry it: it says which register
      // the bytes of that read come from.
      channel->pointer = transfer.bytes[0];
    }
    return;
  }
  // A read moves the ledger only if it takes at least two bytes from register 0 while a conversion
  // is waiting. Reading the same conversion again changes nothing, so `read` can never pass
  // `made`.
  if (channel->pointer != 0 || transfer.bytes.size() < 2 || channel->latest.sequence == 0 ||
      channel->latest_read) {
    return;
  }
  Ledger& ledger = channel->ledger;
  ++ledger.read;
  channel->latest_read = true;
  // The firmware holds one reading a channel. If the previous one was never in a report, this read
  // overwrites it for good, and it counts as replaced.
  if (channel->held.sequence != 0 && !channel->held_reported) {
    ++ledger.replaced;
  }
  channel->held = channel->latest;
  channel->held_reported = false;
}

void RunReport::on_queued(const Uart::QueuedByte& queued) {
  // The index counts every queued byte, line ends included, since `on_wire` counts the same way.
  const std::uint64_t index = queued_++;
  if (at_line_start_) {
    at_line_start_ = false;
    line_first_ = index;
    on_line_start();
  }
  if (queued.byte == '\n') {
    on_line_end();
    return;
  }
  // Bytes beyond the buffer are dropped and the line is marked, so that its truncated start cannot
  // pass for a valid line.
  if (line_length_ < line_.size()) {
    line_[line_length_++] = static_cast<char>(queued.byte);
  } else {
    line_too_long_ = true;
  }
}

void RunReport::on_line_end() {
  const std::string_view line(line_.data(), line_length_);
  // Only a line ended by "\r\n" is parsed, without its '\r'. One that is too long or ends
  // otherwise breaks the block, and the parser waits for the next "a".
  if (!line_too_long_ && !line.empty() && line.back() == '\r') {
    on_line(line.substr(0, line.size() - 1));
  } else {
    expect_ = Expect::a_line;
  }
  line_length_ = 0;
  line_too_long_ = false;
  at_line_start_ = true;
}

void RunReport::on_line_start() {
  // The report task loads a reading just before it prints that reading's line.
  if (expect_ == Expect::value1) {
    // Copied at the line's first byte, because another read may change `held` before the block is
    // complete.
    first_->in_report = first_->held;
  } else if (expect_ == Expect::value2) {
    second_->in_report = second_->held;
  }
}

void RunReport::on_line(std::string_view line) {
  if (line == "a") {
    // A block starts here, whatever the previous one left unfinished.
    block_first_ = line_first_;
    expect_ = Expect::value1;
    return;
  }
  // The wait for "a" is set first and each expected line moves it on, so an unexpected line
  // abandons the block without a branch of its own. The lines "a", "12", "b", "-3" make one
  // report; "a", "12", "x" make none.
  const Expect was = expect_;
  expect_ = Expect::a_line;
  if (was == Expect::value1 && is_reading(line)) {
    expect_ = Expect::b_line;
  } else if (was == Expect::b_line && line == "b") {
    expect_ = Expect::value2;
  } else if (was == Expect::value2 && is_reading(line)) {
    on_report_queued();
  }
}

void RunReport::on_report_queued() {
  ++reports_;
  std::optional<Picoseconds> basis;
  for (Channel* channel : {first_, second_}) {
    const Conversion shown = channel->in_report;
    if (shown.sequence == 0) {
      continue;
    }
    // Latency counts from the newer of the two conversions: with ends at 10 ms and 12 ms the basis
    // is 12 ms. It stays empty when neither channel had a reading.
    basis = std::max(basis.value_or(shown.at), shown.at);
    // A reading a newer read has replaced meanwhile was counted as replaced already.
    if (shown.sequence == channel->held.sequence && !channel->held_reported) {
      ++channel->ledger.reported;
      channel->held_reported = true;
    }
  }
  TAVREL_CHECK(outgoing_count_ < kMaxOutgoing,
               "the reports still queued fit the UART's ring, which holds few of them");
  // `queued_` was already advanced for the current byte, so `queued_ - 1` is the index of the '\n'
  // that closes the report.
  outgoing_[(outgoing_head_ + outgoing_count_) % kMaxOutgoing] =
      Outgoing{block_first_, queued_ - 1, basis};
  // Only a report that finds the queue empty sets the index to watch for; one behind others gets
  // its turn in `on_report_left`.
  if (outgoing_count_++ == 0) {
    next_report_end_ = queued_ - 1;
  }
}

void RunReport::on_wire(const Uart::WireByte& wire) {
  // Bytes leave in the order they were queued, so the n-th byte on the wire is the n-th queued.
  const std::uint64_t index = serial_bytes_++;
  // Both rings are indexed by byte number and overwritten in turn. The busy time is stored before
  // this byte's own is added, so that a window starting at this byte includes it.
  starts_[index % kStartsKept] = wire.started;
  busy_before_[index % kStartsKept] = busy_;
  busy_ += wire.left_wire - wire.started;
  if (index == next_report_end_) {
    on_report_left(wire.left_wire);
  }
}

void RunReport::on_report_left(Picoseconds left_wire) {
  // Copied out before the head moves on, since its slot may then be reused.
  const Outgoing report = outgoing_[outgoing_head_];
  outgoing_head_ = (outgoing_head_ + 1) % kMaxOutgoing;
  --outgoing_count_;
  // With nothing left in the queue the sentinel keeps later bytes from matching a report's end.
  next_report_end_ = outgoing_count_ == 0 ? kNoReport : outgoing_[outgoing_head_].last_byte;
  // A report is far shorter than the bytes kept, so its first byte's start is still there.
  const Picoseconds first_start = starts_[report.first_byte % kStartsKept];
  // The utilisation window opens at the first byte of the first report. Busy time gathered before
  // it, such as start-up text, is remembered so that it can be subtracted.
  if (!window_start_) {
    window_start_ = first_start;
    busy_before_window_ = busy_before_[report.first_byte % kStartsKept];
  }
  if (report.basis) {
    add_latency(left_wire - *report.basis, left_wire);
  }
  reports_left_.publish(ReportLeft{first_start, left_wire});
}

void RunReport::add_latency(Picoseconds latency, Picoseconds left_wire) {
  if (!latency_bins_) {
    // Allocated at the first latency and zeroed by calloc, as the counters need. The extra bin at
    // the end collects latencies beyond the histogram's range.
    latency_bins_.reset(static_cast<std::uint64_t*>(std::calloc(kBins + 1, sizeof(std::uint64_t))));
    TAVREL_CHECK(latency_bins_ != nullptr, "memory for the latency histogram");
  }
  // Rounds up to a bin's upper edge: with 1 us bins, 2.3 us goes into bin 3 and exactly 2 us into
  // bin 2.
  const auto bin = static_cast<std::size_t>((latency + kLatencyBin - 1) / kLatencyBin);
  ++latency_bins_[std::min(bin, kBins)];
  ++latencies_;
  // The first latency always sets the maximum, even if it is zero. Later ones must exceed it, so
  // among equals the earliest time is kept.
  if (latencies_ == 1 || latency > latency_max_) {
    latency_max_ = latency;
    latency_max_at_ = left_wire;
  }
}

void RunReport::finish(double wall_seconds) {
  // Only the first call counts; a later one changes neither the ledgers nor the wall time.
  if (finished_) {
    return;
  }
  finished_ = true;
  for (Channel& channel : channels_) {
    // At most one conversion can be unread and one reading unreported, since older ones were
    // counted as missed or replaced when they were superseded. Adding them here closes both sums
    // of the ledger.
    channel.ledger.unread_at_end = channel.latest.sequence != 0 && !channel.latest_read ? 1 : 0;
    channel.ledger.pending = channel.held.sequence != 0 && !channel.held_reported ? 1 : 0;
  }
  Board& board = node_.board();
  ended_ = describe(board.end_reason());
  ended_detail_ = board.end_detail();
  end_ = board.now();
  wall_seconds_ = wall_seconds;
  // The text and JSON output use these copies, so the heap figures are known only after this call.
  heap_used_ = node_.kernel().heap_used();
  heap_size_ = node_.kernel().heap_size();
}

Picoseconds RunReport::end_time() const {
  // Before `finish` the figures that depend on time run up to the board's current time.
  return finished_ ? end_ : node_.board().now();
}

bool RunReport::ledger_balanced() const {
  return std::all_of(channels_.begin(), channels_.end(),
                     [](const Channel& channel) { return channel.ledger.balanced(); });
}

const RunReport::Ledger* RunReport::ledger(std::string_view channel) const {
  for (const Channel& each : channels_) {
    if (each.name == channel) {
      return &each.ledger;
    }
  }
  return nullptr;
}

RunReport::BusCounts RunReport::bus_total() const {
  BusCounts total;
  for (const BusCounts& counts : bus_) {
    total.transactions += counts.transactions;
    total.nacks += counts.nacks;
    total.timeouts += counts.timeouts;
  }
  return total;
}

std::optional<double> RunReport::wire_utilisation() const {
  const Picoseconds end = end_time();
  // Without a report, or with a window of no length, there is nothing to divide by.
  if (!window_start_ || end <= *window_start_) {
    return std::nullopt;
  }
  // For example, 3.2 s busy in all, 0.2 s of it before the window, over a window from 1 s to 5 s
  // gives 3.0 / 4 = 0.75.
  return static_cast<double>(busy_ - busy_before_window_) /
         static_cast<double>(end - *window_start_);
}

std::optional<Picoseconds> RunReport::latency_percentile(int percent) const {
  if (latencies_ == 0) {
    return std::nullopt;
  }
  const auto wanted = static_cast<std::uint64_t>(std::clamp(percent, 1, 100));
  // The rank is rounded up: for 250 latencies the 99th percentile is the 248th smallest, (250 x 99
  // + 99) / 100 in whole numbers.
  const std::uint64_t rank = std::max<std::uint64_t>(1, (latencies_ * wanted + 99) / 100);
  std::uint64_t seen = 0;
  for (std::size_t bin = 0; bin < kBins; ++bin) {
    seen += latency_bins_[bin];
    if (seen >= rank) {
      // The answer is the bin's upper edge, capped at the true maximum: a largest latency of 2.3
      // us in bin 3 gives 2.3 and not 3 us.
      return std::min(static_cast<Picoseconds>(bin) * kLatencyBin, latency_max_);
    }
  }
  // The rank falls in the overflow bin, which has no upper edge, so the maximum stands in for it.
  return latency_max_;
}

std::optional<Picoseconds> RunReport::latency_max() const {
  return latencies_ == 0 ? std::nullopt : std::optional<Picoseconds>(latency_max_);
}

nlohmann::ordered_json RunReport::to_json() const {
  using Json = nlohmann::ordered_json;
  const double virtual_seconds = to_seconds(end_time());
  Json out;
  out["ended"] = ended_;
  out["ended_detail"] = ended_detail_;
  out["virtual_s"] = virtual_seconds;
  out["wall_s"] = wall_seconds_;
  // Null when no wall time was given, as the ratio would divide by zero.
  out["speed"] = wall_seconds_ > 0 ? Json(virtual_seconds / wall_seconds_) : Json(nullptr);
  Json channels = Json::object();
  for (const Channel& channel : channels_) {
    const Ledger& l = channel.ledger;
    channels[channel.name] = Json{{"made", l.made},         {"read", l.read},
                                  {"missed", l.missed},     {"unread_at_end", l.unread_at_end},
                                  {"reported", l.reported}, {"replaced", l.replaced},
                                  {"pending", l.pending}};
  }
  out["channels"] = channels;
  out["ledger_balanced"] = ledger_balanced();
  out["reports"] = reports_;
  out["serial_bytes"] = serial_bytes_;
  const auto utilisation = wire_utilisation();
  out["wire_utilisation"] = utilisation ? Json(*utilisation) : Json(nullptr);
  out["latency_ms"] =
      Json{{"p50", or_null(latency_percentile(50))},
           {"p99", or_null(latency_percentile(99))},
           {"max", or_null(latency_max())},
           {"max_at_s", latencies_ == 0 ? Json(nullptr) : Json(to_seconds(latency_max_at_))}};
  const auto counts = [](const BusCounts& c) {
    return Json{{"transactions", c.transactions}, {"nacks", c.nacks}, {"timeouts", c.timeouts}};
  };
  Json bus;
  bus["total"] = counts(bus_total());
  for (std::size_t address = 0; address < bus_.size(); ++address) {
    const auto a = static_cast<std::uint8_t>(address);
    // A part on the schematic is listed even if it was never addressed; another address appears
    // only if a transfer went to it.
    if (on_schematic(a) || bus_[address].transactions > 0) {
      bus[hex_address(a)] = counts(bus_[address]);
    }
  }
  out["bus"] = bus;
  out["heap"] = Json{{"used", heap_used_}, {"size", heap_size_}};
  return out;
}

// Each name is a dotted path into the object `to_json` builds, so a key renamed there must be
// renamed here too.
const std::vector<std::string>& RunReport::figure_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all{
        "virtual_s",      "reports",        "serial_bytes", "wire_utilisation", "latency_ms.p50",
        "latency_ms.p99", "latency_ms.max", "heap.used",    "heap.size",        "ledger_balanced"};
    for (const PartSite& site : kSchematic) {
      if (site.type == &devices::kConverterPart) {
        for (const char* figure :
             {"made", "read", "missed", "unread_at_end", "reported", "replaced", "pending"}) {
          all.push_back(std::string("channels.") + site.name + '.' + figure);
        }
      }
    }
    // Only the total and the schematic's addresses are named, because these are present whatever
    // the run did; other addresses depend on its traffic.
    std::vector<std::string> addresses{"total"};
    // In to_json's order: by address.
    for (unsigned address = 0; address <= 0x7F; ++address) {
      if (on_schematic(static_cast<std::uint8_t>(address))) {
        addresses.push_back(hex_address(static_cast<std::uint8_t>(address)));
      }
    }
    for (const std::string& address : addresses) {
      for (const char* figure : {"transactions", "nacks", "timeouts"}) {
        all.push_back("bus." + address + '.' + figure);
      }
    }
    return all;
  }();
  return names;
}

void RunReport::write_text(std::ostream& out) const {
  const auto label = [&out](const std::string& text) {
    // The width applies to the label alone. Right alignment is put back at once, so the text after
    // it is not affected.
    out << "  " << std::left << std::setw(14) << (text + ":") << std::right;
  };
  for (const Channel& channel : channels_) {
    const Ledger& l = channel.ledger;
    label(channel.name + " ledger");
    out << "made " << l.made << " = read " << l.read << " + missed " << l.missed
        << " + unread at end " << l.unread_at_end << "; read " << l.read << " = reported "
        << l.reported << " + replaced " << l.replaced << " + pending " << l.pending << '\n';
  }
  label("ledger");
  out << (ledger_balanced() ? "balanced" : "NOT balanced") << '\n';
  label("reports");
  out << reports_ << " written, " << serial_bytes_ << " bytes left the wire, wire busy ";
  if (const auto utilisation = wire_utilisation()) {
    out << std::fixed << std::setprecision(1) << 100 * *utilisation
        << "% of the time since the first report\n";
  } else {
    out << "n/a (no report left the wire)\n";
  }
  label("latency");
  if (latencies_ == 0) {
    out << "n/a (no report of a conversion left the wire)\n";
  } else {
    // The percentiles can be dereferenced here because they are empty only when there are no
    // latencies, which the branch above handles.
    out << std::fixed << std::setprecision(3) << "p50 " << milliseconds(*latency_percentile(50))
        << " ms, p99 " << milliseconds(*latency_percentile(99)) << " ms, max "
        << milliseconds(latency_max_) << " ms, the report ending at "
        << format_duration(latency_max_at_) << " (1 us bins, ready edge to last byte)\n";
  }
  const auto counts = [&out](const BusCounts& c) {
    out << c.transactions << " transactions, " << c.nacks << " NACKs, " << c.timeouts
        << " time-outs\n";
  };
  for (std::size_t address = 0; address < bus_.size(); ++address) {
    const auto a = static_cast<std::uint8_t>(address);
    if (on_schematic(a) || bus_[address].transactions > 0) {
      label("bus " + hex_address(a));
      counts(bus_[address]);
    }
  }
  label("bus total");
  counts(bus_total());
  // Undoes std::fixed, so that the caller's later numbers on this stream print in the default
  // notation.
  out.unsetf(std::ios::floatfield);
}

} // namespace tavrel::node
