// The kernel stand-in: tasks on their own stacks, priority ready queues, yield, sleep in ticks,
// blocking for drivers, and a modelled heap.
//
// Contract (what the firmware relies on):
// - One FIFO ready queue per priority (0..3). The scheduler runs the head of the highest non-empty
//   queue. No time slicing and no preemption among tasks: a task runs until it yields or blocks.
// - A yield moves the runner to the back of its queue. A task woken (tick, driver completion, lock
//   hand-over) joins the back of its queue; the runner is not interrupted for it.
// - `sleep(n)` with n > 0 ends at the n-th tick interrupt after the call; ticks come every
//   kTickPeriod exactly (from virtual time 0), so a sleep lasts more than n-1 and at most n
//   periods. `sleep(0)` is a yield.
// - The idle task (priority 0) runs only when every queue is empty; it lets time jump to the next
//   event.
// - Tasks and their stacks are paid from a modelled heap; a creation that does not fit fails and
//   allocates nothing. Later platform allocations (per-task driver contexts) use the same heap.
// - Every task-side call runs on the simulator's thread inside a task context; `wake` may also be
//   called from event (interrupt) context. The scheduler's step (due events, idle time, the
//   choice of the next task) runs on the stack of the task giving up the CPU, which then switches
//   straight to the next one; `run` gets the CPU back only when the run ends.
// - Cost: a loop pass costs the board's pass cost, charged at its closing yield.
// - Idle fast-forward: once every ready task's latest pass only polled (no platform call, no time
//   spent before its closing cost, nothing a task can see changed during it, the memory tasks
//   read (task_memory) as it was, closed by the launcher's yield), the following rounds are
//   identical until something changes what tasks see, so the scheduler skips whole rounds,
//   counting their passes, and runs the events that fall in them at their own times inside the
//   pass they fall in. A polling pass reads nothing but that memory and which tasks are ready (any
//   other read is a platform call), so the skip is sound by construction: after every event it
//   runs and after every stretch of whole rounds it compares the memory with its copy, and the
//   first difference, whoever wrote it (an interrupt handler, the host, a debugger that stopped
//   the process), ends the skip where the reference would first have seen it. A pass that stores
//   without calling the platform changes the memory and so is not quiet.
//   Board::task_visible_changes is the fast, announced form of the same: an event that changes
//   nothing a task sees (a tick that wakes nobody, a conversion, a byte leaving the wire) declares
//   itself inert; what the memory cannot show (a task made ready) is noted. In `verify` mode a
//   difference that nobody announced stops the run (RunEnd::fast_forward_unsound) naming the time
//   and the word: it checks that the announcements are complete, so a debugger's writes, which
//   are never announced, belong to `on`.
// - A paced run polls the host (and so may sleep for the wall clock) at every tick, each a queued
//   event that bounds a stretch: a write made during a sleep is seen at the tick that slept, as
//   without fast-forward.
// - Ticks with fast-forward: the count is a function of time; a tick is a timeline event only
//   where a sleeper wakes, where the host is polled (every tick when the board asks for it, else
//   every kHostPollTicks) or where another event falls on its instant, and there it runs exactly
//   where a tick scheduled by the previous tick would. Without fast-forward every tick is an event.
// - Both are invisible: the same events happen at the same virtual times, in the same order, with
//   or without fast-forward.
#pragma once

#include "board/board.h"
#include "board/check.h"
#include "board/task_memory.h"
#include "platform/kernel/context.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavrel::kernel {

class Kernel;

struct Task {
  using Entry = void (*)(std::uintptr_t, std::uintptr_t);
  enum class State { ready, running, blocked };

  std::string name;
  int priority = 0;
  Entry entry = nullptr;
  std::uintptr_t arg0 = 0;
  std::uintptr_t arg1 = 0;
  std::size_t stack_bytes = 0;
  // Driver context slot (the I2C layer keeps its per-task buffers here).
  void* env = nullptr;

  State state = State::ready;
  bool has_run = false;
  std::uint64_t passes = 0;
  // The current pass gave up the CPU before its end (slept, blocked or yielded inside the loop).
  bool suspended_mid_pass = false;
  std::size_t index = 0; // creation order
  Kernel* kernel = nullptr;
  std::unique_ptr<ExecutionContext> context;
};

// A FIFO of ready tasks: a ring of task pointers that doubles when full. A task is in at most one
// queue, so it stops growing at the number of tasks; a pass then pushes and pops with a mask and
// no allocation. Reading or taking the front of an empty queue is an internal error (checked:
// where the caller has just asked `empty()`, the check folds into its test).
class TaskQueue {
public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  Task* front() const {
    TAVREL_CHECK(count_ != 0, "a task is taken only from a ready queue that holds one");
    return ring_[head_];
  }
  // The i-th task from the front, i < size().
  Task* operator[](std::size_t i) const { return ring_[(head_ + i) & mask_]; }
  void pop_front() {
    TAVREL_CHECK(count_ != 0, "a task is taken only from a ready queue that holds one");
    head_ = (head_ + 1) & mask_;
    --count_;
  }
  void push_back(Task* task) {
    if (count_ == ring_.size()) {
      grow();
    }
    ring_[(head_ + count_) & mask_] = task;
    ++count_;
  }

private:
  void grow();
  std::vector<Task*> ring_; // a power of two in size, or empty
  std::size_t mask_ = 0;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

class Kernel : private Timeline::InstantWatch {
public:
  static constexpr int kPriorities = 4;
  static constexpr std::size_t kDefaultHeapBytes = 55'832;
  // Modelled size of a task record in the kernel heap, besides its stack.
  static constexpr std::size_t kTaskRecordBytes = 80;
  // Heap blocks are rounded up to this granule.
  static constexpr std::size_t kHeapGranule = 8;

  Kernel(Board& board, std::size_t heap_bytes);
  enum class FastForward { off, on, verify };
  // On by default; off only to show that it changes nothing; verify to check its announcements.
  void set_fast_forward(FastForward mode) { fast_forward_ = mode; }
  void set_fast_forward(bool enabled) {
    fast_forward_ = enabled ? FastForward::on : FastForward::off;
  }
  std::uint64_t rounds_skipped() const { return rounds_skipped_; }
  // The memory a polling pass reads: whoever builds the kernel adds the firmware's data to it
  // before the run.
  TaskMemory& task_memory() { return task_memory_; }
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  Board& board() { return board_; }

  // Runs `observer` wherever a change of the node's memory becomes observable: after every queued
  // event (an interrupt handler, a host write, a scenario step) and whenever a task is given the
  // CPU (what the task before it stored is then in memory). Between two such points no task
  // runs and no event happens, so an observer that reads a variable at each sees every value it
  // takes, each at the first point it could be seen. Observers read; they change nothing a task
  // sees. Added before or during the run, never removed; free while there are none.
  void observe_changes(std::function<void()> observer);

  // Returns nullptr when the heap cannot hold the record and the stack; *error then names the task.
  Task* create_task(const std::string& name, int priority, Task::Entry entry, std::uintptr_t arg0,
                    std::uintptr_t arg1, std::size_t stack_bytes, std::string* error);

  // Modelled heap. Returns false (and allocates nothing) when `bytes` do not fit.
  bool allocate(std::size_t bytes);
  std::size_t heap_size() const { return heap_size_; }
  std::size_t heap_used() const { return heap_used_; }

  // Starts the tick and runs tasks until the board's run ends. Returns then.
  void run();
  bool running() const { return running_; }

  // Pausing a run, so its owner can look at the node and act on it between two steps:
  // `request_pause()` (from a timeline event, at the virtual time the owner asked for) makes the
  // kernel stop at its next scheduling point, where no task is mid-step. There `run()` calls the
  // pause hook (the owner's, set before the run), which returns when the owner resumes; the run
  // then goes on from exactly where it stopped. Nothing of the run differs from one that was never
  // paused: the pause changes no virtual time, no queue and nothing a task sees, and
  // fast-forward skips no rounds while a pause is pending. A pause requested when the run is
  // ending is no pause. Without a hook a requested pause is a fault (checked).
  void set_pause_hook(std::function<void()> hook) { pause_hook_ = std::move(hook); }
  void request_pause() { pause_requested_ = true; }
  bool pause_requested() const { return pause_requested_; }

  Task* current() { return current_; }
  // Ticks come every kTickPeriod from virtual time 0: the number come so far.
  std::uint64_t ticks() const;
  std::uint64_t idle_entries() const { return idle_entries_; }
  const std::vector<std::unique_ptr<Task>>& tasks() const { return tasks_; }

  // --- called from the running task ---
  // End of a loop pass: charge the pass, count it, yield.
  void end_pass();
  void yield();
  void sleep(std::uint32_t ticks);
  // Gives up the CPU until `wake` makes the task ready again; `reason` goes into the trace.
  void block(const char* reason);
  // If the run is ending, leaves the current task for good (never returns to it). Called at every
  // point where a task spends time without giving way (busy waits).
  void check_end() {
    if (board_.ending() && current_ != nullptr) {
      leave_for_good();
    }
  }

  // --- from anywhere on the simulator thread (tasks, events) ---
  void wake(Task* task);

private:
  static void task_body(void* task);
  [[noreturn]] void leave_for_good();
  // Gives the CPU back to run() at the end of the run; the task is never resumed.
  [[noreturn]] static void suspend_for_good(Task* task);
  void need_tick(std::uint64_t tick);
  void place_tick(std::uint64_t tick);
  void on_tick(std::uint64_t tick);
  void before_scheduling(Picoseconds when) override;
  void after_scheduling(Picoseconds when) override;
  // Gives up the CPU: runs the scheduler's step and hands over to the next task.
  void switch_away();
  // The next task to run, after the due events and any idle time; nullptr once the run is ending.
  Task* pick_next();
  // Nothing is ready: time jumps to the next event. False once the run is ending.
  bool idle_until_next_event();
  // Makes `next` the running task and notes what its pass starts from.
  void dispatch(Task* next);
  void note_first_run(Task* task);
  void make_ready(Task* task);
  // Whether rounds may be skipped (one ready queue, all of its tasks quiet), then the skip. The
  // scheduler asks at every pass, so the test is kept apart from the skip's larger frame.
  void skip_quiet_rounds();
  void skip_rounds_of(TaskQueue& queue);
  // After a skipped stretch or a pass with an event inside a skip (begun at `since`): whether
  // what tasks see is as the quiet passes saw it. `announced` says whether a change was noted; an
  // unannounced difference in the memory ends the skip too, and in verify mode the run.
  bool still_quiet(bool announced, Picoseconds since);

  Board& board_;
  std::size_t heap_size_;
  std::size_t heap_used_ = 0;
  std::vector<std::unique_ptr<Task>> tasks_;
  TaskQueue ready_[kPriorities];
  // Sleepers by wake tick; same-tick sleepers wake in the order they went to sleep.
  std::multimap<std::uint64_t, Task*> sleepers_;
  Task* current_ = nullptr;
  // Tick events by tick: at every tick while the host is polled at every tick or fast-forward is
  // off, else only where a sleeper wakes, the host is polled (every kHostPollTicks) or another
  // event shares the instant.
  static constexpr std::uint64_t kHostPollTicks = 64;
  std::uint64_t first_host_poll_ = 1;
  std::map<std::uint64_t, Timeline::EventId> tick_events_;
  bool every_tick_ = true;
  bool placing_tick_ = false;
  bool pause_requested_ = false;
  std::function<void()> pause_hook_;
  std::uint64_t next_host_poll_ = 0;
  std::uint64_t idle_entries_ = 0;
  bool running_ = false;

  // Fast-forward bookkeeping: activity counters when the running task was resumed, and how many
  // passes in a row only polled.
  FastForward fast_forward_ = FastForward::on;
  TaskMemory task_memory_;
  std::uint64_t changes_at_resume_ = 0;
  Picoseconds time_at_resume_ = 0;
  std::uint64_t calls_at_resume_ = 0;
  std::size_t quiet_passes_ = 0;
  std::uint64_t rounds_skipped_ = 0;
  std::vector<std::function<void()>> change_observers_;
  void run_change_observers() {
    for (const auto& observer : change_observers_) {
      observer();
    }
  }
};

} // namespace tavrel::kernel
