#include "devices/opt3001_model.h"

#include "devices/register_bytes.h"

#include <cmath>
#include <utility>

namespace tavrel::devices {

namespace {

enum Register : std::uint8_t {
  kResult = 0x00,
  kConfiguration = 0x01,
  kLowLimit = 0x02,
  kHighLimit = 0x03,
  kManufacturer = 0x7E,
  kDevice = 0x7F,
};

constexpr std::uint16_t kWritable = 0xFE1F; // range, CT, M, and bits 4..0
constexpr std::uint16_t kConversionTime800 = 1u << 11;
constexpr unsigned kModeShift = 9;
constexpr std::uint16_t kModeMask = 3u << kModeShift;
constexpr std::uint16_t kOverflowFlag = 1u << 8;
constexpr std::uint16_t kReadyFlag = 1u << 7;
constexpr unsigned kMaxExponent = 11;
constexpr std::int64_t kMaxMantissa = 4095;

bool is_register(std::uint8_t index) {
  return index <= kHighLimit || index == kManufacturer || index == kDevice;
}

} // namespace

Opt3001Model::Opt3001Model(Timeline& timeline, Opt3001Inputs inputs)
    : timeline_(timeline), inputs_(std::move(inputs)) {}

Opt3001Model::~Opt3001Model() {
  if (conversion_) {
    timeline_.cancel(*conversion_);
  }
}

Opt3001Model::Encoded Opt3001Model::encode_lux(double lux, unsigned range) {
  if (std::isnan(lux) || lux <= 0) {
    return {0x0000, false};
  }
  // lux × 100 / 2^E is R in units of the mantissa; ldexp scales exactly.
  const auto mantissa = [lux](unsigned exponent) {
    const double r = std::ldexp(lux * 100.0, -static_cast<int>(exponent));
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
    if (r <= kMaxMantissa) {
      return {pack(exponent, r), false};
    }
  }
  return {pack(kMaxExponent, kMaxMantissa), true};
}

BusResponse Opt3001Model::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return BusResponse::ack;
  }
  if (!is_register(bytes[0])) {
    return BusResponse::nack;
  }
  pointer_ = bytes[0];
  if (bytes.size() < 3) {
    return BusResponse::ack;
  }
  const std::uint16_t value = word_after_pointer(bytes);
  switch (pointer_) {
  case kConfiguration:
    write_configuration(value);
    break;
  case kLowLimit:
    low_limit_ = value;
    break;
  case kHighLimit:
    high_limit_ = value;
    break;
  default:
    break; // read-only
  }
  return BusResponse::ack;
}

BusResponse Opt3001Model::read(std::span<std::uint8_t> out) {
  std::uint16_t value = 0;
  switch (pointer_) {
  case kResult:
    value = result_;
    break;
  case kConfiguration:
    value = static_cast<std::uint16_t>(configuration_ | (overflow_ ? kOverflowFlag : 0) |
                                       (conversion_ready_ ? kReadyFlag : 0));
    conversion_ready_ = false;
    break;
  case kLowLimit:
    value = low_limit_;
    break;
  case kHighLimit:
    value = high_limit_;
    break;
  case kManufacturer:
    value = 0x5449;
    break;
  default:
    value = 0x3001;
    break;
  }
  put_word(out, value);
  return BusResponse::ack;
}

void Opt3001Model::write_configuration(std::uint16_t value) {
  configuration_ = static_cast<std::uint16_t>(value & kWritable);
  conversion_ready_ = false;
  if (conversion_) {
    timeline_.cancel(*conversion_);
    conversion_.reset();
  }
  if ((configuration_ & kModeMask) != 0) {
    schedule_conversion();
  }
}

void Opt3001Model::schedule_conversion() {
  // Continuous mode reschedules from each end, so conversions sit at w + k·CT exactly.
  const Picoseconds period =
      (configuration_ & kConversionTime800) != 0 ? 800 * kMillisecond : 100 * kMillisecond;
  conversion_ = timeline_.after(period, [this] { finish_conversion(); });
}

void Opt3001Model::finish_conversion() {
  conversion_.reset();
  const Picoseconds now = timeline_.now();
  if (inputs_.result_raw) {
    result_ = round_to_register(inputs_.result_raw->value_at(now));
    overflow_ = false;
  } else {
    const Encoded encoded = encode_lux(inputs_.lux.value_at(now), configuration_ >> 12);
    result_ = encoded.result;
    overflow_ = encoded.overflow;
  }
  conversion_ready_ = true;
  const unsigned mode = (configuration_ & kModeMask) >> kModeShift;
  if (mode == 1) {
    configuration_ = static_cast<std::uint16_t>(configuration_ & ~kModeMask);
    return;
  }
  schedule_conversion();
}

} // namespace tavrel::devices
