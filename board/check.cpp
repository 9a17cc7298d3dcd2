/*
 * Reports a failed TAVREL_CHECK and ends the process without returning.
 */
#include "board/check.h"

#include <cstdio>
#include <cstdlib>

namespace tavrel::detail {

void internal_error(const char* invariant, const char* file, int line) {
  std::fprintf(stderr, "tavrel: internal error: %s (%s:%d)\n", invariant, file, line);
  // abort() need not flush stdio buffers, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

} // namespace tavrel::detail
