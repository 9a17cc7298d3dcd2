// A 16-bit I2C analog-to-digital converter with a conversion-ready output line: four registers
// behind a pointer, eight data rates from 8 to 860 conversions a second, continuous or single-shot
// conversion, and a ready pulse when its threshold registers select conversion-ready signalling.
//
// Contract:
// - Registers, selected by a pointer that persists between transactions: 0x00 conversion result
//   (read-only, 0x0000 at reset), 0x01 configuration (reset 0x8583), 0x02 low threshold (reset
//   0x8000), 0x03 high threshold (reset 0x7FFF).
// - Write transaction: the first byte sets the pointer; the next two, if present, are written to
//   the register it selects, MSB first. A pointer byte above 0x03 is NACKed and changes nothing.
//   A single data byte, data for the result register, and bytes after the second data byte are
//   ignored (acknowledged, no effect).
// - Read transaction: the selected register, MSB first; longer reads repeat it.
// - Configuration: bit 8 MODE (0 continuous, 1 single-shot), bits 7..5 data-rate code 0..7 =
//   8, 16, 32, 64, 128, 250, 475, 860 conversions/s, bits 1..0 comparator queue. Bit 15 (OS) is an
//   action when written: 1 in single-shot mode starts one conversion. Read back, OS is 0 while a
//   single-shot conversion is under way and 1 otherwise (continuous mode included).
// - Every configuration write cancels the conversion under way and restarts the cycle at the
//   write's end time w: continuous mode converts at w + k·period (k = 1, 2, ...); single-shot with
//   OS = 1 converts once at w + period; single-shot with OS = 0 stays idle. The period is 1 s /
//   rate rounded to the nearest picosecond (475/s: 2,105,263,158 ps; 860/s: 1,162,790,698 ps).
// - At each conversion end the input is sampled at that instant, rounded to the nearest code
//   (halves away from zero), clamped to −32768..32767 and latched as its 16-bit two's complement.
// - Ready line: in conversion-ready mode (low threshold MSB 0, high threshold MSB 1, comparator
//   queue not 0b11) every conversion end drives the line low at the conversion end and high again
//   8 µs later, both from timeline events at those instants. In any other configuration the line
//   is left high: the threshold comparator and the COMP_POL/COMP_LAT/COMP_MODE bits are not
//   modelled. The line idles high; the model calls the driver only for edges, never at
//   construction. The line and the ready-line faults (quiet, storm) are a ReadyOutput
//   (devices/ready_output.h): under `quiet` the pulse is skipped, the result still updates; a
//   `storm` adds pulses whatever the configuration, as interference on the wire would.
// - `set_input(s)` and `set_faults` take effect from now(): the next conversion end samples the
//   new input; the faults act as ReadyOutput::set_faults says. Its one input, `code`, is the row of
//   `kConverterInputs` (devices/part_type.h).
// - Output (board/signal.h): `conversions()` publishes each conversion end with its time and the
//   code then in the result register, before its ready pulse; subscribers change nothing the
//   converter does.
// - The timeline must outlive the converter; destruction cancels the converter's pending events.
#pragma once

#include "board/i2c_device.h"
#include "board/signal.h"
#include "board/timeline.h"
#include "devices/converter_registers.h"
#include "devices/fault.h"
#include "devices/part_type.h"
#include "devices/pointer_register_device.h"
#include "devices/ready_output.h"
#include "devices/signal.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tavrel::devices {

// A conversion's end: when, and the result register's 16-bit code then.
struct ConversionEnd {
  Picoseconds at;
  std::uint16_t code;
};

struct ConverterInputs {
  SignalSource code; // signed code units
};

class Converter final : public PointerRegisterDevice {
public:
  using Inputs = ConverterInputs;
  static constexpr Picoseconds kReadyPulse = ReadyOutput::kPulse;

  // `input` yields signed code units. `ready_line` may be empty (line not wired).
  Converter(Timeline& timeline, SignalSource input, LineDriver ready_line, FaultPlan faults = {});
  ~Converter() override;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // 1 s / rate of `rate_code` (0..7), rounded to the nearest picosecond.
  static constexpr Picoseconds conversion_period(unsigned rate_code) {
    return converter_registers::conversion_period_ps(rate_code);
  }

  void set_input(SignalSource input) { inputs_.code = std::move(input); }
  void set_inputs(Inputs inputs) { inputs_ = std::move(inputs); }
  const Inputs& inputs() const { return inputs_; }
  void set_faults(FaultPlan faults) { ready_.set_faults(std::move(faults)); }
  Signal<ConversionEnd>& conversions() { return conversions_; }

private:
  void register_written(std::uint8_t index, std::uint16_t value) override;
  std::uint16_t register_read(std::uint8_t index) override;
  void write_configuration(std::uint16_t value);
  void schedule_conversion();
  void finish_conversion();
  bool continuous() const;
  bool ready_mode() const;

  Timeline& timeline_;
  Inputs inputs_;
  ReadyOutput ready_;

  std::optional<Timeline::EventId> conversion_;
  Signal<ConversionEnd> conversions_;
};

inline constexpr std::array<InputRow, 1> kConverterInputs{{
    input<Converter, &ConverterInputs::code>(
        {.field = "code",
         .form = InputForm::signed_code,
         .default_value = "sine:center=0,amp=12000,period=20s",
         .meaning = "input of converter {at}: raw register value 0..0xFFFF, signed code "
                    "-32768..-1, or a signal in signed code units, rounded and clamped",
         .range = InputRange{-32768, 32767}}),
}};

// Built with its ready line; a fault plan reaches the ready line as well as the overlay.
std::unique_ptr<I2cDevice> build_converter(Timeline& timeline, LineDriver ready_line,
                                           const FaultPlan& faults);
void set_converter_faults(I2cDevice& converter, const FaultPlan& faults);

inline constexpr PartType kConverterPart{FaultKinds::bus_and_ready_line, kConverterInputs,
                                         &build_converter, &set_converter_faults};

} // namespace tavrel::devices
