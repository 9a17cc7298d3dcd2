/*
 * Keeps at most one conversion pending on the timeline, its event id held in conversion_. A
 * configuration write cancels that event and may schedule another; when it fires, the input is
 * sampled, latched, published and, in ready mode, signalled by a pulse. Mode, rate and thresholds
 * are taken from the stored registers at each use, not cached.
 */
#include "devices/converter.h"

#include "devices/converter_registers.h"

#include <utility>

namespace tavrel::devices {

using namespace converter_registers;

// Schedules nothing: the reset configuration 0x8583 has MODE set, so the converter idles in
// single-shot mode until a configuration write.
Converter::Converter(Timeline& timeline, SignalSource input, LineDriver ready_line,
                     FaultPlan faults)
    : PointerRegisterDevice({
          {kResult, kResultReset},
          {kConfiguration, kConfigurationReset, Access::read_write},
          {kLow, kLowReset, Access::read_write},
          {kHigh, kHighReset, Access::read_write},
      }),
      timeline_(timeline), inputs_{std::move(input)},
      ready_(timeline, std::move(ready_line), std::move(faults)) {}

std::unique_ptr<I2cDevice> build_converter(Timeline& timeline, LineDriver ready_line,
                                           const FaultPlan& faults) {
  return std::make_unique<Converter>(timeline, SignalSource(), std::move(ready_line), faults);
}

void set_converter_faults(I2cDevice& converter, const FaultPlan& faults) {
  // The cast is unchecked: the device must itself be a Converter, not an overlay around one.
  static_cast<Converter&>(converter).set_faults(faults);
}

Converter::~Converter() {
  // The pending event captures this, so it must not outlive the object.
  if (conversion_) {
    timeline_.cancel(*conversion_);
  }
}

void Converter::register_written(std::uint8_t index, std::uint16_t value) {
  if (index == kConfiguration) {
    write_configuration(value);
  } else {
    store(index, value);
  }
}

std::uint16_t Converter::register_read(std::uint8_t index) {
  if (index != kConfiguration) {
    return stored(index);
  }
  // OS is never stored as such: it reads 0 while a single-shot conversion is under way.
  const bool single_shot_busy = conversion_.has_value() && !continuous();
  return static_cast<std::uint16_t>((stored(kConfiguration) & ~kOs) | (single_shot_busy ? 0 : kOs));
}

void Converter::write_configuration(std::uint16_t value) {
  // Stored first, since continuous() and schedule_conversion() read the register back; OS is
  // stripped here and so is tested on value below.
  store(kConfiguration, static_cast<std::uint16_t>(value & ~kOs));
  if (conversion_) {
    timeline_.cancel(*conversion_);
    conversion_.reset();
  }
  if (continuous() || (value & kOs) != 0) {
    schedule_conversion();
  }
}

void Converter::schedule_conversion() {
  // For 0x8583 the rate code is 4, 128 conversions a second, giving 7,812,500,000 ps.
  const Picoseconds period = conversion_period(rate_code(stored(kConfiguration)));
  conversion_ = timeline_.after(period, [this] { finish_conversion(); });
}

void Converter::finish_conversion() {
  // A new result is seen only over the bus; the ready pulse's interrupt notes itself.
  timeline_.declare_inert();
  // The event has fired; an empty id ends the busy status and leaves later cancels nothing stale.
  conversion_.reset();
  const std::int16_t code = round_to_code(inputs_.code.value_at(timeline_.now()));
  store(kResult, static_cast<std::uint16_t>(code));
  conversions_.publish(ConversionEnd{timeline_.now(), stored(kResult)});
  if (ready_mode()) {
    ready_.pulse();
  }
  if (continuous()) {
    schedule_conversion();
  }
}

bool Converter::continuous() const {
  return (stored(kConfiguration) & kMode) == 0;
}

bool Converter::ready_mode() const {
  return converter_registers::ready_mode(stored(kConfiguration), stored(kLow), stored(kHigh));
}

} // namespace tavrel::devices
