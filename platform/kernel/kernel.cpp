#include "platform/kernel/kernel.h"

#include "board/check.h"
#include "board/time.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tavrel::kernel {

namespace {
std::size_t round_to_granule(std::size_t bytes) {
  return (bytes + Kernel::kHeapGranule - 1) / Kernel::kHeapGranule * Kernel::kHeapGranule;
}
} // namespace

void TaskQueue::grow() {
  std::vector<Task*> larger(ring_.empty() ? 8 : 2 * ring_.size());
  for (std::size_t i = 0; i < count_; ++i) {
    larger[i] = (*this)[i];
  }
  ring_ = std::move(larger);
  mask_ = ring_.size() - 1;
  head_ = 0;
}

Kernel::Kernel(Board& board, std::size_t heap_bytes) : board_(board), heap_size_(heap_bytes) {}

Kernel::~Kernel() {
  if (!change_observers_.empty()) {
    board_.timeline().after_each_event(nullptr); // it calls this kernel
  }
}

bool Kernel::allocate(std::size_t bytes) {
  const std::size_t need = round_to_granule(bytes);
  if (need > heap_size_ - heap_used_) {
    return false;
  }
  heap_used_ += need;
  return true;
}

Task* Kernel::create_task(const std::string& name, int priority, Task::Entry entry,
                          std::uintptr_t arg0, std::uintptr_t arg1, std::size_t stack_bytes,
                          std::string* error) {
  if (priority < 0 || priority >= kPriorities) {
    *error = "task '" + name + "': priority " + std::to_string(priority) + " out of range";
    return nullptr;
  }
  const std::size_t need = round_to_granule(kTaskRecordBytes) + round_to_granule(stack_bytes);
  if (need > heap_size_ - heap_used_) {
    *error = "no heap memory for task '" + name + "' (needs " + std::to_string(need) + " bytes, " +
             std::to_string(heap_size_ - heap_used_) + " of " + std::to_string(heap_size_) +
             " free)";
    return nullptr;
  }
  heap_used_ += need;
  auto task = std::make_unique<Task>();
  task->name = name;
  task->priority = priority;
  task->entry = entry;
  task->arg0 = arg0;
  task->arg1 = arg1;
  task->stack_bytes = stack_bytes;
  task->index = tasks_.size();
  task->kernel = this;
  task->context = std::make_unique<ExecutionContext>(&Kernel::task_body, task.get());
  Task* raw = task.get();
  tasks_.push_back(std::move(task));
  ready_[priority].push_back(raw);
  if (board_.trace().enabled()) {
    board_.trace().write(board_.now(), "task_created",
                         {{"task", name}, {"priority", priority}, {"stack", stack_bytes}});
  }
  return raw;
}

void Kernel::task_body(void* argument) {
  Task* task = static_cast<Task*>(argument);
  task->entry(task->arg0, task->arg1);
}

std::uint64_t Kernel::ticks() const {
  const Picoseconds now = board_.now();
  auto come = static_cast<std::uint64_t>(now / kTickPeriod);
  // At a tick instant, the tick has not come while its event is still due.
  if (come > 0 && now % kTickPeriod == 0 && tick_events_.count(come) != 0) {
    --come;
  }
  return come;
}

void Kernel::need_tick(std::uint64_t tick) {
  if (tick_events_.count(tick) == 0) {
    place_tick(tick);
  }
}

void Kernel::place_tick(std::uint64_t tick) {
  placing_tick_ = true;
  const auto found = tick_events_.find(tick);
  if (found != tick_events_.end()) {
    board_.timeline().cancel(found->second);
  }
  tick_events_[tick] = board_.timeline().at(static_cast<Picoseconds>(tick) * kTickPeriod,
                                            [this, tick] { on_tick(tick); });
  placing_tick_ = false;
}

// With a tick event at every tick, tick n is scheduled while tick n-1 runs: it runs after the
// events at its instant scheduled before then and before those scheduled later. Ticks that are
// events only where needed keep exactly that order: an event scheduled at a tick instant once the
// tick before has come gets the tick event placed before it; one scheduled earlier gets it placed
// (again) after it. A tick without an event wakes nobody and polls nothing, so where it falls
// among the events of its instant changes nothing.
void Kernel::before_scheduling(Picoseconds when) {
  if (placing_tick_) {
    return;
  }
  const auto tick = static_cast<std::uint64_t>(when / kTickPeriod);
  if (tick == ticks() + 1) {
    need_tick(tick);
  }
}

void Kernel::after_scheduling(Picoseconds when) {
  if (placing_tick_) {
    return;
  }
  const auto tick = static_cast<std::uint64_t>(when / kTickPeriod);
  if (tick > ticks() + 1) {
    place_tick(tick);
  }
}

void Kernel::on_tick(std::uint64_t tick) {
  // A tick by itself changes nothing a task sees; a sleeper it wakes is noted by make_ready.
  board_.timeline().declare_inert();
  tick_events_.erase(tick);
  while (!sleepers_.empty() && sleepers_.begin()->first <= tick) {
    Task* task = sleepers_.begin()->second;
    sleepers_.erase(sleepers_.begin());
    make_ready(task);
  }
  if (tick >= next_host_poll_) {
    // Every kHostPollTicks from the first poll the kernel polls whether it polls every tick or
    // not: those are the polls common to all steppings.
    board_.poll_host((tick - first_host_poll_) % kHostPollTicks == 0);
    next_host_poll_ = tick + (every_tick_ ? 1 : kHostPollTicks);
    need_tick(next_host_poll_);
  }
}

void Kernel::run() {
  running_ = true;
  every_tick_ = fast_forward_ == FastForward::off || board_.host_needs_every_tick();
  task_memory_.take_snapshot();
  if (!every_tick_) {
    board_.timeline().watch_instants(kTickPeriod, this);
  }
  next_host_poll_ = ticks() + 1;
  first_host_poll_ = next_host_poll_;
  need_tick(next_host_poll_);
  board_.pacer().start(board_.now());
  // Tasks hand the CPU to one another (switch_away); the run comes back here only to end or to
  // pause.
  for (;;) {
    Task* next = pick_next();
    if (next == nullptr) {
      if (board_.ending() || !pause_requested_) {
        break;
      }
      TAVREL_CHECK(static_cast<bool>(pause_hook_),
                   "a run is paused only by an owner that resumes it");
      pause_hook_();
      pause_requested_ = false;
      continue;
    }
    dispatch(next);
    next->context->resume();
  }
  pause_requested_ = false;
  board_.timeline().watch_instants(kTickPeriod, nullptr);
  running_ = false;
}

// Inlined into the scheduler's step, its caller at every pass.
__attribute__((always_inline)) inline Task* Kernel::pick_next() {
  for (;;) {
    if (board_.ending() || pause_requested_) {
      return nullptr;
    }
    board_.timeline().run_due();
    if (board_.ending() || pause_requested_) {
      return nullptr;
    }
    for (int priority = kPriorities - 1; priority >= 0; --priority) {
      if (!ready_[priority].empty()) {
        Task* next = ready_[priority].front();
        ready_[priority].pop_front();
        return next;
      }
    }
    if (!idle_until_next_event()) {
      return nullptr;
    }
  }
}

__attribute__((noinline)) bool Kernel::idle_until_next_event() {
  // The idle task: nothing is ready, so time jumps to the next event.
  ++idle_entries_;
  quiet_passes_ = 0;
  const auto due = board_.timeline().next_time();
  if (!due) {
    board_.request_end(RunEnd::idle_forever);
    return false;
  }
  board_.timeline().advance_to(*due);
  return true;
}

void Kernel::dispatch(Task* next) {
  current_ = next;
  next->state = Task::State::running;
  if (!next->has_run) [[unlikely]] {
    note_first_run(next);
  }
  changes_at_resume_ = board_.task_visible_changes();
  time_at_resume_ = board_.now();
  calls_at_resume_ = board_.platform_calls();
  if (!change_observers_.empty()) [[unlikely]] {
    run_change_observers();
  }
}

__attribute__((noinline, cold)) void Kernel::note_first_run(Task* task) {
  task->has_run = true;
  if (board_.trace().enabled()) {
    board_.trace().write(board_.now(), "task_first_run", {{"task", task->name}});
  }
}

void Kernel::observe_changes(std::function<void()> observer) {
  change_observers_.push_back(std::move(observer));
  if (change_observers_.size() == 1) {
    board_.timeline().after_each_event([this] { run_change_observers(); });
  }
}

void Kernel::skip_quiet_rounds() {
  // Only the one queue the runner went back to may hold tasks, and each of them must have made a
  // quiet pass since anything a task can see last changed: then every further round repeats the
  // last one exactly, until something changes what they see.
  TaskQueue* queue = nullptr;
  for (auto& candidate : ready_) {
    if (!candidate.empty()) {
      if (queue != nullptr) {
        return;
      }
      queue = &candidate;
    }
  }
  if (queue == nullptr || quiet_passes_ < queue->size()) {
    return;
  }
  skip_rounds_of(*queue);
}

__attribute__((noinline)) void Kernel::skip_rounds_of(TaskQueue& ready) {
  TaskQueue* queue = &ready;
  const Picoseconds pass = board_.cost().pass;
  const Picoseconds round = static_cast<Picoseconds>(queue->size()) * pass;
  for (;;) {
    if (board_.ending()) {
      return;
    }
    // Stream events change nothing a task sees: advance_to runs them inside the skipped rounds.
    const auto next_event = board_.timeline().next_queued_time();
    if (!next_event) {
      return;
    }
    // Whole rounds that end strictly before the next event: no event can tell them from real ones.
    const Picoseconds rounds = (*next_event - board_.now() - 1) / round;
    if (rounds > 0) {
      for (std::size_t i = 0; i < queue->size(); ++i) {
        (*queue)[i]->passes += static_cast<std::uint64_t>(rounds);
      }
      rounds_skipped_ += static_cast<std::uint64_t>(rounds);
      const std::uint64_t changes_before = board_.task_visible_changes();
      const Picoseconds stretch_start = board_.now();
      board_.timeline().advance_to(board_.now() + rounds * round);
      TAVREL_CHECK(board_.task_visible_changes() == changes_before,
                   "a stream's events change nothing a task sees");
      if (!still_quiet(false, stretch_start)) {
        return;
      }
    }
    // The event falls within the pass of the queue's task `within` (a pass spans (start, end]: an
    // event at its end runs in the pass's own closing spend). The tasks before it make their
    // passes as before; that task's pass spends its time with the event in it, as end_pass would.
    const auto within = static_cast<std::size_t>((*next_event - board_.now() - 1) / pass);
    for (std::size_t i = 0; i < within; ++i) {
      Task* task = queue->front();
      queue->pop_front();
      ++task->passes;
      queue->push_back(task);
    }
    board_.timeline().advance_to(board_.now() + static_cast<Picoseconds>(within) * pass);
    Task* task = queue->front();
    queue->pop_front();
    current_ = task;
    task->state = Task::State::running;
    const std::uint64_t changes_before = board_.task_visible_changes();
    const Picoseconds pass_start = board_.now();
    ++task->passes;
    board_.spend(pass);
    task->state = Task::State::ready;
    ready_[task->priority].push_back(task);
    current_ = nullptr;
    if (!still_quiet(board_.task_visible_changes() != changes_before, pass_start)) {
      return;
    }
  }
}

bool Kernel::still_quiet(bool announced, Picoseconds since) {
  if (!announced && task_memory_.unchanged()) [[likely]] {
    return true;
  }
  if (!announced && fast_forward_ == FastForward::verify && !board_.ending()) {
    const auto difference = task_memory_.first_difference();
    board_.request_end(RunEnd::fast_forward_unsound,
                       "between " + format_duration(since) + " and " +
                           format_duration(board_.now()) + " " + describe(*difference) +
                           " while rounds were skipped, and nothing announced the change");
  }
  // Not quiet: from here the tasks run for real, as after end_pass, whose next pass takes a new
  // copy of the memory.
  quiet_passes_ = 0;
  return false;
}

void Kernel::switch_away() {
  // The scheduler's step, run on the giving-up task's own stack: the next task is resumed from
  // here directly, and the run goes back to run() only when it ends.
  Task* task = current_;
  current_ = nullptr;
  // A skip needs as many quiet passes in a row as there are ready tasks, so at least one. None
  // while a pause is pending: the pause comes at this step, as without fast-forward.
  if (fast_forward_ != FastForward::off && quiet_passes_ > 0 && !pause_requested_) {
    skip_quiet_rounds();
  }
  Task* next = pick_next();
  if (next == nullptr) {
    if (board_.ending()) {
      // The run is ending: no task runs again.
      suspend_for_good(task);
    }
    // A pause: back to run(), which dispatches this task again when it is its turn, as it would
    // have here.
    task->context->suspend();
    return;
  }
  dispatch(next);
  if (next != task) {
    task->context->switch_to(*next->context);
  }
  // Resumed: whoever picked this task dispatched it, so current_ is this task again.
}

void Kernel::leave_for_good() {
  Task* task = current_;
  task->state = Task::State::blocked;
  suspend_for_good(task);
}

void Kernel::suspend_for_good(Task* task) {
  task->context->suspend();
  // The scheduler never resumes a task once the run is ending.
  std::fputs("tavrel: internal error: task resumed after the end of the run\n", stderr);
  std::abort();
}

void Kernel::end_pass() {
  Task* task = current_;
  ++task->passes;
  // A polling pass takes no time of its own: only its closing cost, spent below.
  const bool took_no_time = board_.now() == time_at_resume_;
  board_.spend(board_.cost().pass);
  // Quiet: the whole pass, from its start, ran without giving way, calling the platform, seeing
  // anything change that a task can see or changing the memory tasks read. Only such a pass is
  // sure to repeat itself while nothing changes. The copy of the memory is then as this pass
  // left it, which is what every pass of a skip must find.
  bool quiet = !task->suspended_mid_pass && took_no_time &&
               board_.task_visible_changes() == changes_at_resume_ &&
               board_.platform_calls() == calls_at_resume_;
  if (fast_forward_ != FastForward::off && !task_memory_.unchanged()) {
    task_memory_.take_snapshot();
    quiet = false;
  }
  task->suspended_mid_pass = false;
  quiet_passes_ = quiet ? quiet_passes_ + 1 : 0;
  task->state = Task::State::ready;
  ready_[task->priority].push_back(task);
  switch_away();
}

void Kernel::yield() {
  Task* task = current_;
  task->suspended_mid_pass = true;
  quiet_passes_ = 0;
  task->state = Task::State::ready;
  ready_[task->priority].push_back(task);
  switch_away();
}

void Kernel::sleep(std::uint32_t ticks) {
  if (ticks == 0) {
    yield();
    return;
  }
  Task* task = current_;
  task->suspended_mid_pass = true;
  quiet_passes_ = 0;
  const std::uint64_t wake_tick = this->ticks() + ticks;
  sleepers_.emplace(wake_tick, task);
  if (!every_tick_) {
    need_tick(wake_tick);
  }
  task->state = Task::State::blocked;
  if (board_.trace().enabled()) {
    board_.trace().write(board_.now(), "task_blocked",
                         {{"task", task->name}, {"reason", "sleep"}, {"ticks", ticks}});
  }
  switch_away();
}

void Kernel::block(const char* reason) {
  Task* task = current_;
  task->suspended_mid_pass = true;
  quiet_passes_ = 0;
  task->state = Task::State::blocked;
  if (board_.trace().enabled()) {
    board_.trace().write(board_.now(), "task_blocked", {{"task", task->name}, {"reason", reason}});
  }
  switch_away();
}

void Kernel::wake(Task* task) {
  if (task->state != Task::State::blocked) {
    return;
  }
  make_ready(task);
}

void Kernel::make_ready(Task* task) {
  board_.note_task_visible_change();
  task->state = Task::State::ready;
  ready_[task->priority].push_back(task);
  if (board_.trace().enabled()) {
    board_.trace().write(board_.now(), "task_ready", {{"task", task->name}});
  }
}

} // namespace tavrel::kernel
