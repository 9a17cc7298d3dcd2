// Which published global stands for which input of which part, and how the firmware turns that
// input into the global: the one table the plausibility checks read (scenario/plausibility.h),
// beside the readings' names (kReadingVariables, board/debug_access.h) and the parts' own tables
// of inputs (devices/part_type.h).
//
// Contract:
// - One row a reading of kReadingVariables, in its order (checked below); `part` is a site of the
//   schematic (node/schematic.h) and every input a field of its part type's table.
// - `inputs` are the inputs the global follows, in the order the model takes them: a raw register
//   input, when present, replaces the physical one (devices/hdc1010_model.h,
//   devices/opt3001_model.h); the last one is always present and has a range.
// - `to_reading` is the sketch's conversion (tavrel/) of the input's value, clamped to its row's
//   range, into the global's units, without the part's quantisation; `tolerance` + `relative` ×
//   |reading| covers that quantisation and the firmware's own rounding. It never decreases, so
//   the global's range is to_reading of the input's.
// - `cycle` is the longest time between two fresh readings the firmware takes in a healthy run:
//   how late a published value may be (kLagCycles), how old a value may grow (kStaleCycles) and
//   how long a part may go unheard (kSilentCycles) are counted in it. `first_by` is when a node
//   that starts normally has published the reading; the checks begin there.
// - `samples` says at which instants the part takes its input, which the checks look at besides
//   every millisecond: at each conversion end (the converter's conversions()), at the end of a
//   write it acknowledged (the HDC1010 samples at its trigger write's end), or at instants nothing
//   outside the part shows (the OPT3001's conversion ends).
// - `heard` says what shows the firmware received a reading: a report that carried the channel
//   (a converter: its readings reach the user only so), or a successful read from the part.
#pragma once

#include "board/debug_access.h"
#include "board/time.h"
#include "devices/part_type.h"
#include "devices/signal.h"
#include "node/schematic.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace tavrel::node {

enum class ReadingSamples { conversion_ends, transaction_ends, unseen };
enum class ReadingHeard { reported, read };

struct ReadingInput {
  std::string_view field; // the part's input: "temperature_c"
  double (*to_reading)(double input);
  double tolerance; // in the global's units
  double relative = 0;
};

struct Reading {
  std::string_view global;
  std::string_view part;
  std::array<ReadingInput, 2> inputs; // an empty field: none
  Picoseconds cycle;
  Picoseconds first_by;
  ReadingSamples samples;
  ReadingHeard heard;
};

// A published value may follow its input by this many cycles, grow this many cycles old, and its
// part go unheard this long.
inline constexpr int kLagCycles = 2;
inline constexpr int kStaleCycles = 4;
inline constexpr int kSilentCycles = 4;

namespace reading_conversion {

constexpr double same(double value) {
  return value;
}
constexpr double fahrenheit(double celsius) {
  return celsius * 1.8 + 32.0;
}
// Register units, rounded as the model rounds a raw input.
inline double register_value(double raw) {
  return devices::round_to_register(raw);
}
inline double temperature_of_register(double raw) {
  return register_value(raw) / 65536.0 * 165.0 - 40.0;
}
inline double fahrenheit_of_register(double raw) {
  return fahrenheit(temperature_of_register(raw));
}
inline double humidity_of_register(double raw) {
  return register_value(raw) / 65536.0 * 100.0;
}
// The light driver's scaling (libraries/OPT3001): mantissa x 2^(exponent - 6), rounded down,
// exponents 12 to 15 unscaled.
inline double light_of_register(double raw) {
  const auto word = static_cast<std::uint32_t>(register_value(raw));
  const unsigned exponent = word >> 12 & 0x0F;
  const std::uint32_t mantissa = word & 0x0FFF;
  if (exponent < 6) {
    return mantissa >> (6 - exponent);
  }
  return exponent <= 11 ? mantissa << (exponent - 6) : mantissa;
}
// lux = 0.01 x 2^E x R, and the driver gives R x 2^(E - 6): lux x 100 / 64.
constexpr double light_of_lux(double lux) {
  return lux * 100.0 / 64.0;
}

} // namespace reading_conversion

// The HDC1010's registers truncate (a full step, 165/65536 degrees and 100/65536 percent); the
// sketch's single precision adds a few millionths. A raw input is rounded to the nearest step.
inline constexpr double kTemperatureStep = 165.0 / 65536.0;
inline constexpr double kHumidityStep = 100.0 / 65536.0;
inline constexpr double kFloatSlack = 1e-4;

inline constexpr std::array<Reading, 6> kReadings{{
    // The converters round to the nearest code; the sketch keeps the code exactly.
    {"raw_adc_1",
     "adc1",
     {{{"code", &reading_conversion::same, 0.5}, {}}},
     125 * kMillisecond, // the slowest data rate, 8 a second
     1500 * kMillisecond,
     ReadingSamples::conversion_ends,
     ReadingHeard::reported},
    {"raw_adc_2",
     "adc2",
     {{{"code", &reading_conversion::same, 0.5}, {}}},
     125 * kMillisecond,
     1500 * kMillisecond,
     ReadingSamples::conversion_ends,
     ReadingHeard::reported},
    // The humidity tab publishes every 1.46 s, from measurements started 1 s before.
    {"humidity_g",
     "hdc1010",
     {{{"humidity_raw", &reading_conversion::humidity_of_register, kFloatSlack},
       {"humidity_pct", &reading_conversion::same, kHumidityStep + kFloatSlack}}},
     1500 * kMillisecond,
     2 * kSecond,
     ReadingSamples::transaction_ends,
     ReadingHeard::read},
    {"tempC_g",
     "hdc1010",
     {{{"temperature_raw", &reading_conversion::temperature_of_register, kFloatSlack},
       {"temperature_c", &reading_conversion::same, kTemperatureStep + kFloatSlack}}},
     1500 * kMillisecond,
     2 * kSecond,
     ReadingSamples::transaction_ends,
     ReadingHeard::read},
    {"tempF_g",
     "hdc1010",
     {{{"temperature_raw", &reading_conversion::fahrenheit_of_register, kFloatSlack},
       {"temperature_c", &reading_conversion::fahrenheit, 1.8 * kTemperatureStep + kFloatSlack}}},
     1500 * kMillisecond,
     2 * kSecond,
     ReadingSamples::transaction_ends,
     ReadingHeard::read},
    // The light tab reads about every second a result the sensor renewed at most 800 ms before
    // (so a published value is at most 1.8 s old when the next one comes). Encoding
    // rounds the mantissa (at most 1/4096 of the value once the exponent is above 0) and the
    // driver's scaling rounds down (one unit).
    {"light_reading",
     "opt3001",
     {{{"result_raw", &reading_conversion::light_of_register, 0},
       {"lux", &reading_conversion::light_of_lux, 1, 1.0 / 4096}}},
     1000 * kMillisecond,
     1500 * kMillisecond,
     ReadingSamples::unseen,
     ReadingHeard::read},
}};

static_assert([] {
  if (kReadings.size() != kReadingVariables.size()) {
    return false;
  }
  for (std::size_t i = 0; i < kReadings.size(); ++i) {
    if (kReadings[i].global != kReadingVariables[i]) {
      return false;
    }
  }
  return true;
}());

// The row of `global`, or nullptr.
constexpr const Reading* find_reading(std::string_view global) {
  for (const Reading& reading : kReadings) {
    if (reading.global == global) {
      return &reading;
    }
  }
  return nullptr;
}

// The inputs of a reading that are given (an empty field ends them).
constexpr std::size_t input_count(const Reading& reading) {
  std::size_t count = 0;
  while (count < reading.inputs.size() && !reading.inputs[count].field.empty()) {
    ++count;
  }
  return count;
}

// The row of the reading's part's table for `field` (nullptr when the schematic has none).
constexpr const devices::InputRow* input_row(const Reading& reading, std::string_view field) {
  for (const PartSite& site : kSchematic) {
    if (std::string_view(site.name) != reading.part) {
      continue;
    }
    for (const devices::InputRow& row : site.type->inputs) {
      if (row.field == field) {
        return &row;
      }
    }
  }
  return nullptr;
}

// Whether the part a reading names has the input `field` with a range. Compares names only: a
// constant expression may not compare a table's address with null under the sanitizers' build.
constexpr bool has_ranged_input(const Reading& reading, std::string_view field) {
  for (const PartSite& site : kSchematic) {
    if (std::string_view(site.name) != reading.part) {
      continue;
    }
    for (const devices::InputRow& row : site.type->inputs) {
      if (row.field == field) {
        return row.range.has_value();
      }
    }
  }
  return false;
}

static_assert([] {
  for (const Reading& reading : kReadings) {
    const std::size_t count = input_count(reading);
    if (count == 0) {
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!has_ranged_input(reading, reading.inputs[i].field)) {
        return false;
      }
    }
  }
  return true;
}());

} // namespace tavrel::node
