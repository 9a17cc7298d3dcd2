// Host cost of the simulator's smallest units of work:
// - one timeline event: scheduled, then run (the queue holding a realistic handful of others);
// - one scheduled event cancelled before it runs (the bus time-out's fate on every transfer);
// - one I2C transaction: a 3-byte configuration write to a converter model, start to completion,
//   as the drivers issue it (bus time, device answer, completion interrupt).
#include "board/i2c_controller.h"
#include "devices/converter.h"
#include "node/node.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

namespace {

using tavrel::Picoseconds;
using tavrel::Timeline;

void BM_TimelineEvent(benchmark::State& state) {
  Timeline timeline;
  std::uint64_t ran = 0;
  // A few far events stay pending, as a node's converters, ticks and wire keep some.
  for (int i = 0; i < 8; ++i) {
    timeline.at(tavrel::kHour + i, [&ran] { ++ran; });
  }
  for (auto _ : state) {
    timeline.after(1, [&ran] { ++ran; });
    timeline.advance_to(timeline.now() + 1);
  }
  benchmark::DoNotOptimize(ran);
}
BENCHMARK(BM_TimelineEvent);

void BM_TimelineEventCancelled(benchmark::State& state) {
  Timeline timeline;
  std::uint64_t ran = 0;
  for (auto _ : state) {
    const Timeline::EventId id = timeline.after(25 * tavrel::kMillisecond, [&ran] { ++ran; });
    timeline.cancel(id);
    timeline.advance_to(timeline.now() + 1);
  }
  benchmark::DoNotOptimize(ran);
}
BENCHMARK(BM_TimelineEventCancelled);

void BM_BusTransaction(benchmark::State& state) {
  std::string error;
  const auto settings = tavrel::node::settings_from({}, &error);
  tavrel::Board board(*settings);
  tavrel::I2cController bus(board);
  tavrel::devices::Converter converter(board.timeline(), tavrel::devices::SignalSource::constant(0),
                                       {});
  bus.attach(0x49, &converter);
  bus.open(tavrel::I2cController::kFastModeHz);
  const std::array<std::uint8_t, 3> configuration{0x01, 0xC4, 0x00}; // single-shot: no conversions
  std::uint64_t done = 0;
  for (auto _ : state) {
    bus.start_write(0x49, configuration, "bench",
                    [&done](bool, std::span<const std::uint8_t>) { ++done; });
    board.timeline().advance_to(board.now() + 100 * tavrel::kMicrosecond);
  }
  if (done != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("a transaction did not complete");
  }
}
BENCHMARK(BM_BusTransaction);

} // namespace
