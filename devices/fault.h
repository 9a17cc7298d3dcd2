// Injected bus faults: one plan per device, and an overlay that applies it to any I2C model.
//
// Contract:
// - A FaultPlan says which fault is active at each virtual instant. Text syntax, as the
//   `<prefix>.fault` settings take it:
//     none                         no fault (the default)
//     KIND                         KIND for the whole run
//     KIND@FROM..UNTIL[,...]       KIND from FROM (inclusive) until UNTIL (exclusive);
//                                  UNTIL may be left out for "until the end"; FROM < UNTIL
//   KIND is nack (every transaction is NACKed), stuck (every transfer never completes) or, where
//   the device allows it, quiet (a converter's ready line never pulses; conversions go on).
//   When windows overlap, the one listed first wins. Times are durations, e.g. 1.5s.
// - FaultOverlay wraps a model. At each transaction it asks the plan about now() (the transfer's
//   end): under nack or stuck it answers so without passing the transaction on, so the model sees
//   nothing, as a part that never acknowledged its address would; otherwise it passes the
//   transaction through untouched. `quiet` is for the model itself to consult.
#pragma once

#include "board/i2c_device.h"
#include "board/time.h"
#include "board/timeline.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::devices {

enum class Fault { none, nack, stuck, quiet };

class FaultPlan {
public:
  // No fault, ever.
  FaultPlan() = default;
  // `fault` for the whole run.
  explicit FaultPlan(Fault fault);

  static std::optional<FaultPlan> parse(std::string_view text, bool quiet_allowed,
                                        std::string* error);
  // nullopt when `text` parses, else the problem (a settings validator's answer).
  static std::optional<std::string> check(std::string_view text, bool quiet_allowed);

  Fault at(Picoseconds t) const;

private:
  struct Window {
    Fault fault;
    Picoseconds from;
    Picoseconds until; // exclusive
  };
  std::vector<Window> windows_;
};

class FaultOverlay final : public I2cDevice {
public:
  // `timeline` must outlive the overlay.
  FaultOverlay(std::unique_ptr<I2cDevice> inner, FaultPlan plan, const Timeline& timeline);

  BusResponse write(std::span<const std::uint8_t> bytes) override;
  BusResponse read(std::span<std::uint8_t> out) override;

private:
  std::optional<BusResponse> intercept() const;

  std::unique_ptr<I2cDevice> inner_;
  FaultPlan plan_;
  const Timeline* timeline_;
};

} // namespace tavrel::devices
