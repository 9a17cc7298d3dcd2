// An optional log of the node's first I2C transactions on the semihosting console, one line each
// in the order they went on the bus, for comparison with the simulator's trace:
//   i2c TASK ADDRESS write|read ok|fail BYTES...
// ADDRESS and BYTES in two-digit hex; BYTES are those sent, or those received (none when a read
// failed). Off unless start() was given a limit; semihosting costs no virtual time under QEMU's
// instruction count, so the log does not change the run.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace target::bus_trace {

void start(uint32_t transactions);
void record(const char* task, uint8_t address, bool write, bool ok, const uint8_t* bytes,
            size_t count);

} // namespace target::bus_trace
