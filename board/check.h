// The one policy for broken invariants: a condition that can only fail through a bug in the
// simulator (never through bad input, which gets an error message of its own) stops the process at
// once, naming the invariant and where it is stated.
//
// Contract:
// - TAVREL_CHECK(condition, "invariant") evaluates `condition` once; when it is false it writes
//   `tavrel: internal error: <invariant> (<file>:<line>)` and a newline on stderr and aborts. It
//   costs one branch when the condition holds, in every build.
// - Safe from any thread; it touches nothing but stderr.
#pragma once

namespace tavrel::detail {

[[noreturn]] void internal_error(const char* invariant, const char* file, int line);

} // namespace tavrel::detail

#define TAVREL_CHECK(condition, invariant)                                                         \
  do {                                                                                             \
    if (!(condition)) [[unlikely]] {                                                               \
      ::tavrel::detail::internal_error(invariant, __FILE__, __LINE__);                             \
    }                                                                                              \
  } while (false)
