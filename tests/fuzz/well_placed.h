// What every refusal of a file's reader must look like, as the fuzzers check it: one line that
// starts "PATH:LINE:COL:", line and column whole numbers from 1 without leading zeros.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::fuzz {

inline bool well_placed(const std::string& error, std::string_view path) {
  const std::string prefix = std::string(path) + ':';
  if (error.rfind(prefix, 0) != 0 || error.find('\n') != std::string::npos) {
    return false;
  }
  std::size_t at = prefix.size();
  for (int field = 0; field < 2; ++field) {
    std::size_t digits = 0;
    while (at < error.size() && error[at] >= '0' && error[at] <= '9') {
      ++at;
      ++digits;
    }
    if (digits == 0 || error[at - digits] == '0' || at >= error.size() || error[at] != ':') {
      return false;
    }
    ++at;
  }
  return true;
}

} // namespace tavrel::fuzz
