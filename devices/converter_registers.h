// The 16-bit converter's register map and data rates as constants: the one statement of them for
// tavrel-sim's model (devices/converter.*) and the target image's (target/models.cpp), which both
// include this. Constant expressions and C headers only, so the image's build can include it.
#pragma once

#include <stdint.h>

namespace tavrel::devices::converter_registers {

enum Register : uint8_t { kResult = 0x00, kConfiguration = 0x01, kLow = 0x02, kHigh = 0x03 };

// Reset values.
constexpr uint16_t kResultReset = 0x0000;
constexpr uint16_t kConfigurationReset = 0x8583;
constexpr uint16_t kLowReset = 0x8000;
constexpr uint16_t kHighReset = 0x7FFF;

// Configuration: OS (an action when written, a status when read), MODE (1 single-shot), the
// data-rate code in bits 7..5 and the comparator queue in bits 1..0.
constexpr uint16_t kOs = 1u << 15;
constexpr uint16_t kMode = 1u << 8;
constexpr unsigned kRateShift = 5;
constexpr uint16_t kQueueMask = 0x0003;

// Conversions a second of each data-rate code 0..7.
constexpr int kRatesPerSecond[8] = {8, 16, 32, 64, 128, 250, 475, 860};

// The time from one conversion's end to the next at `rate_code` (0..7): 1 s / rate rounded to the
// nearest picosecond (475/s: 2,105,263,158 ps; 860/s: 1,162,790,698 ps). Both models' grids are
// w + k·period from here, so they agree for as long as a run lasts.
constexpr int64_t conversion_period_ps(unsigned rate_code) {
  const int64_t rate = kRatesPerSecond[rate_code & 7];
  return (1000000000000 + rate / 2) / rate;
}

constexpr unsigned rate_code(uint16_t configuration) {
  return (configuration >> kRateShift) & 7;
}

// Conversion-ready signalling: low threshold MSB 0, high threshold MSB 1, comparator queue not
// 0b11. Only then does a conversion end pulse the ready line.
constexpr bool ready_mode(uint16_t configuration, uint16_t low, uint16_t high) {
  return (low & 0x8000) == 0 && (high & 0x8000) != 0 && (configuration & kQueueMask) != kQueueMask;
}

} // namespace tavrel::devices::converter_registers
