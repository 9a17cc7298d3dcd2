// The serial port's wire as the run's end sees it.
//
// Contract:
// - stop(): from this moment no byte leaves the wire (none is written to the UART any more);
//   bytes still in the ring or being shifted out stay there. The run's end calls it at its last
//   tick, so the port's output holds exactly the bytes whose stop bit had ended by then. Any
//   context; for good.
#pragma once

namespace target::serial_wire {

void stop();

} // namespace target::serial_wire
