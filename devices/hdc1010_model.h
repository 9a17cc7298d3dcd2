// The HDC1010 temperature and humidity sensor (I2C address 0x40).
//
// Contract:
// - Registers, selected by a pointer that persists between transactions: 0x00 temperature, 0x01
//   humidity (both 0x0000 until a measurement ends), 0x02 configuration (reset 0x1000), 0xFB..0xFD
//   serial ID (fixed values), 0xFE manufacturer ID 0x5449, 0xFF device ID 0x1000. A pointer byte
//   naming no register is NACKed and changes nothing.
// - Write transaction: the first byte sets the pointer. Pointer 0x00 or 0x01 also starts a
//   measurement (any further bytes are ignored): with configuration bit 12 (MODE) set, pointer
//   0x00 measures temperature then humidity; otherwise pointer 0x00 measures temperature only;
//   pointer 0x01 always measures humidity only. A new start abandons a measurement under way.
// - Configuration writes: data MSB first. A single data byte sets the high byte only (the low
//   byte is reserved and reads 0 either way). Writable bits: 13 heater (stored, no thermal
//   effect), 12 MODE, 10 temperature resolution (0 14-bit, 1 11-bit), 9..8 humidity resolution
//   (00 14-bit, 01 11-bit, 10 8-bit, 11 taken as 14-bit). Bit 15 set resets the configuration to
//   0x1000. Bit 11 (battery status) reads 0: the supply is always good.
// - Conversion times: temperature 6.35 ms (14-bit) or 3.65 ms (11-bit); humidity 6.5 ms (14),
//   3.85 ms (11) or 2.5 ms (8); a sequence takes the sum. Resolution changes the time only: the
//   registers always carry the full 16-bit value.
// - Both quantities are sampled at the measurement's start (the trigger write's end time) and
//   appear in their registers when the measurement ends.
// - A read while the pointer is 0x00 or 0x01 and a measurement has not yet ended is NACKed (the
//   part signals "not ready" that way). Otherwise a read returns the selected register, high byte
//   first; from pointer 0x00 the humidity register follows (the sequence read), and longer reads
//   start over. Registers keep their last measurement; reading does not clear them.
// - Raw values: temperature = floor((T + 40) / 165 × 65536), humidity = floor(RH / 100 × 65536),
//   clamped to 0..65535 (round down, as the datasheet's inverse formula truncates). A raw input,
//   when given, replaces the physical one and is rounded to nearest and clamped.
// - Its inputs, as settings name them, are the rows of `kHdc1010Inputs` (devices/part_type.h).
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

struct Hdc1010Inputs {
  SignalSource temperature_c = SignalSource::constant(22.0);
  SignalSource humidity_pct = SignalSource::constant(45.0);
  // Register units; when present they win over the physical inputs.
  std::optional<SignalSource> temperature_raw;
  std::optional<SignalSource> humidity_raw;
};

class Hdc1010Model final : public PointerRegisterDevice {
public:
  using Inputs = Hdc1010Inputs;
  static constexpr std::uint8_t kAddress = 0x40;

  // `timeline` must outlive the model.
  Hdc1010Model(const Timeline& timeline, Hdc1010Inputs inputs);

  // From now(): the next measurement to start samples them; one under way keeps its values.
  void set_inputs(Hdc1010Inputs inputs) { inputs_ = std::move(inputs); }
  const Hdc1010Inputs& inputs() const { return inputs_; }

  static std::uint16_t temperature_register(double celsius);
  static std::uint16_t humidity_register(double percent);

private:
  // Moves a finished measurement's values into the registers (the end is judged lazily, at the
  // next transaction, since nothing outside the bus can observe it earlier).
  void transaction_started() override;
  void pointer_selected(std::uint8_t index) override;
  void register_written(std::uint8_t index, std::uint16_t value) override;
  bool read_refused(std::uint8_t index) const override;
  void start_measurement(bool temperature, bool humidity);

  const Timeline& timeline_;
  Hdc1010Inputs inputs_;
  // The measurement under way: the values latched at its start, for the quantities it measures.
  bool measuring_ = false;
  Picoseconds ready_at_ = 0;
  std::optional<std::uint16_t> pending_temperature_;
  std::optional<std::uint16_t> pending_humidity_;
};

inline constexpr std::array<InputRow, 4> kHdc1010Inputs{{
    input<Hdc1010Model, &Hdc1010Inputs::temperature_c>(
        {.field = "temperature_c",
         .form = InputForm::signal,
         .default_value = "sine:center=22,amp=0.8,period=900s",
         .meaning = "HDC1010 temperature in degrees Celsius",
         .range = InputRange{-40, 125}}), // the datasheet's measuring range
    input<Hdc1010Model, &Hdc1010Inputs::humidity_pct>(
        {.field = "humidity_pct",
         .form = InputForm::signal,
         .default_value = "sine:center=45,amp=4,period=1300s,phase=300s",
         .meaning = "HDC1010 relative humidity in percent",
         .range = InputRange{0, 100}}),
    input<Hdc1010Model, &Hdc1010Inputs::temperature_raw>(
        {.field = "temperature_raw",
         .form = InputForm::optional_register,
         .meaning = "HDC1010 temperature register instead of temperature_c when not empty: raw "
                    "value 0..0xFFFF or a signal in register units",
         .range = InputRange{0, 0xFFFF}}),
    input<Hdc1010Model, &Hdc1010Inputs::humidity_raw>(
        {.field = "humidity_raw",
         .form = InputForm::optional_register,
         .meaning = "HDC1010 humidity register instead of humidity_pct when not empty: raw value "
                    "0..0xFFFF or a signal in register units",
         .range = InputRange{0, 0xFFFF}}),
}};

inline constexpr PartType kHdc1010Part{FaultKinds::bus, kHdc1010Inputs,
                                       &build_with_default_inputs<Hdc1010Model>};

} // namespace tavrel::devices
