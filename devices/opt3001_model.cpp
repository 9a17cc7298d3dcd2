/*
 * Turns a light level into a 16-bit exponent-and-mantissa result at timeline events. A
 * configuration write drops the pending conversion and, unless the mode bits are zero, schedules a
 * new one, whose end samples the input and updates the result and flags. The overflow and ready
 * flags live in members and are merged into the configuration only when it is read.
 */
#include "devices/opt3001_model.h"

#include "devices/opt3001_registers.h"

#include <cmath>
#include <utility>

namespace tavrel::devices {

namespace {

using namespace opt3001_registers;

// With the mantissa limit below, the largest encodable level is 4095 × 2^11 / 100 = 83,865.60 lux.
constexpr unsigned kMaxExponent = 11;
constexpr std::int64_t kMaxMantissa = 4095;

} // namespace

Opt3001Model::Opt3001Model(Timeline& timeline, Opt3001Inputs inputs)
    : PointerRegisterDevice({
          {kResult, 0x0000},
          {kConfiguration, kConfigurationReset, Access::read_write},
          {kLowLimit, kLowLimitReset, Access::read_write},
          {kHighLimit, kHighLimitReset, Access::read_write},
          {kManufacturer, kManufacturerId},
          {kDevice, kDeviceId},
      }),
      timeline_(timeline), inputs_(std::move(inputs)) {}

Opt3001Model::~Opt3001Model() {
  // The pending callback holds this, so it is cancelled before the object goes.
  if (conversion_) {
    timeline_.cancel(*conversion_);
  }
}

// A range of 0..11 fixes the exponent and clamps with overflow; a higher one picks the smallest
// exponent that fits, for the finest step. 1000 lux gives 100000 / 2^5 = 3125, hence 0x5C35; with
// range 0 it gives 0x0FFF and overflow. NaN, zero and negative levels give 0x0000 whatever the
// range.
Opt3001Model::Encoded Opt3001Model::encode_lux(double lux, unsigned range) {
  if (std::isnan(lux) || lux <= 0) {
    return {0x0000, false};
  }
  // lux × 100 / 2^E is R in units of the mantissa; ldexp scales exactly.
  const auto mantissa = [lux](unsigned exponent) {
    const double r = std::ldexp(lux * 100.0, -static_cast<int>(exponent));
    // The cap keeps huge or infinite levels within what llround can return, and still exceeds the
    // mantissa limit.
    return r > 1e9 ? std::int64_t{1'000'000'000} : std::llround(r);
  };
  const auto pack = [](unsigned exponent, std::int64_t r) {
    return static_cast<std::uint16_t>(exponent << 12 | static_cast<unsigned>(r));
  };
  if (range <= kMaxExponent) {
    const std::int64_t r = mantissa(range);
    return r > kMaxMantissa ? Encoded{pack(range, kMaxMantissa), true}
                            : Encoded{pack(range, r), false};
  }
  for (unsigned exponent = 0; exponent <= kMaxExponent; ++exponent) {
    const std::int64_t r = mantissa(exponent);
    // Tested after rounding: 40.958 lux rounds to 4096 at exponent 0, so it moves to exponent 1 as
    // 0x1800.
    if (r <= kMaxMantissa) {
      return {pack(exponent, r), false};
    }
  }
  return {pack(kMaxExponent, kMaxMantissa), true};
}

void Opt3001Model::register_written(std::uint8_t index, std::uint16_t value) {
  if (index == kConfiguration) {
    write_configuration(value);
  } else {
    store(index, value);
  }
}

std::uint16_t Opt3001Model::register_read(std::uint8_t index) {
  if (index != kConfiguration) {
    return stored(index);
  }
  // Built before the ready flag drops, so one read reports it; overflow stays until the next
  // conversion end.
  const auto value =
      static_cast<std::uint16_t>(stored(kConfiguration) | (overflow_ ? kOverflowFlag : 0) |
                                 (conversion_ready_ ? kReadyFlag : 0));
  conversion_ready_ = false; // CRF clears when the configuration is read
  return value;
}

void Opt3001Model::write_configuration(std::uint16_t value) {
  store(kConfiguration, static_cast<std::uint16_t>(value & kWritable));
  conversion_ready_ = false;
  if (conversion_) {
    timeline_.cancel(*conversion_);
    conversion_.reset();
  }
  if ((stored(kConfiguration) & kModeMask) != 0) {
    schedule_conversion();
  }
}

void Opt3001Model::schedule_conversion() {
  // Continuous mode reschedules from each end, so conversions sit at w + k·CT exactly.
  const Picoseconds period = conversion_time_ms(stored(kConfiguration)) * kMillisecond;
  conversion_ = timeline_.after(period, [this] { finish_conversion(); });
}

void Opt3001Model::finish_conversion() {
  timeline_.declare_inert();
  conversion_.reset();
  const Picoseconds now = timeline_.now();
  // A raw input bypasses the encoding, so the range has no effect and overflow is cleared.
  if (inputs_.result_raw) {
    store(kResult, round_to_register(inputs_.result_raw->value_at(now)));
    overflow_ = false;
  } else {
    const Encoded encoded = encode_lux(inputs_.lux.value_at(now), stored(kConfiguration) >> 12);
    store(kResult, encoded.result);
    overflow_ = encoded.overflow;
  }
  conversion_ready_ = true;
  const unsigned mode = (stored(kConfiguration) & kModeMask) >> kModeShift;
  // Mode 1 converts once: its mode bits are cleared and nothing is left pending.
  if (mode == 1) {
    store(kConfiguration, static_cast<std::uint16_t>(stored(kConfiguration) & ~kModeMask));
    return;
  }
  schedule_conversion();
}

} // namespace tavrel::devices
