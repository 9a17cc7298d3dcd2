// Scheduling, sleeping, blocking and the heap of the Cortex-M4F kernel port. See kernel.h.
//
// Invariants:
// - The queues, the sleep list, the wait lists and g_current change only with interrupts masked
//   (PRIMASK), from tasks, SysTick and driver handlers alike.
// - A task is in at most one list at a time: a ready queue, the sleep list or one wait list; the
//   runner is in none of them until it yields (then its queue) or blocks.
// - target_kernel_switch runs only from PendSV, which has the lowest priority, so it never
//   interrupts a handler that is changing the lists; it masks interrupts against new ones.
#include "kernel.h"

#include "clock.h"
#include "machine.h"

extern "C" {
void target_switch_direct(uint32_t** save_sp, uint32_t* next_sp);
void target_resume_direct();
}

namespace target::kernel {

namespace {

// The direct switch's frame: s16-s31, r3-r11 and the return address.
constexpr uint32_t kDirectFrameWords = 16 + 9 + 1;

enum State : uint8_t { kReady, kRunning, kSleeping, kBlocked };

alignas(8) uint8_t g_heap[kHeapBytes];
size_t g_heap_bytes = kHeapBytes;
size_t g_heap_used = 0;

struct Queue {
  Task* head = nullptr;
  Task* tail = nullptr;
};

Queue g_ready[kPriorities];
Task* g_sleepers = nullptr; // by wake tick, then by the order they went to sleep
Task* g_current = nullptr;
Task* g_created_first = nullptr;
Task* g_created_last = nullptr;
volatile uint32_t g_ticks = 0;
uint32_t g_end_tick = 0;
bool g_end_armed = false;
volatile bool g_ending = false;
uint64_t g_end_cycles = 0;
uint64_t g_tick_zero_cycles = 0;
void (*g_finisher_body)() = nullptr;

constexpr size_t kIdleStackBytes = 512;
constexpr size_t kFinisherStackBytes = 2048;
alignas(8) uint32_t g_idle_stack[kIdleStackBytes / 4];
alignas(8) uint32_t g_finisher_stack[kFinisherStackBytes / 4];
// Where the first PendSV stores the start-up code's registers; never resumed.
alignas(8) uint32_t g_start_scratch[64];
Task g_idle;
Task g_finisher;

// Reloads of one tick, in cycles: fifteen of 24,414 and one of 24,415 make 390,625 per 16 ticks.
constexpr uint32_t kTickCycles = 24414;
constexpr uint32_t kLongTickEvery = 16;

void pend_switch() {
  reg(kIcsr) = kIcsrPendSvSet;
  asm volatile("dsb\n isb" ::: "memory");
}

void push_back(Queue& queue, Task* task) {
  task->next = nullptr;
  if (queue.tail == nullptr) {
    queue.head = task;
  } else {
    queue.tail->next = task;
  }
  queue.tail = task;
}

Task* pop_front(Queue& queue) {
  Task* task = queue.head;
  if (task != nullptr) {
    queue.head = task->next;
    if (queue.head == nullptr) {
      queue.tail = nullptr;
    }
    task->next = nullptr;
  }
  return task;
}

// With interrupts masked. Idle gives way to any task at once; everything else waits its turn.
void make_ready(Task* task) {
  task->state = kReady;
  push_back(g_ready[task->priority], task);
  if (g_current == &g_idle) {
    pend_switch();
  }
}

[[noreturn]] void task_returned() {
  // The launcher's tasks never return; a task that does just stops taking turns.
  mask_interrupts();
  g_current->state = kBlocked;
  pend_switch();
  restore_interrupts(0);
  for (;;) {
  }
}

// A new task's first instructions, reached from its first direct frame.
[[noreturn]] void task_begin() {
  Task* self = g_current;
  restore_interrupts(0);
  self->entry(self->arg0, self->arg1);
  task_returned();
}

[[noreturn]] void idle_body(uintptr_t, uintptr_t) {
  for (;;) {
    asm volatile("wfi");
  }
}

[[noreturn]] void finisher_entry(uintptr_t, uintptr_t) {
  // The report reads every stack from its bottom up, guards included: nothing else runs now.
  reg(kMpuCtrl) = 0;
  asm volatile("dsb\n isb" ::: "memory");
  g_finisher_body();
  for (;;) {
  }
}

void paint(uint32_t* bottom, size_t bytes) {
  for (size_t i = 0; i < bytes / 4; ++i) {
    bottom[i] = kPaint;
  }
}

size_t painted_high_water(const uint32_t* bottom, size_t bytes) {
  size_t untouched = 0;
  while (untouched < bytes / 4 && bottom[untouched] == kPaint) {
    ++untouched;
  }
  return bytes - untouched * 4;
}

// The stack of a task never run: a hardware exception frame that "returns" into `entry` with
// arg0 and arg1 in r0 and r1, and below it the registers PendSV restores (r4-r11 and EXC_RETURN
// for thread mode on the process stack, no FPU state yet).
void prepare(Task* task, uint32_t* bottom, size_t bytes, void (*entry)(uintptr_t, uintptr_t),
             uintptr_t arg0, uintptr_t arg1) {
  paint(bottom, bytes);
  uint32_t* top = bottom + bytes / 4;
  top = reinterpret_cast<uint32_t*>(reinterpret_cast<uintptr_t>(top) & ~uintptr_t{7});
  uint32_t* frame = top - 8;
  frame[0] = arg0;
  frame[1] = arg1;
  frame[2] = 0; // r2
  frame[3] = 0; // r3
  frame[4] = 0; // r12
  frame[5] = reinterpret_cast<uint32_t>(&task_returned);
  frame[6] = reinterpret_cast<uint32_t>(entry) & ~1u; // pc: the Thumb bit lives in xPSR
  frame[7] = 0x01000000u;                             // xPSR: Thumb
  uint32_t* saved = frame - 9;
  for (int i = 0; i < 8; ++i) {
    saved[i] = 0; // r4-r11
  }
  saved[8] = 0xFFFFFFFDu; // EXC_RETURN: thread mode, process stack, basic frame
  task->sp = saved;
  task->stack_bottom = bottom;
  task->stack_bytes = static_cast<uint32_t>(bytes);
  task->entry = entry;
  task->arg0 = arg0;
  task->arg1 = arg1;
  task->saved_direct = false;
}

// A task's first frame in the direct switch's shape (s16-s31, r3-r11, then the address it
// returns to): its first switch-in starts it at task_begin. Tasks start this way, so switches
// between them never need an exception.
void prepare_direct(Task* task) {
  uint32_t* top = task->stack_bottom + task->stack_bytes / 4;
  top = reinterpret_cast<uint32_t*>(reinterpret_cast<uintptr_t>(top) & ~uintptr_t{7});
  uint32_t* frame = top - kDirectFrameWords;
  for (uint32_t i = 0; i + 1 < kDirectFrameWords; ++i) {
    frame[i] = 0;
  }
  frame[kDirectFrameWords - 1] = reinterpret_cast<uint32_t>(&task_begin) | 1u;
  task->sp = frame;
  task->saved_direct = true;
}

// Stack guards. QEMU flushes its whole translation cache on every MPU register write, and it
// cannot cache any access to a 1 KiB page of its that holds part of a region smaller than the
// page: either, at hundreds of thousands of switches a virtual second, cost more than the firmware
// itself. So the first stacks each keep an MPU region of their own for good (no write at a
// switch), and task stacks lie on 1 KiB boundaries in an arena of their own, so a 2,048-byte
// stack's guard shares its page only with that stack's own deepest, rarely touched, bytes. The
// last region follows the running task when it has none of its own (more tasks than regions, or
// a stack that did not fit the arena). The heap is charged for every stack as the board's is; where
// a stack lies is this port's business.
constexpr uint32_t kMpuRegions = 8;
constexpr uint32_t kRoamingRegion = kMpuRegions - 1;
constexpr int8_t kRoaming = -1;
constexpr int8_t kUnguarded = -2;
constexpr size_t kQemuPage = 1024;
alignas(kQemuPage) uint8_t g_stack_arena[64 * 1024];
size_t g_arena_used = 0;
uint32_t g_guards_given = 0;
const Task* g_roaming_guard = nullptr;

void* place_stack(size_t bytes) {
  const size_t placed = (bytes + kQemuPage - 1) / kQemuPage * kQemuPage;
  if (placed > sizeof g_stack_arena - g_arena_used) {
    return nullptr;
  }
  void* at = &g_stack_arena[g_arena_used];
  g_arena_used += placed;
  return at;
}

// `region` over the lowest whole 32 bytes of `task`'s stack: no access, no execution.
void guard_stack(const Task* task, uint32_t region) {
  const uintptr_t bottom = (reinterpret_cast<uintptr_t>(task->stack_bottom) + 31) & ~uintptr_t{31};
  reg(kMpuRbar) = bottom | (1u << 4) | region; // VALID, the region's number
  reg(kMpuRasr) = (1u << 28) | (4u << 1) | 1u; // XN, AP no access, 2^(4+1) = 32 bytes, enabled
}

void give_guard(Task* task, bool in_arena) {
  if (in_arena && g_guards_given < kRoamingRegion) {
    task->guard_region = static_cast<int8_t>(g_guards_given++);
    guard_stack(task, static_cast<uint32_t>(task->guard_region));
  } else {
    task->guard_region = kRoaming;
  }
}

// The task pick_next() would take, left where it is.
Task* peek_next() {
  if (g_ending) {
    return &g_finisher;
  }
  for (int priority = kPriorities - 1; priority >= 0; --priority) {
    if (g_ready[priority].head != nullptr) {
      return g_ready[priority].head;
    }
  }
  return &g_idle;
}

// `next` is about to run: the running task from now, its stack guarded.
void enter(Task* next) {
  next->state = kRunning;
  g_current = next;
  if (next->guard_region == kRoaming && next != g_roaming_guard) {
    guard_stack(next, kRoamingRegion);
    g_roaming_guard = next;
  }
}

Task* pick_next() {
  if (g_ending) {
    return &g_finisher;
  }
  for (int priority = kPriorities - 1; priority >= 0; --priority) {
    if (Task* task = pop_front(g_ready[priority])) {
      return task;
    }
  }
  return &g_idle;
}

} // namespace

void set_heap_bytes(size_t bytes) {
  g_heap_bytes = bytes < kHeapBytes ? bytes : kHeapBytes;
}

size_t heap_bytes() {
  return g_heap_bytes;
}

void* allocate(size_t bytes) {
  const size_t rounded = (bytes + kHeapGranule - 1) / kHeapGranule * kHeapGranule;
  const uint32_t primask = mask_interrupts();
  void* block = nullptr;
  if (rounded <= g_heap_bytes - g_heap_used) {
    block = &g_heap[g_heap_used];
    g_heap_used += rounded;
  }
  restore_interrupts(primask);
  return block;
}

size_t heap_used() {
  return g_heap_used;
}

Task* create(const char* name, int priority, void (*entry)(uintptr_t, uintptr_t), uintptr_t arg0,
             uintptr_t arg1, size_t stack_bytes) {
  if (priority < 0 || priority >= kPriorities) {
    return nullptr;
  }
  const size_t record = kTaskRecordBytes;
  const size_t stack = (stack_bytes + kHeapGranule - 1) / kHeapGranule * kHeapGranule;
  if (record + stack > g_heap_bytes - g_heap_used) {
    return nullptr;
  }
  Task* task = static_cast<Task*>(allocate(record));
  uint32_t* charged = static_cast<uint32_t*>(allocate(stack));
  uint32_t* placed = static_cast<uint32_t*>(place_stack(stack));
  uint32_t* bottom = placed != nullptr ? placed : charged;
  *task = Task{};
  task->name = name;
  task->priority = static_cast<uint8_t>(priority);
  prepare(task, bottom, stack, entry, arg0, arg1);
  prepare_direct(task);
  give_guard(task, placed != nullptr);
  if (g_created_last == nullptr) {
    g_created_first = task;
  } else {
    g_created_last->created_next = task;
  }
  g_created_last = task;
  const uint32_t primask = mask_interrupts();
  task->state = kReady;
  push_back(g_ready[task->priority], task);
  restore_interrupts(primask);
  return task;
}

void start() {
  g_idle = Task{};
  g_idle.name = "idle";
  prepare(&g_idle, g_idle_stack, sizeof g_idle_stack, &idle_body, 0, 0);
  // Idle runs only our wfi loop, whose depth is fixed (handlers use the main stack): no guard.
  g_idle.guard_region = kUnguarded;
  g_finisher = Task{};
  g_finisher.name = "finisher";
  g_finisher.priority = kPriorities - 1;
  prepare(&g_finisher, g_finisher_stack, sizeof g_finisher_stack, &finisher_entry, 0, 0);
  g_finisher.guard_region = kUnguarded; // it runs with the MPU off

  mask_interrupts();
  // Faults by their own names; the MPU on, with the default map for everything its region leaves.
  reg(kShcsr) |= 0x7u << 16;
  reg(kMpuCtrl) = (1u << 2) | 1u; // PRIVDEFENA, ENABLE
  asm volatile("dsb\n isb" ::: "memory");
  // PendSV lowest (0xFF); SysTick above the peripherals' 0x80 so the tick is never late behind a
  // driver handler.
  reg(kShpr3) = (0x40u << 24) | (0xFFu << 16);
  asm volatile("msr psp, %0" ::"r"(&g_start_scratch[64]) : "memory");
  reg(kSysTickLoad) = kTickCycles - 1;
  reg(kSysTickValue) = 0;
  g_tick_zero_cycles = clock::now_cycles();
  reg(kSysTickCtrl) = 0x7; // processor clock, interrupt, enable
  pend_switch();
  restore_interrupts(0);
  for (;;) {
  }
}

void end_run_at(uint32_t tick, void (*finisher)()) {
  g_end_tick = tick;
  g_finisher_body = finisher;
  g_end_armed = true;
}

Task* current() {
  return g_current;
}

uint32_t ticks() {
  return g_ticks;
}

uint64_t end_cycles() {
  return g_end_cycles;
}

uint64_t tick_zero_cycles() {
  return g_tick_zero_cycles;
}

// With interrupts masked, the runner already in its queue, the sleep list or a wait list (or
// blocked for good): hands the CPU to the next task, directly when that task was saved directly,
// else through PendSV, which runs once interrupts are unmasked. Returns when this task runs again
// (at once when it is the next itself).
void switch_away() {
  Task* self = g_current;
  Task* next = peek_next();
  if (next == self) {
    pop_front(g_ready[self->priority]);
    self->state = kRunning;
    return;
  }
  if (!next->saved_direct) {
    pend_switch();
    return;
  }
  pop_front(g_ready[next->priority]);
  enter(next);
  next->saved_direct = false;
  self->saved_direct = true;
  target_switch_direct(&self->sp, next->sp);
}

void yield() {
  const uint32_t primask = mask_interrupts();
  g_current->state = kReady;
  push_back(g_ready[g_current->priority], g_current);
  switch_away();
  restore_interrupts(primask);
}

void sleep(uint32_t n) {
  if (n == 0) {
    yield();
    return;
  }
  const uint32_t primask = mask_interrupts();
  Task* task = g_current;
  task->wake_tick = g_ticks + n;
  task->state = kSleeping;
  // After every sleeper due at or before the same tick: same-tick sleepers keep their order.
  Task** link = &g_sleepers;
  while (*link != nullptr && static_cast<int32_t>((*link)->wake_tick - task->wake_tick) <= 0) {
    link = &(*link)->next;
  }
  task->next = *link;
  *link = task;
  switch_away();
  restore_interrupts(primask);
}

void block(WaitList& list) {
  const uint32_t primask = mask_interrupts();
  Task* task = g_current;
  task->state = kBlocked;
  task->next = nullptr;
  if (list.tail == nullptr) {
    list.head = task;
  } else {
    list.tail->next = task;
  }
  list.tail = task;
  switch_away();
  restore_interrupts(primask);
}

Task* wake_first(WaitList& list) {
  const uint32_t primask = mask_interrupts();
  Task* task = list.head;
  if (task != nullptr) {
    list.head = task->next;
    if (list.head == nullptr) {
      list.tail = nullptr;
    }
    make_ready(task);
  }
  restore_interrupts(primask);
  return task;
}

Task* first_created() {
  return g_created_first;
}

size_t high_water(const Task& task) {
  return painted_high_water(task.stack_bottom, task.stack_bytes);
}

size_t idle_high_water(size_t* size) {
  *size = sizeof g_idle_stack;
  return painted_high_water(g_idle_stack, sizeof g_idle_stack);
}

} // namespace target::kernel

using namespace target;
using namespace target::kernel;

extern "C" {

// From PendSV: `sp` is where the runner's registers were just saved; returns the stack pointer of
// the task to resume. Before the first task runs there is no runner and `sp` is scratch.
uint32_t* target_kernel_switch(uint32_t* sp) {
  const uint32_t primask = mask_interrupts();
  if (g_current != nullptr) {
    g_current->sp = sp;
    if (g_current->state == kRunning) {
      // Switched away without yielding: only the idle task and the run's end do that.
      g_current->state = kReady;
      if (g_current != &g_idle && !g_ending) {
        push_back(g_ready[g_current->priority], g_current);
      }
    }
  }
  if (g_current != nullptr) {
    g_current->saved_direct = false;
  }
  Task* next = pick_next();
  enter(next); // its guard in force from the exception return on
  if (next->saved_direct) {
    // A frame for the exception return that lands in target_resume_direct, which unwinds the
    // direct frame above it: a basic hardware frame (the direct frame keeps 8-byte alignment)
    // and the registers PendSV restores, with EXC_RETURN for thread mode on the process stack.
    uint32_t* frame = next->sp - 8;
    for (int i = 0; i < 6; ++i) {
      frame[i] = 0; // r0-r3, r12, lr
    }
    frame[6] = reinterpret_cast<uint32_t>(&target_resume_direct) & ~1u;
    frame[7] = 0x01000000u; // xPSR: Thumb
    uint32_t* saved = frame - 9;
    for (int i = 0; i < 8; ++i) {
      saved[i] = 0;
    }
    saved[8] = 0xFFFFFFFDu;
    next->sp = saved;
    next->saved_direct = false;
  }
  restore_interrupts(primask);
  return next->sp;
}

void SysTick_Handler(void) {
  static uint32_t reloads = 0;
  // The reload now in force applies to the tick after this one.
  reloads = (reloads + 1) % kLongTickEvery;
  reg(kSysTickLoad) = (reloads == kLongTickEvery - 1 ? kTickCycles + 1 : kTickCycles) - 1;

  const uint32_t primask = mask_interrupts();
  const uint32_t now = ++g_ticks;
  while (g_sleepers != nullptr && static_cast<int32_t>(g_sleepers->wake_tick - now) <= 0) {
    Task* task = g_sleepers;
    g_sleepers = task->next;
    make_ready(task);
  }
  if (g_end_armed && now == g_end_tick && !g_ending) {
    g_ending = true;
    g_end_cycles = clock::now_cycles();
    pend_switch();
  }
  restore_interrupts(primask);
}

} // extern "C"
