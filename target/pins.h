// Board pins on the target. QEMU's mps2-an386 has no GPIO inputs that anything outside the image
// can drive, so the two converter ready pins (31 and 32) are modelled here: a converter model's
// timer interrupt makes the falling edge, and the edge runs the pin's attached callback right
// there, in that interrupt, as the board's port interrupt would.
//
// Contract:
// - falling_edge(pin): if the pin is an input (INPUT or INPUT_PULLUP) with a callback attached for
//   FALLING or CHANGE, calls it. Handler context.
// - Other pins are accepted by pinMode/attachInterrupt and change nothing.
#pragma once

#include <stdint.h>

namespace target::pins {

void falling_edge(uint8_t pin);

} // namespace target::pins
