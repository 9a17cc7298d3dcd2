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
  ucontext_t owner{};
  const void* owner_stack_bottom = nullptr;
  std::size_t owner_stack_size = 0;

  Impl(Body b, void* a, std::size_t bytes) : body(b), argument(a), stack(bytes) {}

  static void entry(unsigned high, unsigned low) {
    auto* self = reinterpret_cast<Impl*>((static_cast<std::uintptr_t>(high) << 32) | low);
    __sanitizer_finish_switch_fiber(nullptr, &self->owner_stack_bottom, &self->owner_stack_size);
    self->body(self->argument);
    body_returned();
  }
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
  __sanitizer_start_switch_fiber(&fake_stack, impl_->stack.bottom(), impl_->stack.size());
  swapcontext(&impl_->owner, &impl_->own);
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
}

void ExecutionContext::suspend() {
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, impl_->owner_stack_bottom, impl_->owner_stack_size);
  swapcontext(&impl_->own, &impl_->owner);
  __sanitizer_finish_switch_fiber(fake_stack, &impl_->owner_stack_bottom, &impl_->owner_stack_size);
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

  Impl(Body b, void* a, std::size_t bytes) : body(b), argument(a), stack(bytes) {}

  static void entry(ctx::transfer_t from) {
    auto* self = static_cast<Impl*>(from.data);
    self->owner = from.fctx;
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
  const ctx::transfer_t back = ctx::jump_fcontext(impl_->own, impl_.get());
  impl_->own = back.fctx;
}

void ExecutionContext::suspend() {
  const ctx::transfer_t back = ctx::jump_fcontext(impl_->owner, nullptr);
  impl_->owner = back.fctx;
}

const char* ExecutionContext::backend() {
  return "fcontext";
}

#endif

} // namespace tavrel::kernel
