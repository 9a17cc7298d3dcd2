/* PendSV: the context switch. The hardware has already pushed r0-r3, r12, lr, pc and xPSR (and,
 * when the task used the FPU, reserved s0-s15 and FPSCR for lazy stacking) on the task's process
 * stack. This pushes the rest, lets the scheduler choose, and unwinds the chosen task's stack the
 * same way. Bit 4 of EXC_RETURN clear means the task has FPU state: s16-s31 are callee-saved for
 * the switch too. */
  .syntax unified
  .thumb
  .text

  .global PendSV_Handler
  .type PendSV_Handler, %function
  .thumb_func
PendSV_Handler:
  mrs r0, psp
  tst lr, #0x10
  it eq
  vstmdbeq r0!, {s16-s31}
  stmdb r0!, {r4-r11, lr}
  bl target_kernel_switch
  ldmia r0!, {r4-r11, lr}
  tst lr, #0x10
  it eq
  vldmiaeq r0!, {s16-s31}
  msr psp, r0
  bx lr
  .size PendSV_Handler, . - PendSV_Handler
