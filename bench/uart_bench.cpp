// Host cost of one byte on the serial wire, with the bytes going nowhere (--serial none): the
// UART's ring, its per-byte wire event and transmit interrupt, and the sink call. Two views:
// - the UART alone, fed a full ring at a time and drained event by event;
// - Serial.write from the sketch's side, writing far more than the ring holds, so the writer spins
//   at the wire's pace as a report task does when reports outrun the wire.
#include "HardwareSerial.h"

#include "board/uart.h"
#include "node/node.h"
#include "tools/tavrel-sim/base/serial_sink.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace {

using tavrel::Board;
using tavrel::Picoseconds;
using tavrel::Uart;

std::unique_ptr<tavrel::sim::SerialSink> none_sink() {
  std::string error;
  tavrel::sim::SerialSinkChoice none;
  none.kind = tavrel::sim::SerialSinkChoice::Kind::none;
  return tavrel::sim::open_serial_sink(none, nullptr, false, {}, &error);
}

void BM_UartBytesOnTheWire(benchmark::State& state) {
  const tavrel::Settings settings(tavrel::node::settings_registry());
  Board board(settings);
  Uart uart(board);
  auto sink = none_sink();
  const auto put = [raw = sink.get()](const Uart::WireByte& sent) {
    raw->put(sent.byte, sent.left_wire);
  };
  uart.sent().subscribe(put);
  uart.open(115200);
  std::array<std::uint8_t, Uart::kMaxWaiting + 1> block{};
  block.fill('x');
  std::int64_t bytes = 0;
  for (auto _ : state) {
    bytes += static_cast<std::int64_t>(uart.queue(block.data(), block.size()));
    while (uart.busy() || uart.waiting() > 0) {
      board.spend(*board.timeline().next_time() - board.now());
    }
  }
  if (uart.stats().bytes_sent != static_cast<std::uint64_t>(bytes)) {
    state.SkipWithError("bytes lost");
  }
  state.SetItemsProcessed(bytes);
}
BENCHMARK(BM_UartBytesOnTheWire);

void BM_SerialWriteAtTheWiresPace(benchmark::State& state) {
  auto node = tavrel::node::Node::build(tavrel::Settings(tavrel::node::settings_registry()),
                                        tavrel::node::RunOptions{});
  auto sink = none_sink();
  const auto put = [raw = sink.get()](const Uart::WireByte& sent) {
    raw->put(sent.byte, sent.left_wire);
  };
  node->uart()->sent().subscribe(put);
  const auto current = node->make_current();
  Serial.begin(115200);
  std::array<std::uint8_t, 1024> block{};
  block.fill('y');
  std::int64_t bytes = 0;
  for (auto _ : state) {
    bytes += static_cast<std::int64_t>(Serial.write(block.data(), block.size()));
  }
  Serial.flush();
  state.SetItemsProcessed(bytes);
}
BENCHMARK(BM_SerialWriteAtTheWiresPace);

} // namespace
