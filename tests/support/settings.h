// The one way unit tests build a node's settings: `KEY=VALUE` assignments, as `--set` takes them,
// on top of the defaults, through the node's own `settings_from` (so a test's settings are checked
// as a user's are). System tests hand the same assignments to tavrel-sim as `--set` options
// (run_sim.h).
//
// Contract: header-only, test code only. A rejected assignment fails the calling test with the
// node's message and gives the defaults.
#pragma once

#include "board/settings.h"
#include "node/node.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::testing {

inline Settings settings_of(const std::vector<std::string>& assignments = {}) {
  std::string error;
  std::optional<Settings> settings = node::settings_from(assignments, &error);
  if (!settings) {
    ADD_FAILURE() << error;
    return Settings(node::settings_registry());
  }
  return *settings;
}

// A 16-bit register value as a raw setting takes it: "0x" and four hex digits.
inline std::string hex16(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFFu);
  return text;
}

} // namespace tavrel::testing
