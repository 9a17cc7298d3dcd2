/*
 * Keeps the state of each modelled pin and turns changes of it into level changes, trace events
 * and interrupts. Mode changes and device edges both go through `update`, which compares the level
 * before and after, reports a difference and may raise the port interrupt. That interrupt runs
 * `service`, which calls the callbacks. The pending flags and `in_service_` are shared between the
 * two, so that one raised interrupt serves several edges.
 */
#include "board/gpio.h"

#include <algorithm>
#include <stdexcept>

namespace tavrel {

// `pins_` is sized from `sites_`, not from the moved-from parameter, so `sites_` must stay
// declared before `pins_`.
GpioPort::GpioPort(Board& board, std::vector<PinSite> pins)
    : board_(board), sites_(std::move(pins)), pins_(sites_.size()) {}

const GpioPort::PinSite* GpioPort::find(int board_pin) const {
  for (const PinSite& site : sites_) {
    if (site.board_pin == board_pin) {
      return &site;
    }
  }
  return nullptr;
}

std::string GpioPort::processor_pin(int board_pin) const {
  const PinSite* site = find(board_pin);
  if (site == nullptr) {
    return {};
  }
  return "P" + std::to_string(site->port) + "." + std::to_string(site->bit);
}

GpioPort::PinState* GpioPort::state(int board_pin) {
  const PinSite* site = find(board_pin);
  // A site's offset in `sites_` is its index in `pins_`: the third site gives 2. The two vectors
  // must keep the same order and size.
  return site == nullptr ? nullptr : &pins_[static_cast<std::size_t>(site - sites_.data())];
}

const GpioPort::PinState* GpioPort::state(int board_pin) const {
  const PinSite* site = find(board_pin);
  return site == nullptr ? nullptr : &pins_[static_cast<std::size_t>(site - sites_.data())];
}

int GpioPort::level_of(const PinState& pin) {
  return pin.mode == Mode::input_pullup && !pin.pulled_low ? 1 : 0;
}

// The pin must be modelled, because the state is dereferenced unchecked; callers test with `find`
// first.
template <typename Change> void GpioPort::update(int board_pin, Change change) {
  PinState& pin = *state(board_pin);
  const int before = level_of(pin);
  change(pin);
  const int after = level_of(pin);
  if (before == after) {
    return;
  }
  if (board_.trace().enabled()) {
    board_.trace().write(board_.now(), "pin", {{"pin", board_pin}, {"level", after}});
  }
  level_changes_.publish(LevelChange{board_pin, after, board_.now()});
  const Edge made = after == 0 ? Edge::falling : Edge::rising;
  if (!pin.interrupt_enabled || pin.edge != made) {
    return;
  }
  const bool port_was_pending =
      std::any_of(pins_.begin(), pins_.end(), [](const PinState& p) { return p.pending; });
  pin.pending = true;
  // A flag already pending means an interrupt is already raised, and a running `service` finds the
  // new flag in its next pass. Raising again would be redundant in both cases.
  if (!port_was_pending && !in_service_) {
    board_.raise_interrupt([this] { service(); });
  }
}

void GpioPort::service() {
  // Lowest bit first, each flag cleared before its callback runs. A flag set while the handler runs
  // is serviced by this same run, as the port's vector register keeps answering until it reads 0.
  in_service_ = true;
  // Each pass scans afresh, so a callback that makes an edge on a lower bit has that pin serviced
  // before higher bits still waiting.
  for (;;) {
    PinState* next = nullptr;
    int next_bit = 0;
    for (std::size_t i = 0; i < sites_.size(); ++i) {
      if (pins_[i].pending && (next == nullptr || sites_[i].bit < next_bit)) {
        next = &pins_[i];
        next_bit = sites_[i].bit;
      }
    }
    if (next == nullptr) {
      in_service_ = false;
      return;
    }
    next->pending = false;
    if (next->callback) {
      board_.note_task_visible_change();
      next->callback();
    }
  }
}

bool GpioPort::set_mode(int board_pin, Mode mode) {
  if (find(board_pin) == nullptr) {
    return false;
  }
  update(board_pin, [mode](PinState& pin) { pin.mode = mode; });
  return true;
}

bool GpioPort::enable_interrupt(int board_pin, Edge edge, Callback callback) {
  PinState* pin = state(board_pin);
  if (pin == nullptr) {
    return false;
  }
  pin->pending = false;
  pin->edge = edge;
  pin->callback = std::move(callback);
  pin->interrupt_enabled = true;
  return true;
}

bool GpioPort::disable_interrupt(int board_pin) {
  PinState* pin = state(board_pin);
  if (pin == nullptr) {
    return false;
  }
  pin->interrupt_enabled = false;
  pin->pending = false;
  pin->callback = nullptr;
  return true;
}

int GpioPort::level(int board_pin) const {
  const PinState* pin = state(board_pin);
  return pin == nullptr ? 0 : level_of(*pin);
}

bool GpioPort::pending(int board_pin) const {
  const PinState* pin = state(board_pin);
  return pin != nullptr && pin->pending;
}

void GpioPort::drive(int board_pin, bool high) {
  if (find(board_pin) == nullptr) {
    throw std::out_of_range("no modelled GPIO line on board pin " + std::to_string(board_pin));
  }
  // The pull is remembered in every mode. If a device pulls low while the pin is an output, a
  // later switch to `input_pullup` still reads 0, and only the release makes a rising edge.
  update(board_pin, [high](PinState& pin) { pin.pulled_low = !high; });
}

std::function<void(bool high)> GpioPort::line(int board_pin) {
  if (find(board_pin) == nullptr) {
    throw std::out_of_range("no modelled GPIO line on board pin " + std::to_string(board_pin));
  }
  // The returned function holds `this`, so the port must outlive it.
  return [this, board_pin](bool high) { drive(board_pin, high); };
}

} // namespace tavrel
