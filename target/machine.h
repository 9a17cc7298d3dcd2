// The parts of QEMU's mps2-an386 machine (Cortex-M4 with FPU, AN386 FPGA image) that this target
// drives, as plain register addresses: the core's system control space and the CMSDK peripherals.
//
// Contract:
// - Every register is a 32-bit word reached through `reg(address)` (a volatile access of exactly
//   one word, as the peripherals require).
// - The peripheral clock is 25 MHz (kClockHz); SysTick counts the same processor clock.
// - Interrupt numbers are the machine's external interrupt lines (NVIC inputs), not vector slots:
//   TIMER0 8, TIMER1 9, dual timer 10.
#pragma once

#include <stdint.h>

namespace target {

constexpr uint32_t kClockHz = 25000000;

inline volatile uint32_t& reg(uintptr_t address) {
  return *reinterpret_cast<volatile uint32_t*>(address);
}

// Masks interrupts (PRIMASK) and returns the mask as it was; restore_interrupts puts it back, so
// sections nest and a mask the caller already held survives.
inline uint32_t mask_interrupts() {
  uint32_t primask;
  asm volatile("mrs %0, primask\n cpsid i" : "=r"(primask)::"memory");
  return primask;
}

inline void restore_interrupts(uint32_t primask) {
  asm volatile("msr primask, %0" ::"r"(primask) : "memory");
}

// System control space.
constexpr uintptr_t kSysTickCtrl = 0xE000E010;
constexpr uintptr_t kSysTickLoad = 0xE000E014;
constexpr uintptr_t kSysTickValue = 0xE000E018;
constexpr uintptr_t kNvicEnable = 0xE000E100;   // ISER0: one bit per line
constexpr uintptr_t kNvicPriority = 0xE000E400; // IPR: one byte per line
constexpr uintptr_t kIcsr = 0xE000ED04;
constexpr uint32_t kIcsrPendSvSet = 1u << 28;
constexpr uintptr_t kVtor = 0xE000ED08;
constexpr uintptr_t kShpr3 = 0xE000ED20; // PendSV priority in bits 23..16, SysTick in 31..24
constexpr uintptr_t kCpacr = 0xE000ED88;
constexpr uintptr_t kFpccr = 0xE000EF34;
constexpr uintptr_t kCfsr = 0xE000ED28;
constexpr uintptr_t kShcsr = 0xE000ED24; // bits 16-18 enable MemManage, BusFault, UsageFault
constexpr uintptr_t kMpuCtrl = 0xE000ED94;
constexpr uintptr_t kMpuRbar = 0xE000ED9C;
constexpr uintptr_t kMpuRasr = 0xE000EDA0;

// CMSDK APB UART.
constexpr uintptr_t kUart0 = 0x40004000;
constexpr uintptr_t kUartData = 0x00;
constexpr uintptr_t kUartState = 0x04;     // bit 0: transmit buffer full
constexpr uintptr_t kUartCtrl = 0x08;      // bit 0 TX enable, bit 2 TX interrupt enable
constexpr uintptr_t kUartIntStatus = 0x0C; // write 1 to clear; bit 0 TX
constexpr uintptr_t kUartBaudDiv = 0x10;

// CMSDK APB timers: count down at the peripheral clock and interrupt on reaching zero, where the
// counter holds for one cycle and then reloads from RELOAD: a period of RELOAD + 1 cycles. A write
// to RELOAD or VALUE loads the counter at once (unlike SysTick's reload register).
constexpr uintptr_t kTimer0 = 0x40000000;
constexpr uintptr_t kTimer1 = 0x40001000;
constexpr uintptr_t kTimerCtrl = 0x00; // bit 0 enable, bit 3 interrupt enable
constexpr uintptr_t kTimerValue = 0x04;
constexpr uintptr_t kTimerReload = 0x08;
constexpr uintptr_t kTimerIntStatus = 0x0C; // read: bit 0 the interrupt
constexpr uintptr_t kTimerIntClear = 0x0C;  // write 1: clear it
constexpr uint32_t kTimer0Irq = 8;
constexpr uint32_t kTimer1Irq = 9;

// CMSDK APB dual timer, first counter: a free-running 32-bit down counter (the time base).
constexpr uintptr_t kDualTimer1 = 0x40002000;
constexpr uintptr_t kDualLoad = 0x00;
constexpr uintptr_t kDualValue = 0x04;
constexpr uintptr_t kDualCtrl = 0x08; // bit 7 enable, bit 1 32-bit; free-running, no interrupt

} // namespace target
