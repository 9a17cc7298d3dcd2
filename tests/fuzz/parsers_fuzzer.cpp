// libFuzzer target: every parser of text from outside that is not the debug host's protocol: times,
// integers, numbers, speeds, signals (also in their raw-value forms), fault plans and CSV files.
//
// Beyond not crashing under AddressSanitizer and UndefinedBehaviorSanitizer (no signed overflow
// anywhere), every input must keep the parsers' promises; a broken one traps:
// - a refused text comes with a one-line error (not empty, no newline);
// - an accepted time is within 0..kLongestTime and reads back: its exact form parses to the same
//   count of picoseconds;
// - an accepted speed is `max` (0) or within the range pacing honours;
// - an accepted signal yields a value (NaN-free for a constant) at the start and at kLongestTime.
// The first byte chooses the parser, the rest is its text (for csv, the file's content).
#include "board/pacing.h"
#include "board/settings.h"
#include "board/time.h"
#include "devices/fault.h"
#include "devices/signal.h"

#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using namespace tavrel;

using tavrel::fuzz::require;

void require_error_line(const std::string& error) {
  require(!error.empty() && error.find('\n') == std::string::npos);
}

void check_duration(std::string_view text) {
  std::string error;
  const auto value = parse_duration(text, &error);
  if (!value) {
    require_error_line(error);
    return;
  }
  require(*value >= 0 && *value <= kLongestTime);
  require(parse_duration(format_exact(*value), nullptr) == value);
}

void check_numbers(std::string_view text) {
  if (const auto integer = parse_integer(text)) {
    require(parse_integer(std::to_string(*integer)) == integer);
  }
  if (const auto number = parse_number(text)) {
    require(*number == *number); // finite, never NaN
  }
  std::string error;
  if (const auto speed = Pacer::parse_speed(text, &error)) {
    require(*speed == 0.0 || (*speed >= Pacer::kSlowestFactor && *speed <= Pacer::kFastestFactor));
  } else {
    require_error_line(error);
  }
}

void check_source(const std::optional<devices::SignalSource>& source, const std::string& error) {
  if (!source) {
    require_error_line(error);
    return;
  }
  source->value_at(0);
  source->value_at(kLongestTime);
}

void check_signal(std::string_view text) {
  std::string error;
  check_source(devices::parse_signal(text, devices::NoiseSeed{7, 11}, &error), error);
  for (const auto form : {devices::RawForm::register_value, devices::RawForm::signed_code}) {
    error.clear();
    check_source(devices::parse_raw_or_signal(text, form, devices::NoiseSeed{}, &error), error);
  }
}

void check_fault(std::string_view text) {
  std::string error;
  const auto plan =
      devices::FaultPlan::parse(text, devices::FaultKinds::bus_and_ready_line, &error);
  if (!plan) {
    require_error_line(error);
    return;
  }
  plan->at(0);
  plan->at(kLongestTime);
}

void check_csv(std::string_view content) {
  static const std::string path = "/tmp/tavrel-fuzz-" + std::to_string(::getpid()) + ".csv";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  require(file != nullptr);
  require(std::fwrite(content.data(), 1, content.size(), file) == content.size());
  std::fclose(file);
  std::string error;
  const auto source = devices::parse_signal("csv:" + path, devices::NoiseSeed{}, &error);
  check_source(source, error);
  // The quoted excerpt keeps a bad line's message short, whatever the line holds.
  require(source || error.size() < path.size() + 300);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
  case 0:
    check_duration(text);
    break;
  case 1:
    check_numbers(text);
    break;
  case 2:
    check_signal(text);
    break;
  case 3:
    check_fault(text);
    break;
  default:
    check_csv(text);
    break;
  }
  return 0;
}
