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
#pragma once

#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>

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

} // namespace tavrel::testing
