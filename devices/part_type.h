// A kind of off-chip part as the node assembles it, and the one table of each model's inputs.
//
// Contract:
// - Every model publishes its inputs as one table of InputRow rows, right after its class
//   (`kConverterInputs`, `kHdc1010Inputs`, `kOpt3001Inputs`). A row is all that routes an input:
//   the node declares the setting `<part>.<field>` from it (default, meaning, validator by form,
//   bounds), so `--list-settings`, a scenario's inputs and changes while a run goes on take it
//   with no other edit. Adding an input is a field of the model's inputs and one row.
// - `meaning` is one line without the signal grammar (the node appends it); "{at}" in it stands
//   for the part's place on the board, which only the schematic knows: its address, and its ready
//   line when it has one ("0x49 (ready line on pin 32)").
// - `bounds`, when not empty, is what the listing states after the meaning (SettingValidator's
//   bounds); the form's parser is what refuses a value.
// - `set` replaces that one input of a model the row's part type built, from now(), as the
//   model's `set_inputs` says; the model keeps every other input. A row of form
//   optional_register takes nullopt (the input absent); every other form always has a signal.
//   `get` gives the input the model holds now (nullptr: an optional_register input absent), valid
//   until the model's inputs next change.
// - `range`, when given, is what the part can give of that quantity, in the input's units: the
//   datasheet's measuring range for a physical input, the register's for a raw one. A value
//   outside it reaches the registers clamped; a reading outside it came from nowhere. Data for the
//   plausibility checks (node/readings.h), never a limit on what a setting accepts.
// - A PartType builds its part with its default inputs (the node then sets every row from the
//   settings before anything runs), names the fault kinds the part takes, and, for a part whose
//   faults reach beyond the bus overlay (a converter's ready line), applies a new plan to it.
#pragma once

#include "board/check.h"
#include "board/i2c_device.h"
#include "board/timeline.h"
#include "devices/fault.h"
#include "devices/ready_output.h"
#include "devices/signal.h"

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tavrel::devices {

// How an input's text reads.
enum class InputForm {
  signal,            // a signal in physical units
  signed_code,       // a converter code: raw or signed integer, or a signal
  optional_register, // empty (absent), a raw register value or a signal in register units
};

// The lowest and highest value of a quantity the part can give, inclusive.
struct InputRange {
  double low = 0;
  double high = 0;
};

struct InputRow {
  std::string_view field = {}; // the setting key after the part's name: "lux"
  InputForm form = InputForm::signal;
  std::string_view default_value = {}; // as a setting's text; empty: absent
  std::string_view meaning = {};       // the contract above
  std::string_view bounds = {};
  std::optional<InputRange> range = {};
  void (*set)(I2cDevice& model, std::optional<SignalSource> source) = nullptr;
  const SignalSource* (*get)(const I2cDevice& model) = nullptr;
};

namespace detail {

template <class Model, auto Slot>
void set_slot(I2cDevice& device, std::optional<SignalSource> source) {
  auto& model = static_cast<Model&>(device);
  typename Model::Inputs inputs = model.inputs();
  using Field = std::remove_cvref_t<decltype(inputs.*Slot)>;
  if constexpr (std::is_same_v<Field, SignalSource>) {
    TAVREL_CHECK(source.has_value(), "an input that is always present was given none");
    inputs.*Slot = std::move(*source);
  } else {
    inputs.*Slot = std::move(source);
  }
  model.set_inputs(std::move(inputs));
}

template <class Model, auto Slot> const SignalSource* get_slot(const I2cDevice& device) {
  const auto& field = static_cast<const Model&>(device).inputs().*Slot;
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, SignalSource>) {
    return &field;
  } else {
    return field ? &*field : nullptr;
  }
}

} // namespace detail

// One row of Model's table: `row` without `set` and `get`, and the field of Model::Inputs they
// reach.
template <class Model, auto Slot> constexpr InputRow input(InputRow row) {
  row.set = &detail::set_slot<Model, Slot>;
  row.get = &detail::get_slot<Model, Slot>;
  return row;
}

struct PartType {
  FaultKinds faults = FaultKinds::bus;
  std::span<const InputRow> inputs;
  // `ready_line` is empty when the part has none or it is not wired.
  std::unique_ptr<I2cDevice> (*build)(Timeline& timeline, LineDriver ready_line,
                                      const FaultPlan& faults) = nullptr;
  // nullptr: the part's faults are the overlay's alone.
  void (*set_faults)(I2cDevice& model, const FaultPlan& faults) = nullptr;
};

// The build of a part without a ready line: Model(timeline, default inputs).
template <class Model>
std::unique_ptr<I2cDevice> build_with_default_inputs(Timeline& timeline, LineDriver,
                                                     const FaultPlan&) {
  return std::make_unique<Model>(timeline, typename Model::Inputs{});
}

} // namespace tavrel::devices
