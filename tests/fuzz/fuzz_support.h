// What the fuzzers share: a broken promise traps (libFuzzer keeps the input that did it), and what
// every refusal of a file's reader must look like.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::fuzz {

inline void require(bool promise) {
  if (!promise) {
    __builtin_trap();
  }
}

// One line that starts "PATH:LINE:COL:", line and column whole numbers from 1 without leading
// zeros.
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
