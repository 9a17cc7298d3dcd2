#include "observe/run_recorder.h"

#include "board/check.h"
#include "board/host_text.h"

#include <algorithm>

namespace tavrel::sim {

Picoseconds RunRecorder::sample_period(std::optional<Picoseconds> duration) {
  if (!duration) {
    return 10 * kMillisecond;
  }
  // Four samples a span of the series at most, and never coarser than 100 ms: the sampled
  // variables change about once a second.
  const Picoseconds wanted = *duration / static_cast<Picoseconds>(4 * kBuckets);
  return std::clamp<Picoseconds>(wanted, kMillisecond, 100 * kMillisecond);
}

std::unique_ptr<RunRecorder> RunRecorder::attach(node::Node& node, node::RunReport& report,
                                                 Keep keep, std::string* error) {
  auto table = HostTable::resolve(error);
  if (!table) {
    return nullptr;
  }
  std::unique_ptr<RunRecorder> recorder(new RunRecorder(node, report, keep, *table));
  RunRecorder* self = recorder.get();
  node.i2c().transfers().subscribe<&RunRecorder::on_transfer>(*self);
  if (keep.lines) {
    if (Uart* uart = node.uart()) {
      uart->sent().subscribe<&RunRecorder::on_wire>(*self);
    }
    report.reports_left().subscribe<&RunRecorder::on_report_left>(*self);
  }
  node.board().timeline().at(0, [self] { self->sample(); });
  return recorder;
}

RunRecorder::RunRecorder(node::Node& node, const node::RunReport& report, Keep keep,
                         HostTable table)
    : node_(node), report_(report), keep_(keep), table_(table),
      period_(sample_period(keep.duration)), faults_(node) {
  // About kBuckets spans over the run's duration from the start.
  const Picoseconds span = keep_.duration
                               ? std::max<Picoseconds>(*keep_.duration / kBuckets + 1, kMicrosecond)
                               : 10 * kMillisecond;
  converters_ = {MinMaxSeries(kBuckets, span), MinMaxSeries(kBuckets, span)};
  for (std::size_t i = 0; i < RunRecord::kSampled; ++i) {
    sampled_elements_[i] = *parse_host_element(kChartedVariables[i], nullptr);
    sampled_[i] = MinMaxSeries(kBuckets, span);
  }
  // Whole-second figures: never more than one sample a second to keep.
  const Picoseconds second_span = std::max(span, kSecond);
  reports_per_second_ = MinMaxSeries(kBuckets, second_span);
  wire_utilisation_ = MinMaxSeries(kBuckets, second_span);
}

void RunRecorder::sample() {
  Board& board = node_.board();
  board.timeline().declare_inert();
  const Picoseconds now = board.now();
  ++samples_;
  for (std::size_t i = 0; i < RunRecord::kSampled; ++i) {
    const HostType type = kHostVariables[sampled_elements_[i].variable].type;
    sampled_[i].add(now, host_value_as_number(type, table_.read(sampled_elements_[i])));
  }
  // Only while something else is still to happen: a node with nothing left ends its run idle, as
  // it would without the recorder, rather than being kept alive by the samples.
  if (!finished_ && board.timeline().next_time()) {
    board.timeline().after(period_, [this] { sample(); });
  }
}

void RunRecorder::on_transfer(const I2cTransfer& transfer) {
  if (const auto reading = readings_.on_transfer(transfer)) {
    converters_[reading->channel].add(transfer.end, reading->code);
  }
}

void RunRecorder::close_seconds(PerSecond& counter, MinMaxSeries& series, std::int64_t until_second,
                                double scale) {
  while (counter.second < until_second) {
    series.add(counter.second * kSecond, counter.amount * scale);
    counter.amount = 0;
    ++counter.second;
  }
}

void RunRecorder::add_per_second(PerSecond& counter, MinMaxSeries& series, Picoseconds at,
                                 double amount, double scale) {
  close_seconds(counter, series, at / kSecond, scale);
  counter.amount += amount;
}

void RunRecorder::on_report_left(const node::RunReport::ReportLeft& report) {
  add_per_second(reports_, reports_per_second_, report.last_byte_end, 1.0, 1.0);
}

void RunRecorder::on_wire(const Uart::WireByte& wire) {
  const std::uint8_t byte = wire.byte;
  const Picoseconds started = wire.started;
  const Picoseconds left_wire = wire.left_wire;
  // Wire time, split at whole seconds: in percent of each second.
  for (Picoseconds from = started; from < left_wire;) {
    const Picoseconds second_end = (from / kSecond + 1) * kSecond;
    const Picoseconds to = std::min(left_wire, second_end);
    add_per_second(wire_, wire_utilisation_, from, to_seconds(to - from), 100.0);
    from = to;
  }
  if (!partial_first_) {
    partial_first_ = started;
  }
  if (splitter_.put(byte)) {
    on_line_end(left_wire);
  }
}

void RunRecorder::note_instant(Picoseconds at) {
  // Kept in time order, each instant once. Every opened instant lies at or before the last line's
  // end, which no instant asked for from now on precedes, so the new one goes among the unopened.
  auto position = std::lower_bound(instants_.begin(), instants_.end(), at,
                                   [](const LinesAround& i, Picoseconds t) { return i.at < t; });
  if (position != instants_.end() && position->at == at) {
    return;
  }
  position = std::max(position, instants_.begin() + static_cast<std::ptrdiff_t>(next_unopened_));
  LinesAround instant;
  instant.at = at;
  instants_.insert(position, std::move(instant));
}

std::vector<SerialLine> RunRecorder::recent(std::size_t count) const {
  count = std::min(count, ring_count_);
  std::vector<SerialLine> lines;
  for (std::size_t k = count; k > 0; --k) {
    lines.push_back(ring_[(ring_next_ + kEdgeLines - k) % kEdgeLines]);
  }
  return lines;
}

void RunRecorder::on_line_end(Picoseconds end) {
  // The hot path of a long run (a few hundred lines a second): no allocation once the ring's
  // strings have grown, and instants looked at only around their time.
  ++lines_;
  while (next_unopened_ < instants_.size() && instants_[next_unopened_].at <= end) {
    instants_[next_unopened_].before = recent(kContextLines);
    collecting_.push_back(next_unopened_);
    ++next_unopened_;
  }
  SerialLine& line = ring_[ring_next_];
  line.first = *partial_first_;
  line.end = end;
  line.text.assign(splitter_.line());
  ring_next_ = (ring_next_ + 1) % kEdgeLines;
  ring_count_ = std::min(ring_count_ + 1, kEdgeLines);
  partial_first_.reset();
  if (first_lines_.size() < kEdgeLines) {
    first_lines_.push_back(line);
  }
  if (!collecting_.empty()) {
    for (std::size_t index : collecting_) {
      instants_[index].after.push_back(line);
    }
    std::erase_if(collecting_, [this](std::size_t index) {
      return instants_[index].after.size() >= kContextLines;
    });
  }
}

void RunRecorder::finish(RunRecord& record) {
  TAVREL_CHECK(!finished_, "a recorder finishes once");
  finished_ = true;
  const Picoseconds end = node_.board().now();
  if (keep_.lines) {
    const std::int64_t whole_seconds = end / kSecond;
    close_seconds(reports_, reports_per_second_, whole_seconds, 1.0);
    close_seconds(wire_, wire_utilisation_, whole_seconds, 100.0);
    if (!splitter_.partial().empty() && partial_first_) {
      splitter_.end_partial();
      on_line_end(end); // an unfinished last line, as far as it went
    }
    for (; next_unopened_ < instants_.size(); ++next_unopened_) {
      instants_[next_unopened_].before = recent(kContextLines);
    }
    record.reports_per_second = reports_per_second_.points();
    record.wire_utilisation = wire_utilisation_.points();
    record.lines = lines_;
    record.first_lines = first_lines_;
    record.last_lines = recent(kEdgeLines);
    record.around = instants_;
    const std::span<const std::uint64_t> bins = report_.latency_bins();
    record.latency_bins.assign(bins.begin(), bins.end());
  }
  record.samples = samples_;
  for (std::size_t channel = 0; channel < converters_.size(); ++channel) {
    record.converters[channel] = converters_[channel].points();
  }
  for (std::size_t i = 0; i < RunRecord::kSampled; ++i) {
    record.sampled[i] = sampled_[i].points();
  }
  record.faults = faults_.windows(end);
}

} // namespace tavrel::sim
