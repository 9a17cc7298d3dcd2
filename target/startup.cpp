// The vector table and the reset handler. See startup.h.
#include "startup.h"

#include "kernel.h"
#include "machine.h"
#include "semihosting.h"

extern "C" {
extern uint32_t __data_start[], __data_end[], __data_load[];
extern uint32_t __bss_start[], __bss_end[];
extern uint32_t __main_stack_bottom[], __main_stack_top[];
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();

int main();
[[noreturn]] void Reset_Handler();
void PendSV_Handler();
void SysTick_Handler();
void target_timer0_handler();
void target_timer1_handler();
void target_dual_timer_handler();
}

namespace {

[[noreturn]] void fault(const char* name) {
  target::semihosting::write("tavrel-target: processor fault: ");
  target::semihosting::write(name);
  const target::kernel::Task* task = target::kernel::current();
  if (task != nullptr) {
    target::semihosting::write(" in task ");
    target::semihosting::write(task->name);
  }
  target::semihosting::write(", fault status 0x");
  const uint32_t status = target::reg(target::kCfsr);
  char hex[9];
  for (int i = 0; i < 8; ++i) {
    const uint32_t nibble = (status >> (28 - 4 * i)) & 0xF;
    hex[i] = static_cast<char>(nibble < 10 ? '0' + nibble : 'A' + nibble - 10);
  }
  hex[8] = '\0';
  target::semihosting::write(hex);
  target::semihosting::write("\n");
  target::semihosting::exit(target::kExitFault);
}

void nmi_handler() {
  fault("NMI");
}
void hard_fault_handler() {
  fault("HardFault");
}
void mem_manage_handler() {
  fault("MemManage");
}
void bus_fault_handler() {
  fault("BusFault");
}
void usage_fault_handler() {
  fault("UsageFault");
}
void unexpected_handler() {
  fault("unexpected interrupt");
}

using Handler = void (*)();

} // namespace

// Slots 0-15: the initial main stack pointer and the core's exceptions; 16 on: the machine's
// interrupt lines 0 (UART0 receive) to 10 (dual timer).
__attribute__((section(".vectors"), used)) const Handler g_vectors[16 + 11] = {
    reinterpret_cast<Handler>(__main_stack_top),
    Reset_Handler,
    nmi_handler,
    hard_fault_handler,
    mem_manage_handler,
    bus_fault_handler,
    usage_fault_handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    unexpected_handler, // SVCall
    unexpected_handler, // DebugMonitor
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
    unexpected_handler,       // 0 UART0 receive
    unexpected_handler,       // 1 UART0 transmit (the serial driver paces itself)
    unexpected_handler,       // 2 UART1 receive
    unexpected_handler,       // 3 UART1 transmit
    unexpected_handler,       // 4 UART2 receive
    unexpected_handler,       // 5 UART2 transmit
    unexpected_handler,       // 6 GPIO 0
    unexpected_handler,       // 7 GPIO 1
    target_timer0_handler,    // 8 TIMER0
    target_timer1_handler,    // 9 TIMER1
    target_dual_timer_handler // 10 dual timer
};

extern "C" [[noreturn]] void Reset_Handler() {
  // CP10 and CP11 (the FPU) full access, before any floating-point instruction.
  target::reg(target::kCpacr) |= 0xFu << 20;
  asm volatile("dsb\n isb" ::: "memory");

  for (uint32_t *to = __data_start, *from = __data_load; to < __data_end;) {
    *to++ = *from++;
  }
  for (uint32_t* to = __bss_start; to < __bss_end;) {
    *to++ = 0;
  }
  // Paint what this function's frame does not use yet, leaving a margin below the stack pointer.
  uint32_t* sp;
  asm volatile("mov %0, sp" : "=r"(sp));
  for (uint32_t* word = __main_stack_bottom; word < sp - 16; ++word) {
    *word = target::kernel::kPaint;
  }

  for (void (**init)() = __init_array_start; init < __init_array_end; ++init) {
    (*init)();
  }
  main();
  target::semihosting::write("tavrel-target: main returned\n");
  target::semihosting::exit(target::kExitHalted);
}

namespace target {

size_t main_stack_high_water(size_t* size) {
  const size_t bytes = reinterpret_cast<uintptr_t>(__main_stack_top) -
                       reinterpret_cast<uintptr_t>(__main_stack_bottom);
  *size = bytes;
  size_t untouched = 0;
  while (untouched < bytes / 4 && __main_stack_bottom[untouched] == kernel::kPaint) {
    ++untouched;
  }
  return bytes - untouched * 4;
}

} // namespace target
