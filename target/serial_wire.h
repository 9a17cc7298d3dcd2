// The serial port's wire as the run's end sees it.
//
// Contract:
// - stop(): from this moment no byte leaves the wire (none is written to the UART any more);
//   bytes still in the ring or being shifted out stay there. The run's end calls it at its last
//   tick, so the port's output holds exactly the bytes whose stop bit had ended by then. Any
//   context; for good.
// - bytes_sent(): the bytes that have left the wire; last_end_cycles(): when the last one's stop
//   bit ended (clock::now_cycles's scale; 0 before the first).
#pragma once

#include <stdint.h>

namespace target::serial_wire {

void stop();
uint64_t bytes_sent();
uint64_t last_end_cycles();

} // namespace target::serial_wire
