#include "platform/kernel/context.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#if defined(TAVREL_CONTEXT_UCONTEXT)
#include <sanitizer/common_interface_defs.h>
#include <ucontext.h>
#else
#include <boost/context/detail/fcontext.hpp>
#endif

namespace tavrel::kernel {

namespace {

// Host stack with a PROT_NONE guard page at its low end.
class GuardedStack {
public:
  explicit GuardedStack(std::size_t bytes) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    usable_ = (bytes + page - 1) / page * page;
    mapped_ = usable_ + page;
    void* memory =
        mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      throw std::bad_alloc();
    }
    if (mprotect(memory, page, PROT_NONE) != 0) {
      munmap(memory, mapped_);
      throw std::bad_alloc();
    }
    base_ = static_cast<char*>(memory);
    bottom_ = base_ + page;
  }
  ~GuardedStack() { munmap(base_, mapped_); }
  GuardedStack(const GuardedStack&) = delete;
  GuardedStack& operator=(const GuardedStack&) = delete;

  char* bottom() const { return bottom_; }
  char* top() const { return bottom_ + usable_; }
  std::size_t size() const { return usable_; }

private:
  char* base_ = nullptr;
  char* bottom_ = nullptr;
  std::size_t usable_ = 0;
  std::size_t mapped_ = 0;
};

[[noreturn]] void body_returned() {
  std::fputs("tavrel: internal error: a task body returned\n", stderr);
  std::abort();
}

} // namespace

#if defined(TAVREL_CONTEXT_UCONTEXT)

struct ExecutionContext::Impl {
  Body body;
  void* argument;
  GuardedStack stack;
  ucontext_t own{};
  // Where the owner's registers were saved by the `resume()` that started this run of contexts. A
  // ucontext_t holds pointers into itself, so it is shared through a pointer, never copied.
  ucontext_t resumed_from{};
  ucontext_t* owner = &resumed_from;
  const void* owner_stack_bottom = nullptr;
  std::size_t owner_stack_size = 0;

  Impl(Body b, void* a, std::size_t bytes) : body(b), argument(a), stack(bytes) {}

  // After a body's own switch returns: the sanitizer learns which stack it left. Only a return
  // through the owner's `resume()` says where the owner's stack is; a switch from another body
  // carried the owner's stack over beforehand.
  void landed(void* fake_stack, bool from_owner) {
    if (from_owner) {
      __sanitizer_finish_switch_fiber(fake_stack, &owner_stack_bottom, &owner_stack_size);
    } else {
      __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
    }
  }

  static void entry(unsigned high, unsigned low) {
    auto* self = reinterpret_cast<Impl*>((static_cast<std::uintptr_t>(high) << 32) | low);
    self->landed(nullptr, arrived_from_owner);
    self->body(self->argument);
    body_returned();
  }
  // Set by the side that switches, read by the side that lands (one simulator thread).
  static inline bool arrived_from_owner = false;
};

ExecutionContext::ExecutionContext(Body body, void* argument, std::size_t stack_bytes)
    : impl_(std::make_unique<Impl>(body, argument, stack_bytes)) {
  Impl& impl = *impl_;
  getcontext(&impl.own);
  impl.own.uc_stack.ss_sp = impl.stack.bottom();
  impl.own.uc_stack.ss_size = impl.stack.size();
  impl.own.uc_link = nullptr;
  const auto address = reinterpret_cast<std::uintptr_t>(&impl);
  makecontext(&impl.own, reinterpret_cast<void (*)()>(&Impl::entry), 2,
              static_cast<unsigned>(address >> 32), static_cast<unsigned>(address & 0xFFFFFFFFu));
}

ExecutionContext::~ExecutionContext() = default;

void ExecutionContext::resume() {
  void* fake_stack = nullptr;
  impl_->owner = &impl_->resumed_from;
  Impl::arrived_from_owner = true;
  __sanitizer_start_switch_fiber(&fake_stack, impl_->stack.bottom(), impl_->stack.size());
  swapcontext(&impl_->resumed_from, &impl_->own);
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
}

void ExecutionContext::suspend() {
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, impl_->owner_stack_bottom, impl_->owner_stack_size);
  swapcontext(&impl_->own, impl_->owner);
  impl_->landed(fake_stack, Impl::arrived_from_owner);
}

void ExecutionContext::switch_to(ExecutionContext& next) {
  Impl& to = *next.impl_;
  to.owner = impl_->owner;
  to.owner_stack_bottom = impl_->owner_stack_bottom;
  to.owner_stack_size = impl_->owner_stack_size;
  Impl::arrived_from_owner = false;
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, to.stack.bottom(), to.stack.size());
  swapcontext(&impl_->own, &to.own);
  impl_->landed(fake_stack, Impl::arrived_from_owner);
}

const char* ExecutionContext::backend() {
  return "ucontext";
}

#else

namespace ctx = boost::context::detail;

struct ExecutionContext::Impl {
  Body body;
  void* argument;
  GuardedStack stack;
  ctx::fcontext_t own = nullptr;
  ctx::fcontext_t owner = nullptr;

  // What every jump carries: who jumped (nullptr: the owner) and to whom. The side that lands
  // stores the jumper's saved state where it belongs, since only the landing side receives it.
  struct Hop {
    Impl* from;
    Impl* to;
  };

  Impl(Body b, void* a, std::size_t bytes) : body(b), argument(a), stack(bytes) {}

  // In a body whose jump just returned (or whose first run began).
  void landed(ctx::transfer_t back) {
    const Hop* hop = static_cast<const Hop*>(back.data);
    if (hop->from == nullptr) {
      owner = back.fctx;
    } else {
      hop->from->own = back.fctx;
    }
  }

  static void entry(ctx::transfer_t from) {
    Impl* self = static_cast<const Hop*>(from.data)->to;
    self->landed(from);
    self->body(self->argument);
    body_returned();
  }
};

ExecutionContext::ExecutionContext(Body body, void* argument, std::size_t stack_bytes)
    : impl_(std::make_unique<Impl>(body, argument, stack_bytes)) {
  impl_->own = ctx::make_fcontext(impl_->stack.top(), impl_->stack.size(), &Impl::entry);
}

ExecutionContext::~ExecutionContext() = default;

void ExecutionContext::resume() {
  Impl::Hop hop{nullptr, impl_.get()};
  const ctx::transfer_t back = ctx::jump_fcontext(impl_->own, &hop);
  // Back in the owner: some body (this one or one it switched to) suspended.
  static_cast<const Impl::Hop*>(back.data)->from->own = back.fctx;
}

void ExecutionContext::suspend() {
  Impl::Hop hop{impl_.get(), nullptr};
  impl_->landed(ctx::jump_fcontext(impl_->owner, &hop));
}

void ExecutionContext::switch_to(ExecutionContext& next) {
  Impl& to = *next.impl_;
  to.owner = impl_->owner;
  Impl::Hop hop{impl_.get(), &to};
  impl_->landed(ctx::jump_fcontext(to.own, &hop));
}

const char* ExecutionContext::backend() {
  return "fcontext";
}

#endif

} // namespace tavrel::kernel
