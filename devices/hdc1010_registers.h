// The HDC1010's register map and conversion times as constants: the one statement of them for
// tavrel-sim's model (devices/hdc1010_model.*) and the target image's (target/models.cpp), which
// both include this. Constant expressions and C headers only, so the image's build can include it.
#pragma once

#include <stdint.h>

namespace tavrel::devices::hdc1010_registers {

enum Register : uint8_t {
  kTemperature = 0x00,
  kHumidity = 0x01,
  kConfiguration = 0x02,
  kSerial0 = 0xFB,
  kSerial1 = 0xFC,
  kSerial2 = 0xFD,
  kManufacturer = 0xFE,
  kDevice = 0xFF,
};

constexpr uint16_t kManufacturerId = 0x5449;
constexpr uint16_t kDeviceId = 0x1000;

// Configuration: reset value, soft reset (bit 15), MODE (bit 12: temperature then humidity), the
// temperature resolution bit, and the writable bits (heater, MODE, TRES, HRES).
constexpr uint16_t kReset = 0x1000;
constexpr uint16_t kSoftReset = 1u << 15;
constexpr uint16_t kSequence = 1u << 12;
constexpr uint16_t kTemperature11Bit = 1u << 10;
constexpr uint16_t kWritable = 0x3700;

// Conversion times in microseconds at full (14-bit) resolution.
constexpr uint32_t kTemperature14BitUs = 6350;
constexpr uint32_t kHumidity14BitUs = 6500;

constexpr uint32_t temperature_time_us(uint16_t configuration) {
  return (configuration & kTemperature11Bit) != 0 ? 3650 : kTemperature14BitUs;
}

// HRES (bits 9..8): 00 14-bit, 01 11-bit, 10 8-bit, 11 taken as 14-bit.
constexpr uint32_t humidity_time_us(uint16_t configuration) {
  return ((configuration >> 8) & 3) == 1   ? 3850
         : ((configuration >> 8) & 3) == 2 ? 2500
                                           : kHumidity14BitUs;
}

} // namespace tavrel::devices::hdc1010_registers
