// The page of a hunt (tavrel-sweep hunt): the answer first (how many runs, what was found), then
// a section a group of failures: what failed, the minimal schedule, the command that replays it
// (a copy button), its scenario as written, the schedule it was found as and the shrink steps,
// and a link to the run page of the minimal reproducer (its charts mark the fault windows).
//
// Contract: pure, as html_page.h's `render`; every piece of text is escaped. The run page's link
// is relative to the page's directory, given only when that page exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::sim {

struct HuntPageFinding {
  std::string group;    // "expected tempC_g at 9s equal to 25"
  std::string schedule; // the minimal schedule as a line
  std::string original; // the schedule it was found as
  std::vector<std::string> steps;
  std::string command;  // replays it
  std::string scenario; // the minimal scenario's text
  std::string run_page; // relative link, or empty
};

struct HuntPageInput {
  std::string hunt; // the hunt file as given
  std::uint64_t runs = 0;
  std::vector<HuntPageFinding> findings;
};

std::string hunt_page(const HuntPageInput& input);

} // namespace tavrel::sim
