#include "devices/hdc1010_model.h"

#include "devices/register_bytes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace tavrel::devices {

namespace {

enum Register : std::uint8_t {
  kTemperature = 0x00,
  kHumidity = 0x01,
  kConfiguration = 0x02,
  kSerial0 = 0xFB,
  kSerial1 = 0xFC,
  kSerial2 = 0xFD,
  kManufacturer = 0xFE,
  kDevice = 0xFF,
};

constexpr std::uint16_t kReset = 0x1000;
constexpr std::uint16_t kSoftReset = 1u << 15;
constexpr std::uint16_t kSequence = 1u << 12;
constexpr std::uint16_t kTemperature11Bit = 1u << 10;
constexpr std::uint16_t kWritable = 0x3700; // heater, MODE, TRES, HRES

// Serial ID words: arbitrary but fixed; 0xFD keeps its low 7 bits 0 as on the part.
constexpr std::uint16_t kSerial[3] = {0x1A2B, 0x3C4D, 0x5E80};

bool is_register(std::uint8_t index) {
  return index <= kConfiguration || (index >= kSerial0 && index <= kDevice);
}

Picoseconds temperature_time(std::uint16_t configuration) {
  return (configuration & kTemperature11Bit) != 0 ? 3'650 * kMicrosecond : 6'350 * kMicrosecond;
}

Picoseconds humidity_time(std::uint16_t configuration) {
  switch ((configuration >> 8) & 3) {
  case 1:
    return 3'850 * kMicrosecond;
  case 2:
    return 2'500 * kMicrosecond;
  default:
    return 6'500 * kMicrosecond;
  }
}

// floor(x) clamped to the register range; the multiplication comes first so that inputs whose
// exact result is an integer get exactly that integer.
std::uint16_t floor_to_register(double x) {
  if (std::isnan(x)) {
    return 0;
  }
  return static_cast<std::uint16_t>(std::clamp(std::floor(x), 0.0, 65535.0));
}

} // namespace

Hdc1010Model::Hdc1010Model(const Timeline& timeline, Hdc1010Inputs inputs)
    : timeline_(timeline), inputs_(std::move(inputs)) {}

std::uint16_t Hdc1010Model::temperature_register(double celsius) {
  return floor_to_register((celsius + 40.0) * 65536.0 / 165.0);
}

std::uint16_t Hdc1010Model::humidity_register(double percent) {
  return floor_to_register(percent * 65536.0 / 100.0);
}

BusResponse Hdc1010Model::write(std::span<const std::uint8_t> bytes) {
  settle();
  if (bytes.empty()) {
    return BusResponse::ack;
  }
  if (!is_register(bytes[0])) {
    return BusResponse::nack;
  }
  pointer_ = bytes[0];
  if (pointer_ == kTemperature) {
    const bool sequence = (configuration_ & kSequence) != 0;
    start_measurement(true, sequence);
  } else if (pointer_ == kHumidity) {
    start_measurement(false, true);
  } else if (pointer_ == kConfiguration && bytes.size() >= 2) {
    const std::uint16_t value =
        bytes.size() >= 3 ? word_after_pointer(bytes) : static_cast<std::uint16_t>(bytes[1] << 8);
    write_configuration(value);
  }
  return BusResponse::ack;
}

BusResponse Hdc1010Model::read(std::span<std::uint8_t> out) {
  settle();
  if ((pointer_ == kTemperature || pointer_ == kHumidity) && measuring_) {
    return BusResponse::nack;
  }
  if (pointer_ == kTemperature) {
    const std::array<std::uint16_t, 2> sequence{temperature_, humidity_};
    put_words(out, sequence);
  } else {
    put_word(out, register_value(pointer_));
  }
  return BusResponse::ack;
}

void Hdc1010Model::settle() {
  if (!measuring_ || timeline_.now() < ready_at_) {
    return;
  }
  measuring_ = false;
  if (pending_temperature_) {
    temperature_ = *pending_temperature_;
  }
  if (pending_humidity_) {
    humidity_ = *pending_humidity_;
  }
}

void Hdc1010Model::start_measurement(bool temperature, bool humidity) {
  const Picoseconds start = timeline_.now();
  Picoseconds duration = 0;
  pending_temperature_.reset();
  pending_humidity_.reset();
  if (temperature) {
    pending_temperature_ = inputs_.temperature_raw
                               ? round_to_register(inputs_.temperature_raw->value_at(start))
                               : temperature_register(inputs_.temperature_c.value_at(start));
    duration += temperature_time(configuration_);
  }
  if (humidity) {
    pending_humidity_ = inputs_.humidity_raw
                            ? round_to_register(inputs_.humidity_raw->value_at(start))
                            : humidity_register(inputs_.humidity_pct.value_at(start));
    duration += humidity_time(configuration_);
  }
  measuring_ = true;
  ready_at_ = start + duration;
}

void Hdc1010Model::write_configuration(std::uint16_t value) {
  configuration_ =
      (value & kSoftReset) != 0 ? kReset : static_cast<std::uint16_t>(value & kWritable);
}

std::uint16_t Hdc1010Model::register_value(std::uint8_t index) const {
  switch (index) {
  case kTemperature:
    return temperature_;
  case kHumidity:
    return humidity_;
  case kConfiguration:
    return configuration_;
  case kSerial0:
  case kSerial1:
  case kSerial2:
    return kSerial[index - kSerial0];
  case kManufacturer:
    return 0x5449;
  default:
    return 0x1000;
  }
}

} // namespace tavrel::devices
