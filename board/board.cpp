#include "board/board.h"

namespace tavrel {

std::atomic<bool> Board::interrupt_requested_{false};

Board::Board(const Settings& settings)
    : settings_(settings), cost_{settings.get_duration("cpu.pass_cost"),
                                 settings.get_duration("cpu.call_cost")} {
  // A stop request belongs to the run under way: a board built after one (a later run in the same
  // process) starts without it. The program installs its signal handlers once its board exists.
  interrupt_requested_.store(false);
  pacer_.stop_sleeping_on(&interrupt_requested_);
}

void Board::spend_through_events(Picoseconds target) {
  while (!ending()) {
    // Stream events need no stop of their own: advance_to runs them in their place.
    const auto next = timeline_.next_queued_time();
    if (!next || *next > target) {
      timeline_.advance_to(target);
      return;
    }
    timeline_.advance_to(*next);
  }
}

void Board::end_at(Picoseconds end_time) {
  timeline_.at(end_time, [this] { request_end(RunEnd::duration); });
}

void Board::request_end(RunEnd why, std::string detail) {
  if (end_ == RunEnd::running) {
    note_task_visible_change();
    end_ = why;
    end_detail_ = std::move(detail);
  }
}

void Board::poll_host(bool common) {
  poll_is_common_ = common;
  pacer_.pace(timeline_.now());
  if (interrupt_requested_.load()) {
    request_end(RunEnd::interrupted);
  }
  for (const auto& hook : host_hooks_) {
    hook();
  }
}

void Board::unmask_interrupts() {
  if (mask_depth_ == 0 || --mask_depth_ > 0) {
    return;
  }
  // Handlers may raise (or mask) again; what they raise runs after the ones already held.
  while (mask_depth_ == 0 && !held_interrupts_.empty()) {
    auto handler = std::move(held_interrupts_.front());
    held_interrupts_.erase(held_interrupts_.begin());
    handler();
  }
}

void register_board_settings(SettingsRegistry& registry) {
  registry.add({"cpu.pass_cost", "4us",
                "modelled CPU time of one loop pass with its flush and yield (48 MHz: ~190 cycles)",
                duration_at_least(1)});
  registry.add({"cpu.call_cost", "1us",
                "modelled CPU time of one platform call (bus, serial, pins, delay)",
                duration_at_least(0)});
}

} // namespace tavrel
