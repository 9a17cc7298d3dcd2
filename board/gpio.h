// The board's GPIO as the node wires it: the converters' ready lines on board pins 31 (P3.7) and
// 32 (P3.5), both on port 3, with edge interrupts.
//
// Contract:
// - Only the pins of `kPins` are modelled. Configuring or enabling an interrupt on any other board
//   pin is refused (returns false, changes nothing) and such a pin reads low, as Board_init left
//   every pin a low output. `line()` for a pin outside the table is a programming error of whoever
//   assembles the node and throws std::out_of_range.
// - Electrical model: a device's output is open drain; it either pulls the line low or releases it.
//   The level at the pin follows from the pin's mode and the device: a low output (the state after
//   Board_init) reads low; an input with pull-up reads high unless a device pulls the line low; a
//   plain input or an input with pull-down reads low (the model settles a released, floating line
//   low). Every change of that level, whatever caused it (a device edge or a mode change), is
//   written to the trace as `ev` "pin" with `pin` (the board pin) and `level` (0 or 1), whether or
//   not an interrupt is enabled.
// - Interrupts: each pin may enable one edge (falling or rising) with a callback. When the level
//   makes that edge, the pin's pending flag is set; if no flag of the port was pending before, the
//   port interrupt is raised through Board::raise_interrupt, so it runs at once in interrupt
//   context (outside any task) unless interrupts are masked, and then when they are unmasked. The
//   port handler services pending pins lowest bit first, as the port's interrupt vector orders
//   them: it clears the pin's flag, then calls its callback. An edge that finds its flag still set
//   merges with it (one callback), as in the hardware. Enabling clears a stale flag; disabling
//   clears the flag and forgets the callback.
// - Single-threaded: called from tasks (configuration) and timeline events (device edges).
// - Costs no virtual time of its own; the platform's pin functions charge the call cost.
#pragma once

#include "board/board.h"

#include <array>
#include <functional>
#include <string>

namespace tavrel {

class GpioPort {
public:
  enum class Mode { output_low, input, input_pullup, input_pulldown };
  enum class Edge { falling, rising };
  using Callback = std::function<void()>;

  struct PinSite {
    int board_pin;
    int port;
    int bit;
  };
  // The converters' ready lines. Order is irrelevant; the handler orders by bit.
  static constexpr std::array<PinSite, 2> kPins{{{31, 3, 7}, {32, 3, 5}}};

  explicit GpioPort(Board& board);
  GpioPort(const GpioPort&) = delete;
  GpioPort& operator=(const GpioPort&) = delete;

  // The processor pin behind a board pin, or nullptr when the pin is not modelled.
  static const PinSite* find(int board_pin);
  // "P3.5"-style name of a modelled pin, "" otherwise.
  static std::string processor_pin(int board_pin);

  bool set_mode(int board_pin, Mode mode);
  bool enable_interrupt(int board_pin, Edge edge, Callback callback);
  bool disable_interrupt(int board_pin);
  // 0 or 1.
  int level(int board_pin) const;
  bool pending(int board_pin) const;

  // Device side: `high` false pulls the line low, true releases it.
  void drive(int board_pin, bool high);
  // A driver for the device wired to `board_pin`, to be called at each edge's virtual time.
  std::function<void(bool high)> line(int board_pin);

private:
  struct PinState {
    Mode mode = Mode::output_low;
    bool pulled_low = false; // by the device
    bool interrupt_enabled = false;
    Edge edge = Edge::falling;
    bool pending = false;
    Callback callback;
  };

  PinState* state(int board_pin);
  const PinState* state(int board_pin) const;
  static int level_of(const PinState& pin);
  // Applies `change` to the pin and reacts to the level it leaves.
  template <typename Change> void update(int board_pin, Change change);
  void service();

  Board& board_;
  std::array<PinState, kPins.size()> pins_{};
  bool in_service_ = false;
};

} // namespace tavrel
