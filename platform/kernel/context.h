// An execution context: a body of code on its own host stack that can be suspended and resumed.
//
// Contract:
// - `resume()` is called by the owner (the scheduler) and runs the body until the body calls
//   `suspend()`, which returns to the owner. A context is resumed by one owner at a time.
// - `switch_to(next)`, called by a running body, suspends it and runs `next` (a context not
//   running) in its place, without passing through the owner: `next` takes over the owner, so its
//   `suspend()` returns to the owner's `resume()`, whichever context the owner resumed. The
//   suspended body goes on when the owner resumes it or another body switches to it. One switch
//   instead of two through the owner: the scheduler hands the CPU from task to task this way.
// - The body must never return; the context aborts the process if it does.
// - Stacks are host memory of generous size with an inaccessible guard page below them, so an
//   overflow faults at once instead of corrupting a neighbour.
// - Destroying a suspended context frees its stack without unwinding it: bodies keep no owning
//   objects on their stacks across a suspension.
// - Two back ends, chosen at build time: Boost.Context fcontext (normal builds) and ucontext with
// the
//   AddressSanitizer fiber annotations (sanitizer builds, TAVREL_CONTEXT_UCONTEXT).
#pragma once

#include <cstddef>
#include <memory>

namespace tavrel::kernel {

class ExecutionContext {
public:
  using Body = void (*)(void* argument);
  static constexpr std::size_t kDefaultStackBytes = 256 * 1024;

  ExecutionContext(Body body, void* argument, std::size_t stack_bytes = kDefaultStackBytes);
  ~ExecutionContext();
  ExecutionContext(const ExecutionContext&) = delete;
  ExecutionContext& operator=(const ExecutionContext&) = delete;

  void resume();
  void suspend();
  void switch_to(ExecutionContext& next);

  // Name of the back end, for summaries and benchmarks.
  static const char* backend();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace tavrel::kernel
