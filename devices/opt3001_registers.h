// The OPT3001's register map and conversion times as constants: the one statement of them for
// tavrel-sim's model (devices/opt3001_model.*) and the target image's (target/models.cpp), which
// both include this. Constant expressions and C headers only, so the image's build can include it.
#pragma once

#include <stdint.h>

namespace tavrel::devices::opt3001_registers {

enum Register : uint8_t {
  kResult = 0x00,
  kConfiguration = 0x01,
  kLowLimit = 0x02,
  kHighLimit = 0x03,
  kManufacturer = 0x7E,
  kDevice = 0x7F,
};

// Reset values and identification.
constexpr uint16_t kConfigurationReset = 0xC810;
constexpr uint16_t kLowLimitReset = 0xC000;
constexpr uint16_t kHighLimitReset = 0xBFFF;
constexpr uint16_t kManufacturerId = 0x5449;
constexpr uint16_t kDeviceId = 0x3001;

// Configuration: the writable bits (range, CT, M, bits 4..0), CT (800 ms instead of 100 ms), M in
// bits 10..9 (00 shutdown, 01 single, 10/11 continuous: bit 10), and the read-only flags OVF and
// CRF.
constexpr uint16_t kWritable = 0xFE1F;
constexpr uint16_t kConversionTime800 = 1u << 11;
constexpr unsigned kModeShift = 9;
constexpr uint16_t kModeMask = 3u << kModeShift;
constexpr uint16_t kContinuous = 1u << 10;
constexpr uint16_t kOverflowFlag = 1u << 8;
constexpr uint16_t kReadyFlag = 1u << 7;

constexpr uint32_t conversion_time_ms(uint16_t configuration) {
  return (configuration & kConversionTime800) != 0 ? 800 : 100;
}

} // namespace tavrel::devices::opt3001_registers
