// The internal-error policy: a broken invariant stops the process with one line on stderr that
// names the invariant and where it is stated.
#include "board/check.h"
#include "board/timeline.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(InternalErrorDeathTest, NamesTheInvariantAndItsPlace) {
  EXPECT_DEATH(TAVREL_CHECK(1 + 1 == 3, "arithmetic holds"),
               "^tavrel: internal error: arithmetic holds \\(.*check_test\\.cpp:[0-9]+\\)\n$");
}

TEST(InternalErrorDeathTest, AnEventInThePastStopsTheRun) {
  Timeline timeline;
  timeline.advance_to(100);
  EXPECT_DEATH(timeline.at(99, [] {}), "tavrel: internal error: an event is never scheduled in "
                                       "the past");
}

} // namespace
} // namespace tavrel
