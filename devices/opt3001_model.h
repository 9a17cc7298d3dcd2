// The OPT3001 ambient light sensor (I2C address 0x44).
//
// Contract:
// - Registers, selected by a pointer that persists between transactions: 0x00 result (0x0000
//   until the first conversion ends), 0x01 configuration (reset 0xC810), 0x02 low limit (reset
//   0xC000), 0x03 high limit (reset 0xBFFF), 0x7E manufacturer ID 0x5449, 0x7F device ID 0x3001.
//   A pointer byte naming no register is NACKed and changes nothing.
// - Write transaction: the first byte sets the pointer; the next two, if present, are written MSB
//   first to the configuration or a limit register. A single data byte, data for a read-only
//   register and bytes after the second data byte are ignored. Read: the selected register MSB
//   first; longer reads repeat it.
// - Configuration: bits 15..12 range (0..11 a fixed exponent, 12..15 automatic), bit 11 CT
//   (conversion time 0: 100 ms, 1: 800 ms), bits 10..9 M (00 shutdown, 01 single, 10/11
//   continuous), bits 4..0 stored as written. Read-only: bit 8 OVF (the last conversion clipped),
//   bit 7 CRF (a conversion ended since the configuration was last read or written), bits 6..5
//   FH/FL read 0 (the limit comparison and the INT pin are not modelled).
// - Every configuration write cancels the conversion under way and restarts at the write's end
//   time w: continuous mode ends conversions at w + k·CT (k = 1, 2, ...); single mode ends one at
//   w + CT and then returns M to 00; shutdown converts nothing.
// - Each conversion samples the input at its end and replaces the result register.
// - Encoding (lux = 0.01 × 2^E × R): in automatic range the smallest E (0..11) whose
//   R = round(lux × 100 / 2^E) fits 12 bits (R ≤ 4095), rounding to nearest with halves away from
//   zero; above 83,865.6 lux the result clips to E = 11, R = 4095 and sets OVF. In a fixed range
//   E is the range field and R clips to 4095 (OVF set). Negative light reads 0.
// - A raw input, when given, replaces the encoded light level: it is rounded to nearest, clamped
//   to 0..0xFFFF and stored as it is (OVF clear).
// - Its inputs, as settings name them, are the rows of `kOpt3001Inputs` (devices/part_type.h).
// - The timeline must outlive the model; destruction cancels its pending event.
#pragma once

#include "board/i2c_device.h"
#include "board/timeline.h"
#include "devices/part_type.h"
#include "devices/pointer_register_device.h"
#include "devices/signal.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace tavrel::devices {

struct Opt3001Inputs {
  SignalSource lux = SignalSource::constant(400.0);
  // Register units; when present it wins over `lux`.
  std::optional<SignalSource> result_raw;
};

class Opt3001Model final : public PointerRegisterDevice {
public:
  using Inputs = Opt3001Inputs;
  static constexpr std::uint8_t kAddress = 0x44;

  Opt3001Model(Timeline& timeline, Opt3001Inputs inputs);
  ~Opt3001Model() override;
  Opt3001Model(const Opt3001Model&) = delete;
  Opt3001Model& operator=(const Opt3001Model&) = delete;

  // From now(): the next conversion end samples them.
  void set_inputs(Opt3001Inputs inputs) { inputs_ = std::move(inputs); }
  const Opt3001Inputs& inputs() const { return inputs_; }

  struct Encoded {
    std::uint16_t result;
    bool overflow;
  };
  // `range` is the configuration's range field: 0..11 fixed exponent, 12..15 automatic.
  static Encoded encode_lux(double lux, unsigned range = 12);

private:
  void register_written(std::uint8_t index, std::uint16_t value) override;
  std::uint16_t register_read(std::uint8_t index) override;
  void write_configuration(std::uint16_t value);
  void schedule_conversion();
  void finish_conversion();

  Timeline& timeline_;
  Opt3001Inputs inputs_;
  // The configuration register stores its writable bits; the read-only flags live here.
  bool overflow_ = false;
  bool conversion_ready_ = false;
  std::optional<Timeline::EventId> conversion_;
};

inline constexpr std::array<InputRow, 2> kOpt3001Inputs{{
    input<Opt3001Model, &Opt3001Inputs::lux>({.field = "lux",
                                              .form = InputForm::signal,
                                              .default_value = "sine:center=400,amp=90,period=600s",
                                              .meaning = "OPT3001 illuminance in lux",
                                              // full scale: 0.01 lux x 2^11 x 4095
                                              .range = InputRange{0, 83865.6}}),
    input<Opt3001Model, &Opt3001Inputs::result_raw>(
        {.field = "result_raw",
         .form = InputForm::optional_register,
         .meaning = "OPT3001 result register instead of lux when not empty: raw value 0..0xFFFF "
                    "(exponent in bits 15..12) or a signal in register units",
         .range = InputRange{0, 0xFFFF}}),
}};

inline constexpr PartType kOpt3001Part{FaultKinds::bus, kOpt3001Inputs,
                                       &build_with_default_inputs<Opt3001Model>};

} // namespace tavrel::devices
