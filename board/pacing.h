// Pacing: keeps virtual time from running ahead of the wall clock by more than a little.
//
// Contract: the only place in the simulator that reads the host clock. With `max` speed it never
// sleeps and never changes what the simulation does; with a factor F it sleeps so that virtual time
// advances at most F times as fast as wall time. Pacing never changes simulated behaviour, only
// when things happen on the host.
// - The lead: virtual time may run ahead of the wall clock (scaled by F) by up to kLead; once it
//   is further ahead, `pace` sleeps until the wall clock has caught up completely. So a paced run
//   wakes the host about once per kLead of wall time, not at every call (every kernel tick), and
//   whatever the node sends reaches its reader at most kLead early. A run that falls behind (a
//   slow host, a fast factor) never sleeps and catches up at the host's full speed.
#pragma once

#include "board/time.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

class Pacer {
public:
  // The factors pacing honours: slower than 1e-6 (a virtual second per 11.6 wall days) is not a
  // run anyone waits for, faster than 1e9 is `max` in practice.
  static constexpr double kSlowestFactor = 1e-6;
  static constexpr double kFastestFactor = 1e9;

  // Parses "realtime", "max" or a factor from kSlowestFactor to kFastestFactor ("2", "0.5").
  // Sets *error on failure, naming the accepted range.
  static std::optional<double> parse_speed(std::string_view text, std::string* error);

  // factor 0 means as fast as possible.
  void configure(double factor) { factor_ = factor; }
  // A flag that ends a sleep early (an interrupt request from a signal handler): pacing sleeps in
  // slices of at most kSleepSlice, so the request is seen within one slice whatever the factor.
  void stop_sleeping_on(const std::atomic<bool>* flag) { stop_ = flag; }
  static constexpr std::chrono::milliseconds kSleepSlice{50};
  static constexpr std::chrono::milliseconds kLead{20};
  double factor() const { return factor_; }
  void start(Picoseconds virtual_now);
  // Sleeps until the wall clock has caught up with `virtual_now` (scaled by the factor), when
  // virtual time leads by more than kLead.
  void pace(Picoseconds virtual_now) { pace(virtual_now, kLead); }
  // The same without the lead: a run that reaches its duration ends on time.
  void catch_up(Picoseconds virtual_now) { pace(virtual_now, std::chrono::milliseconds{0}); }
  // Wall seconds since start().
  double wall_seconds() const;

private:
  void pace(Picoseconds virtual_now, std::chrono::milliseconds lead);
  using Clock = std::chrono::steady_clock;
  double factor_ = 0.0; // as fast as possible unless configured
  // From construction until start(): a run that ends before it starts still has a wall time.
  Clock::time_point wall_start_ = Clock::now();
  Picoseconds virtual_start_ = 0;
  const std::atomic<bool>* stop_ = nullptr;
};

} // namespace tavrel
