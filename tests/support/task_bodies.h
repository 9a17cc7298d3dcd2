// The one trampoline that runs test bodies as kernel tasks, as the launcher runs the sketch's tabs:
// `setup` once, then `loop` for ever, each pass closed by the kernel's `end_pass` (its yield and
// pass cost).
//
// Contract:
// - Header-only, test code only. Tasks are created at priority 2 with 2,048-byte stacks, as the
//   launcher creates them, in call order; a creation the heap cannot hold fails the test.
// - The bodies must outlive every run of the kernel they were added to; a kernel never resumes a
//   task after its run has ended.
// - Bodies run on task stacks that are freed without unwinding when the run ends: they must keep
//   no owning objects (strings, vectors) alive across a blocking call.
// - `fail_on_stall` turns a task that never gives way again into a failed assertion and an ended
//   run, where it would otherwise hang the test until ctest's time-out. It sees a stall that
//   begins more than its limit before the run's end; after the end, virtual time no longer moves
//   and no tick comes to look.
#pragma once

#include "board/board.h"
#include "board/time.h"
#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

namespace tavrel {

// How a run ended, by name in test failure messages.
inline void PrintTo(RunEnd end, std::ostream* out) {
  *out << describe(end);
}

} // namespace tavrel

namespace tavrel::testing {

class TaskBodies {
public:
  explicit TaskBodies(kernel::Kernel& kernel) : kernel_(&kernel) {}
  TaskBodies(const TaskBodies&) = delete;
  TaskBodies& operator=(const TaskBodies&) = delete;

  kernel::Task* add(const std::string& name, std::function<void()> setup,
                    std::function<void()> loop) {
    bodies_.push_back({std::move(setup), std::move(loop), kernel_});
    std::string error;
    kernel::Task* task =
        kernel_->create_task(name, 2, &TaskBodies::run,
                             reinterpret_cast<std::uintptr_t>(&bodies_.back()), 0, 2048, &error);
    EXPECT_NE(task, nullptr) << error;
    return task;
  }

  // A task whose every pass is `loop`.
  kernel::Task* add(const std::string& name, std::function<void()> loop) {
    return add(
        name, [] {}, std::move(loop));
  }

private:
  struct Body {
    std::function<void()> setup;
    std::function<void()> loop;
    kernel::Kernel* kernel;
  };

  static void run(std::uintptr_t body_address, std::uintptr_t) {
    Body& body = *reinterpret_cast<Body*>(body_address);
    body.setup();
    for (;;) {
      body.loop();
      body.kernel->end_pass();
    }
  }

  kernel::Kernel* kernel_;
  // A deque: adding a body never moves the ones running tasks point at.
  std::deque<Body> bodies_;
};

// A watchdog in virtual time for a fault whose only other sign is a hang: a task that holds the
// CPU for good (a wait that lost its bound polls for ever, and once the run's end has come, time
// stands still under it). At every kernel tick it looks at `task`; once the task has been the
// running one at every tick for longer than `limit` without closing a pass, it fails the calling
// test naming the task, ends the run (RunEnd::halted) and leaves the task there, as the end of a
// run leaves a busy waiter (Kernel::check_end). The run then returns and the test's own
// assertions follow. `limit` must exceed the longest stretch the task may legitimately run
// without giving way.
inline void fail_on_stall(kernel::Kernel& kernel, const kernel::Task& task, Picoseconds limit) {
  struct Watch {
    Picoseconds since;
    std::uint64_t passes;
  };
  Board& board = kernel.board();
  auto watch = std::make_shared<Watch>(Watch{board.now(), task.passes});
  board.add_host_hook(
      [&kernel, &board, &task, limit, watch] {
        if (kernel.current() != &task || task.passes != watch->passes) {
          *watch = Watch{board.now(), task.passes};
          return;
        }
        if (board.now() - watch->since > limit && !board.ending()) {
          ADD_FAILURE() << "task " << task.name << " has run for "
                        << to_seconds(board.now() - watch->since)
                        << " s of virtual time without giving way";
          board.request_end(RunEnd::halted, task.name + " stalled");
          kernel.check_end(); // does not return
        }
      },
      /*every_tick=*/true);
}

} // namespace tavrel::testing
