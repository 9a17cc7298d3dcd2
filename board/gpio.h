// The board's GPIO port: the pins the node's schematic wires (given at construction, each a
// LaunchPad header pin with its processor port and bit), with edge interrupts.
//
// Contract:
// - Only the pins given to the constructor are modelled, all on one port. Configuring or enabling
// an interrupt on any other board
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
// - Output (board/signal.h): `level_changes()` publishes every level change just after its trace
//   `pin` event is written (before any interrupt it makes is raised), whether or not the trace is
//   enabled. Subscribers change nothing the port does; with none a change costs one branch more.
// - Single-threaded: called from tasks (configuration) and timeline events (device edges).
// - Costs no virtual time of its own; the platform's pin functions charge the call cost.
#pragma once

#include "board/board.h"
#include "board/signal.h"

#include <functional>
#include <string>
#include <vector>

namespace tavrel {

class GpioPort {
public:
  enum class Mode { output_low, input, input_pullup, input_pulldown };
  enum class Edge { falling, rising };
  using Callback = std::function<void()>;

  struct LevelChange {
    int board_pin;
    int level; // 0 or 1, the new level
    Picoseconds at;
  };

  struct PinSite {
    int board_pin;
    int port;
    int bit;
  };
  // `pins`: the modelled pins, in any order (the handler orders them by bit).
  GpioPort(Board& board, std::vector<PinSite> pins);
  GpioPort(const GpioPort&) = delete;
  GpioPort& operator=(const GpioPort&) = delete;

  // The processor pin behind a board pin, or nullptr when the pin is not modelled.
  const PinSite* find(int board_pin) const;
  // "P3.5"-style name of a modelled pin, "" otherwise.
  std::string processor_pin(int board_pin) const;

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

  Signal<LevelChange>& level_changes() { return level_changes_; }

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
  std::vector<PinSite> sites_;
  std::vector<PinState> pins_; // parallel to sites_
  bool in_service_ = false;
  Signal<LevelChange> level_changes_;
};

} // namespace tavrel
