// The kernel stand-in on the Cortex-M4F: the same contract as the simulator's kernel, on real
// stacks with a real context switch.
//
// Contract:
// - One FIFO ready queue per priority (0..kPriorities-1). The head of the highest non-empty queue
//   runs. No time slicing and no preemption among tasks: a task runs until it yields or blocks. A
//   task woken (tick, driver completion, lock hand-over) joins the back of its queue; the runner
//   is not interrupted for it. Only the idle task gives way at once to a woken task.
// - yield() moves the runner to the back of its queue. sleep(n), n > 0, ends at the n-th tick
//   interrupt after the call; same-tick sleepers wake in the order they went to sleep. sleep(0)
//   is a yield.
// - The tick is SysTick at 1,024 Hz (0.9765625 ms): 24,414.0625 cycles of the 25 MHz clock, as
//   fifteen reloads of 24,414 and one of 24,415 in every sixteen, so tick k falls exactly at
//   k × 390,625 / 16 cycles on average and never more than one cycle off it.
// - Task records (kTaskRecordBytes each) and stacks come from a heap of kHeapBytes (or less, from
//   set_heap_bytes), in
//   kHeapGranule-byte granules, never freed; allocate() returns nullptr (and takes nothing) when a
//   request does not fit. Drivers take their per-task contexts from the same heap.
// - Each task stack is painted with kPaint at creation; high_water() is the number of bytes from
//   the top down to the deepest word no longer holding the paint. The idle task and the finisher
//   have static stacks outside the heap, as the kernel's own.
// - Stack guard: the MPU makes the first 32-byte-aligned 32 bytes of a task's stack inaccessible
//   whenever that task runs (the first seven task stacks always; any later one while it runs), so a
//   task (or an exception frame pushed for it) that runs past its stack faults there instead of
//   overwriting the heap below; the rest of memory keeps the default map. The idle task's
//   fixed-depth loop is not guarded. The run's finisher turns the guards off before it reads the
//   stacks.
// - A task that yields, sleeps or blocks switches to the next task directly, in thread mode, with
//   no exception (its r4-r11, s16-s31 and return address on its own stack), when that task was
//   saved the same way; otherwise, and for the idle task, the run's end and a woken task taking
//   over from idle, the switch is PendSV at the lowest exception priority (the runner's r4-r11,
//   EXC_RETURN and, when it has used the FPU, s16-s31 on its stack, the hardware frame holding
//   the rest), which resumes a task of either kind. Which way a switch goes changes only its cost
//   in instructions, never which task runs next.
// - Every call here runs in a task, except wake() and the tick, which also run in handlers; they
//   mask interrupts (PRIMASK) while they touch the queues.
// - end_run_at(tick): at that tick the running task is left where it stands (its stack intact for
//   measurement) and the finisher runs `finisher` on its own stack; nothing else is scheduled.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace target::kernel {

constexpr int kPriorities = 4;
constexpr size_t kHeapBytes = 55832;
constexpr size_t kTaskRecordBytes = 80;
constexpr size_t kHeapGranule = 8;
constexpr uint32_t kPaint = 0xA5A5A5A5u;

struct Task {
  // Saved stack pointer: the first member, the one word the switch reads and writes.
  uint32_t* sp;
  Task* next;
  const char* name;
  void (*entry)(uintptr_t, uintptr_t);
  uint32_t* stack_bottom;
  uint32_t stack_bytes;
  uint32_t wake_tick;
  uint8_t priority;
  uint8_t state;
  // The MPU region guarding this task's stack for good; -1 when it shares the last one, -2 none.
  int8_t guard_region;
  uintptr_t arg0;
  uintptr_t arg1;
  // How the task's registers were saved: by the direct switch (true) or by PendSV.
  bool saved_direct;
  // Driver context slot (the bus layer keeps the task's buffers here).
  void* env;
  Task* created_next;
};
static_assert(sizeof(Task) <= kTaskRecordBytes, "a task record must fit its heap charge");

// Tasks wait here in the order they blocked.
struct WaitList {
  Task* head = nullptr;
  Task* tail = nullptr;
};

// A smaller heap than the board's, for runs that model one; before the first allocation. Larger
// values are cut to kHeapBytes.
void set_heap_bytes(size_t bytes);
void* allocate(size_t bytes);
size_t heap_bytes();
size_t heap_used();

// nullptr when the heap cannot hold the record and the stack; then nothing was taken.
Task* create(const char* name, int priority, void (*entry)(uintptr_t, uintptr_t), uintptr_t arg0,
             uintptr_t arg1, size_t stack_bytes);

// Starts the tick and runs the first ready task. Does not return.
[[noreturn]] void start();
void end_run_at(uint32_t tick, void (*finisher)());
// The time base's count (clock::now_cycles) read in the end tick's interrupt, and when the tick
// started counting: tick 0, the simulator's time zero.
uint64_t end_cycles();
uint64_t tick_zero_cycles();

Task* current();
uint32_t ticks();
void yield();
void sleep(uint32_t ticks);
// Gives up the CPU until wake_first(list) picks this task.
void block(WaitList& list);
// Makes the first waiter ready; returns it (nullptr when none waits).
Task* wake_first(WaitList& list);

// Tasks in creation order.
Task* first_created();
size_t high_water(const Task& task);
// The idle task's stack, for the report; *size receives its size.
size_t idle_high_water(size_t* size);

} // namespace target::kernel
