// Text helpers the unit and system tests share.
//
// Contract:
// - Header-only, test code only, no layer needed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace tavrel::testing {

// The lines of `text`, without their line ends; a last line without one counts, an empty text has
// none.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

} // namespace tavrel::testing
