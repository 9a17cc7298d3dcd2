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

/* The direct switch between tasks, in thread mode on the process stack with interrupts masked:
 * target_switch_direct(&runner->sp, next_sp). It saves what a call must keep (r4-r11, s16-s31,
 * the return address; r3 only keeps the frame a multiple of 8 bytes), stores the runner's stack
 * pointer and unwinds the next task's frame of the same shape, returning where that task called
 * it. No exception is taken: under QEMU an exception entry and return cost more than the rest of
 * a switch. */
  .global target_switch_direct
  .type target_switch_direct, %function
  .thumb_func
target_switch_direct:
  push {r3-r11, lr}
  vpush {s16-s31}
  str sp, [r0]
  mov sp, r1
  vpop {s16-s31}
  pop {r3-r11, pc}
  .size target_switch_direct, . - target_switch_direct

/* Where PendSV's exception return lands to resume a task saved by the direct switch: its stack
 * pointer is at that frame. */
  .global target_resume_direct
  .type target_resume_direct, %function
  .thumb_func
target_resume_direct:
  vpop {s16-s31}
  pop {r3-r11, pc}
  .size target_resume_direct, . - target_resume_direct
