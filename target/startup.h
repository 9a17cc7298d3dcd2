// Reset, exception vectors and the end of a run on the mps2-an386 machine.
//
// Contract:
// - The reset handler enables the FPU (full access to CP10/CP11, lazy stacking as at reset), copies
//   .data, clears .bss, paints the unused main stack with the kernel's paint, runs the static
//   initialisers in link order and calls main. main never returns on this target.
// - A fault (HardFault, MemManage, BusFault, UsageFault) names itself, the task that was running
//   and the configurable fault status on the semihosting console, and ends the run with
//   kExitFault. A task that runs past its stack hits the kernel's MPU guard: MemManage, or
//   HardFault when it happens with interrupts masked (a masked configurable fault escalates).
// - The image's exit statuses are the ones below; QEMU exits with the same.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace target {

constexpr uint32_t kExitOk = 0;
constexpr uint32_t kExitBadCommandLine = 2;
constexpr uint32_t kExitHalted = 3;
constexpr uint32_t kExitFault = 4;
constexpr uint32_t kExitStackExhausted = 5;

// The deepest the main stack (start-up code and every handler) has reached; *size its size.
size_t main_stack_high_water(size_t* size);

} // namespace target
