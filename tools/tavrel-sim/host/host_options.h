// tavrel-sim's debug-host options: timed writes, which variables the host may write, the watch,
// the final dump, the socket and the debugger permission.
//
// Contract:
// - `add_host_options` declares the options on the command line; they only collect text.
// - `read_host_options`, after the command line is parsed, checks everything that can be checked
//   before the run: every name, index, value range and write permission of every --host-write,
//   that a write comes before the run's end, the watch period and its file, the socket path's
//   length. It touches no file, never prints or exits, and returns a one-line error that names
//   the option and what is wrong.
// - Both run once, before the firmware's main, on the program's only thread; they cost no virtual
//   time (there is none yet).
#pragma once

#include "board/debug_access.h"
#include "board/host_text.h"
#include "board/time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace tavrel::sim {

struct HostOptions {
  HostWritePolicy write_policy;
  std::vector<TimedHostWrite> writes; // in command-line order, which is their order at equal times
  std::optional<Picoseconds> watch_period;
  std::string watch_path;
  bool dump = false;
  std::string dump_path; // empty: stderr
  std::string socket_path;
  bool allow_debugger = false;
};

// The options' text as the command line gave it.
struct HostOptionText {
  std::vector<std::string> writes;
  std::vector<std::string> allow_write;
  std::string watch;
  std::string watch_out;
  std::string dump_path;
  std::string socket;
  bool allow_debugger = false;
  CLI::Option* dump = nullptr; // given or not, with or without a file
};

inline constexpr Picoseconds kMinWatchPeriod = kMicrosecond;

void add_host_options(CLI::App& app, HostOptionText& text);
std::optional<std::string> read_host_options(const HostOptionText& text,
                                             const std::optional<Picoseconds>& duration,
                                             HostOptions* options);

} // namespace tavrel::sim
