// The humidity and light sensor tasks as the node's documents describe them, for unit and system
// tests alike: their addresses, the light driver's start-up lines, each task's cycle, and the one
// table of sensor faults that both the tabs' unit tests and the whole-node runs go through.
//
// Contract: header-only, test code only. Every figure is the documented one: the HDC1010 at 0x40
// read about every 1.5 s (three delays of 500 ticks, four transactions a cycle), the OPT3001 at
// 0x44 about every second (one delay of 1000 ticks, two transactions a cycle).
#pragma once

#include "support/timing.h"

#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <regex>
#include <string>

namespace tavrel::testing {

inline constexpr std::uint8_t kHdc1010 = 0x40;
inline constexpr std::uint8_t kOpt3001 = 0x44;

// What the light sensor's driver writes while it configures the sensor, before any report.
inline constexpr const char* kLightLine1 = "before ending transmission\r\n";
inline constexpr const char* kLightLine2 = "return to life\r\n";

struct SensorCycle {
  const char* name;
  int address;
  int transactions; // per cycle, each opened by the pointer write 0x00
  Picoseconds min_sleep;
  Picoseconds max_sleep;

  // The longest cycle when every transaction may wait out a bus time-out (its own transfer
  // hanging, or the bus lock held by another task's hanging transfer), plus `slack`.
  constexpr Picoseconds max_period_under_faults(Picoseconds slack) const {
    return max_sleep + transactions * kBusTimeout + slack;
  }
};

inline constexpr SensorCycle kHumidityCycle{"hdc1010", kHdc1010, 4, 3 * min_delay(500),
                                            3 * max_delay(500)};
inline constexpr SensorCycle kLightCycle{"opt3001", kOpt3001, 2, min_delay(1000), max_delay(1000)};

// One sensor failing by a fault setting; every transaction with it fails with `error`.
struct SensorFault {
  const char* name;
  const char* setting;
  const SensorCycle* faulty;
  const SensorCycle* healthy;
  const char* error;
};

inline void PrintTo(const SensorFault& c, std::ostream* out) {
  *out << c.name;
}

inline constexpr std::array<SensorFault, 4> kSensorFaults{{
    {"HumidityNacks", "hdc1010.fault=nack", &kHumidityCycle, &kLightCycle, "nack"},
    {"HumidityHangs", "hdc1010.fault=stuck", &kHumidityCycle, &kLightCycle, "timeout"},
    {"LightNacks", "opt3001.fault=nack", &kLightCycle, &kHumidityCycle, "nack"},
    {"LightHangs", "opt3001.fault=stuck", &kLightCycle, &kHumidityCycle, "timeout"},
}};

// The output after the light sensor's start-up lines, counted as whole reports ("a", a reading,
// "b", a reading, each line CR LF); -1 when the start-up lines are missing or anything else is
// there.
inline int whole_reports_after_startup(const std::string& out) {
  static const std::regex report("a\r\n-?[0-9]+\\.[0-9]{2}\r\nb\r\n-?[0-9]+\\.[0-9]{2}\r\n");
  const std::string startup = std::string(kLightLine1) + kLightLine2;
  if (out.compare(0, startup.size(), startup) != 0) {
    return -1;
  }
  std::string rest = out.substr(startup.size());
  int reports = 0;
  std::smatch match;
  while (!rest.empty()) {
    if (!std::regex_search(rest, match, report, std::regex_constants::match_continuous)) {
      return -1;
    }
    rest = match.suffix();
    ++reports;
  }
  return reports;
}

// How many reports carried each reading of one channel (`channel` "a" for converter 1, "b" for
// converter 2): the text of the line after each channel line, without its CR.
inline std::map<std::string, int> channel_readings(const std::string& out,
                                                   const std::string& channel) {
  std::map<std::string, int> seen;
  const std::string opening = channel + "\r\n";
  for (std::size_t at = out.find(opening); at != std::string::npos; at = out.find(opening, at)) {
    const bool line_start = at == 0 || out[at - 1] == '\n';
    at += opening.size();
    const std::size_t end = out.find("\r\n", at);
    if (line_start && end != std::string::npos) {
      ++seen[out.substr(at, end - at)];
    }
  }
  return seen;
}

} // namespace tavrel::testing
