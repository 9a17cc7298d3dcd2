#include "devices/hdc1010_model.h"

#include "devices/hdc1010_registers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace tavrel::devices {

using namespace hdc1010_registers;

namespace {

Picoseconds temperature_time(std::uint16_t configuration) {
  return temperature_time_us(configuration) * kMicrosecond;
}

Picoseconds humidity_time(std::uint16_t configuration) {
  return humidity_time_us(configuration) * kMicrosecond;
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

// Serial ID words are arbitrary but fixed; 0xFD keeps its low 7 bits 0 as on the part. A read from
// the temperature register goes on with the humidity register (the sequence read). The
// measurement registers are written by measurements only: a write that selects them starts one.
Hdc1010Model::Hdc1010Model(const Timeline& timeline, Hdc1010Inputs inputs)
    : PointerRegisterDevice(
          {
              {kTemperature, 0x0000, Access::read_only, 2},
              {kHumidity, 0x0000},
              {kConfiguration, kReset, Access::read_write},
              {kSerial0, 0x1A2B},
              {kSerial1, 0x3C4D},
              {kSerial2, 0x5E80},
              {kManufacturer, kManufacturerId},
              {kDevice, kDeviceId},
          },
          ShortWrite::high_byte),
      timeline_(timeline), inputs_(std::move(inputs)) {}

std::uint16_t Hdc1010Model::temperature_register(double celsius) {
  return floor_to_register((celsius + 40.0) * 65536.0 / 165.0);
}

std::uint16_t Hdc1010Model::humidity_register(double percent) {
  return floor_to_register(percent * 65536.0 / 100.0);
}

void Hdc1010Model::pointer_selected(std::uint8_t index) {
  if (index == kTemperature) {
    const bool sequence = (stored(kConfiguration) & kSequence) != 0;
    start_measurement(true, sequence);
  } else if (index == kHumidity) {
    start_measurement(false, true);
  }
}

bool Hdc1010Model::read_refused(std::uint8_t index) const {
  // The part signals "not ready" by not acknowledging a read of a measurement in progress.
  return (index == kTemperature || index == kHumidity) && measuring_;
}

void Hdc1010Model::transaction_started() {
  if (!measuring_ || timeline_.now() < ready_at_) {
    return;
  }
  measuring_ = false;
  if (pending_temperature_) {
    store(kTemperature, *pending_temperature_);
  }
  if (pending_humidity_) {
    store(kHumidity, *pending_humidity_);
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
    duration += temperature_time(stored(kConfiguration));
  }
  if (humidity) {
    pending_humidity_ = inputs_.humidity_raw
                            ? round_to_register(inputs_.humidity_raw->value_at(start))
                            : humidity_register(inputs_.humidity_pct.value_at(start));
    duration += humidity_time(stored(kConfiguration));
  }
  measuring_ = true;
  ready_at_ = start + duration;
}

void Hdc1010Model::register_written(std::uint8_t index, std::uint16_t value) {
  // Only the configuration register is writable.
  store(index, (value & kSoftReset) != 0 ? kReset : static_cast<std::uint16_t>(value & kWritable));
}

} // namespace tavrel::devices
