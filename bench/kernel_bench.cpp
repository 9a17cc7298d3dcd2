// Kernel stand-in costs on the host: one context switch, one round of six idle tasks, and how many
// virtual seconds of a node of six empty tabs one wall second buys.
#include "board/board.h"
#include "node/node.h"
#include "platform/kernel/context.h"
#include "platform/kernel/kernel.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

using tavrel::Board;
using tavrel::Settings;
using tavrel::kernel::ExecutionContext;
using tavrel::kernel::Kernel;

ExecutionContext* g_bouncer = nullptr;

void bounce_forever(void*) {
  for (;;) {
    g_bouncer->suspend();
  }
}

// One resume plus one suspend: the two switches of handing the CPU to a task and back.
void BM_ContextSwitchPair(benchmark::State& state) {
  ExecutionContext context(&bounce_forever, nullptr);
  g_bouncer = &context;
  for (auto _ : state) {
    context.resume();
  }
  state.SetLabel(ExecutionContext::backend());
}
BENCHMARK(BM_ContextSwitchPair);

void empty_pass_task(std::uintptr_t kernel, std::uintptr_t) {
  for (;;) {
    reinterpret_cast<Kernel*>(kernel)->end_pass();
  }
}

// A node without devices or serial port, whose six tasks only pass.
struct SixIdleTasks {
  std::unique_ptr<tavrel::node::Node> built = build();
  Board& board = built->board();
  Kernel& kernel = built->kernel();

  static std::unique_ptr<tavrel::node::Node> build() {
    tavrel::node::RunOptions options;
    options.devices = false;
    options.serial_port = false;
    return tavrel::node::Node::build(Settings(tavrel::node::settings_registry()), options);
  }

  SixIdleTasks() {
    std::string error;
    for (int row = 0; row < 6; ++row) {
      kernel.create_task("task" + std::to_string(row), 2, &empty_pass_task,
                         reinterpret_cast<std::uintptr_t>(&kernel), 0, 2048, &error);
    }
  }
  std::uint64_t passes() const {
    std::uint64_t total = 0;
    for (const auto& task : kernel.tasks()) {
      total += task->passes;
    }
    return total;
  }
};

// One round: each of six tasks makes one empty pass (with its yield and the scheduler's pick).
// Reported per round through items_per_second (rounds per second).
void BM_IdleRoundOfSixTasks(benchmark::State& state) {
  constexpr int kRounds = 20'000;
  for (auto _ : state) {
    auto node = std::make_unique<SixIdleTasks>();
    // Every round really runs: this measures a round, not the skipping of rounds.
    node->kernel.set_fast_forward(false);
    node->board.end_at(kRounds * 6 * node->board.cost().pass);
    const auto start = std::chrono::steady_clock::now();
    node->built->run_kernel();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRounds);
}
BENCHMARK(BM_IdleRoundOfSixTasks)->UseManualTime()->Unit(benchmark::kMillisecond);

// Virtual seconds per wall second of six empty tabs at the default pass cost, with idle
// fast-forward (argument 1, the default) and without it (0).
void BM_NodeOfEmptyTabs(benchmark::State& state) {
  for (auto _ : state) {
    auto node = std::make_unique<SixIdleTasks>();
    node->kernel.set_fast_forward(state.range(0) != 0);
    node->board.end_at(10 * tavrel::kSecond);
    const auto start = std::chrono::steady_clock::now();
    node->built->run_kernel();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["virtual_s_per_wall_s"] = tavrel::to_seconds(node->board.now()) / wall;
    state.counters["passes"] = static_cast<double>(node->passes());
  }
}
BENCHMARK(BM_NodeOfEmptyTabs)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
