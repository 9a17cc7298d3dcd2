// Cost of formatting one report (four lines, 26 bytes) through Print, with the port's own cost
// taken out: the sink only counts bytes.
#include "Print.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

namespace {

class CountingPrint : public Print {
public:
  using Print::write;
  size_t write(uint8_t) override {
    ++bytes;
    return 1;
  }
  // A real port copies a block at once; so does this sink, so per-byte dispatch is not measured.
  size_t write(const uint8_t*, size_t size) override {
    bytes += size;
    return size;
  }
  size_t bytes = 0;
};

constexpr size_t kReportBytes = 26;

void BM_FormatReport(benchmark::State& state) {
  CountingPrint out;
  // Opaque to the optimiser, so the float formatting cannot be folded at compile time.
  float reading = -1234.0f;
  float ceiling = 32767.0f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reading);
    benchmark::DoNotOptimize(ceiling);
    size_t queued = out.println("a");
    queued += out.println(reading, 2);
    queued += out.println("b");
    queued += out.println(ceiling, 2);
    benchmark::DoNotOptimize(queued);
  }
  if (out.bytes != kReportBytes * static_cast<size_t>(state.iterations())) {
    state.SkipWithError("report is not 26 bytes");
  }
  state.SetBytesProcessed(static_cast<int64_t>(kReportBytes) *
                          static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FormatReport);

} // namespace
