#include "devices/converter.h"

#include "devices/register_bytes.h"

#include <utility>

namespace tavrel::devices {

namespace {

enum Register : std::uint8_t { kResult = 0x00, kConfiguration = 0x01, kLow = 0x02, kHigh = 0x03 };

constexpr std::uint16_t kOs = 1u << 15;
constexpr std::uint16_t kMode = 1u << 8;
constexpr unsigned kRateShift = 5;
constexpr std::uint16_t kQueueMask = 0x0003;

} // namespace

Converter::Converter(Timeline& timeline, SignalSource input, LineDriver ready_line,
                     FaultPlan faults)
    : timeline_(timeline), input_(std::move(input)), ready_line_(std::move(ready_line)),
      faults_(std::move(faults)) {}

Converter::~Converter() {
  if (conversion_) {
    timeline_.cancel(*conversion_);
  }
  if (rise_) {
    timeline_.cancel(*rise_);
  }
}

BusResponse Converter::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return BusResponse::ack;
  }
  if (bytes[0] > kHigh) {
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
  case kLow:
    low_threshold_ = value;
    break;
  case kHigh:
    high_threshold_ = value;
    break;
  default:
    break; // the result register is read-only
  }
  return BusResponse::ack;
}

BusResponse Converter::read(std::span<std::uint8_t> out) {
  put_word(out, register_value(pointer_));
  return BusResponse::ack;
}

std::uint16_t Converter::register_value(std::uint8_t index) const {
  switch (index) {
  case kResult:
    return result_;
  case kConfiguration: {
    const bool single_shot_busy = conversion_.has_value() && !continuous();
    return static_cast<std::uint16_t>(configuration_ | (single_shot_busy ? 0 : kOs));
  }
  case kLow:
    return low_threshold_;
  default:
    return high_threshold_;
  }
}

void Converter::write_configuration(std::uint16_t value) {
  configuration_ = static_cast<std::uint16_t>(value & ~kOs);
  if (conversion_) {
    timeline_.cancel(*conversion_);
    conversion_.reset();
  }
  if (continuous() || (value & kOs) != 0) {
    schedule_conversion();
  }
}

void Converter::schedule_conversion() {
  const Picoseconds period = conversion_period(configuration_ >> kRateShift);
  conversion_ = timeline_.after(period, [this] { finish_conversion(); });
}

void Converter::finish_conversion() {
  conversion_.reset();
  const std::int16_t code = round_to_code(input_.value_at(timeline_.now()));
  result_ = static_cast<std::uint16_t>(code);
  if (ready_mode() && faults_.at(timeline_.now()) != Fault::quiet && ready_line_) {
    ready_line_(false);
    rise_ = timeline_.after(kReadyPulse, [this] {
      rise_.reset();
      ready_line_(true);
    });
  }
  if (continuous()) {
    schedule_conversion();
  }
}

bool Converter::continuous() const {
  return (configuration_ & kMode) == 0;
}

bool Converter::ready_mode() const {
  return (low_threshold_ & 0x8000) == 0 && (high_threshold_ & 0x8000) != 0 &&
         (configuration_ & kQueueMask) != kQueueMask;
}

} // namespace tavrel::devices
