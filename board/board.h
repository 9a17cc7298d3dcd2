// The simulated board: the virtual clock with its event queue, the CPU cost model, pacing against
// the wall clock, the trace, the settings it was built from, and how the run ends.
//
// Contract:
// - Single-threaded: everything here runs on the simulator's own thread. The only state another
//   thread (a signal handler) may touch is the interrupt request, an atomic flag.
// - `spend(cost)` is the one way firmware code moves time forward: it runs every event (interrupt)
//   that falls due during the spent time, each at its own virtual time. Calls that spend are
//   therefore preemption points for interrupts, never for tasks.
// - `request_end` records the first reason only; later requests keep it.
#pragma once

#include "board/pacing.h"
#include "board/run_end.h"
#include "board/settings.h"
#include "board/time.h"
#include "board/timeline.h"
#include "board/trace.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrel {

struct CpuCost {
  Picoseconds pass; // one loop pass with its flush and yield
  Picoseconds call; // one platform call (bus, port, pins, delay)
};

class Board {
public:
  explicit Board(const Settings& settings);
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  Timeline& timeline() { return timeline_; }
  Picoseconds now() const { return timeline_.now(); }
  TraceWriter& trace() { return trace_; }
  const Settings& settings() const { return settings_; }
  const CpuCost& cost() const { return cost_; }
  Pacer& pacer() { return pacer_; }

  // Stops early, at the instant the run ends, when an event on the way ends it: nothing happens in
  // virtual time after the end.
  void spend(Picoseconds cost) {
    const Picoseconds target = timeline_.now() + cost;
    // The common case, inline: no event on the way.
    if (!ending() && timeline_.pass_quietly_to(target)) {
      return;
    }
    spend_through_events(target);
  }
  // Every platform call (bus, port, pins, delay, time) charges itself here: it spends the call cost
  // and is counted, so the kernel can tell a pass that only polled from one that did something.
  void charge_call() {
    ++platform_calls_;
    spend(cost_.call);
  }
  std::uint64_t platform_calls() const { return platform_calls_; }
  // What a task can see without a platform call is the node's memory and which tasks are ready.
  // Every event counts as changing it unless it declared itself inert (Timeline::declare_inert);
  // what changes it from within an inert event or from the host's hooks (a firmware interrupt
  // handler, a task made ready, a write by the host, the run's end) is noted here. While this
  // count stands still every polling pass repeats itself, so the kernel's quiet rounds go on.
  void note_task_visible_change() { ++task_visible_notes_; }
  std::uint64_t task_visible_changes() const {
    return timeline_.events_run() - timeline_.inert_events_run() + task_visible_notes_;
  }

  // Ends the run at `end_time` (virtual). Without it the run goes on until interrupted.
  void end_at(Picoseconds end_time);
  void request_end(RunEnd why, std::string detail = {});
  bool ending() const { return end_ != RunEnd::running; }
  RunEnd end_reason() const { return end_; }
  const std::string& end_detail() const { return end_detail_; }

  // Set from a signal handler (Ctrl-C, SIGTERM); noticed at the next host poll.
  static void request_interrupt() { interrupt_requested_.store(true); }
  // Whether one came, for a wait on the host before the run (which has no poll yet).
  static bool interrupt_requested() { return interrupt_requested_.load(); }
  // Called at kernel ticks (every tick, or every few when nothing needs more): paces against the
  // wall clock, notices an interrupt request and runs the host-side hooks (debug host commands) at
  // this preemption point. `common`: this is a poll the kernel makes however it steps (every
  // few ticks from its first), which `poll_is_common` tells the hooks.
  void poll_host(bool common = true);
  // Whether the poll under way is one made however the kernel steps. A hook whose effect must
  // fall at the same virtual time with fast-forward on or off (ending the run on a failed output)
  // acts only at these.
  bool poll_is_common() const { return poll_is_common_; }
  // Hooks run by poll_host on the simulator's thread, in registration order.
  // A hook that must run at every tick (it serves a peer waiting on it) says so; the others may
  // run only every few ticks when nothing else needs the host.
  void add_host_hook(std::function<void()> hook, bool every_tick = false) {
    host_hooks_.push_back(std::move(hook));
    every_tick_hooks_ += every_tick ? 1 : 0;
  }
  // A paced run and a hook that asked for it poll the host at every tick.
  bool host_needs_every_tick() const { return pacer_.factor() != 0.0 || every_tick_hooks_ > 0; }

  // Interrupt masking (the firmware's noInterrupts()/interrupts()). A peripheral raises its
  // interrupt handler through `raise_interrupt`: it runs at once (interrupt context, outside any
  // task) unless interrupts are masked; then it is held and runs, in raising order, when the
  // outermost mask is lifted.
  void mask_interrupts() { ++mask_depth_; }
  void unmask_interrupts();
  bool interrupts_masked() const { return mask_depth_ > 0; }
  // A template so that the common case, interrupts open, calls the handler with no function
  // object made for it.
  template <typename Handler> void raise_interrupt(Handler&& handler) {
    if (mask_depth_ > 0) {
      held_interrupts_.emplace_back(std::forward<Handler>(handler));
      return;
    }
    handler();
  }

private:
  // spend's way when an event falls due on the way, or the run is ending.
  void spend_through_events(Picoseconds target);
  Settings settings_;
  Timeline timeline_;
  TraceWriter trace_;
  CpuCost cost_;
  Pacer pacer_;
  std::uint64_t platform_calls_ = 0;
  std::uint64_t task_visible_notes_ = 0;
  RunEnd end_ = RunEnd::running;
  std::string end_detail_;
  std::vector<std::function<void()>> host_hooks_;
  int every_tick_hooks_ = 0;
  bool poll_is_common_ = true;
  int mask_depth_ = 0;
  std::vector<std::function<void()>> held_interrupts_;
  static std::atomic<bool> interrupt_requested_;
};

// Declares the board's own keys (kernel.*, cpu.*, ...) in `registry`.
void register_board_settings(SettingsRegistry& registry);

} // namespace tavrel
