// Injected bus faults: one plan per device, and an overlay that applies it to any I2C model.
//
// Contract:
// - A FaultPlan says which fault is active at each virtual instant. Text syntax, as the
//   `<prefix>.fault` settings take it:
//     none                         no fault (the default)
//     KIND[:PARAM]                 KIND for the whole run
//     KIND[:PARAM]@FROM..UNTIL[,...]
//                                  KIND from FROM (inclusive) until UNTIL (exclusive);
//                                  UNTIL may be left out for "until the end"; FROM < UNTIL
//   KIND is one of
//     nack              every transaction is NACKed
//     stuck             every transfer never completes
//     corrupt[:flip]    a successful read comes back with one bit of one byte flipped
//     corrupt:replace   a successful read comes back with one byte replaced by another value
//     stale             a successful read answers what the same read answered before the fault
//   and, where the device has a ready line (a converter),
//     quiet             the ready line never pulses; conversions go on
//     storm[:RATE]      extra ready pulses, RATE a second (1..1000000, default 10000)
//   When windows overlap, the one listed first wins: one kind is active at a time. Times are
//   durations from the run's start, e.g. 1.5s. Only corrupt and storm take a parameter.
// - FaultOverlay wraps a model. At each transaction it asks the plan about now() (the transfer's
//   end):
//   - nack, stuck: it answers so without passing the transaction on, so the model sees nothing,
//     as a part that never acknowledged its address would.
//   - corrupt: writes pass untouched; a read is passed on and, when the model acknowledges it,
//     one byte of the answer is damaged. Byte, bit and replacement are draw k (k counting the
//     overlay's corrupted reads) of the overlay's seed, so a run repeats them exactly; a replaced
//     byte always differs from the true one.
//   - stale: the read is passed on, so the model's state moves on as it would (flags a read
//     clears are cleared), but a successful read answers the bytes the last fresh read of the
//     same register and length answered, the reading frozen before the fault; with no such
//     reading the model's answer passes. The register is the first byte of the last write the
//     model acknowledged (the pointer of a pointer-register part). Reads outside `stale` are
//     fresh and renew the frozen reading; reads under it do not.
//   - otherwise (none, quiet, storm) the transaction passes through untouched; quiet and storm
//     are for the model's ready line to consult (devices/ready_output.h).
// - `set_plan` replaces the whole plan from now on; the frozen readings and the draw count stay.
#pragma once

#include "board/i2c_device.h"
#include "board/time.h"
#include "board/timeline.h"
#include "devices/signal.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::devices {

enum class Fault { none, nack, stuck, quiet, corrupt, stale, storm };
enum class Corruption { flip, replace };

// A kind's name as the text syntax writes it ("none" for no fault).
std::string_view fault_name(Fault fault);

// Which kinds a device accepts: every part takes the bus kinds, a converter also the ready-line
// kinds (quiet, storm).
enum class FaultKinds { bus, bus_and_ready_line };

class FaultPlan {
public:
  static constexpr int kDefaultStormRate = 10'000;
  static constexpr int kMaxStormRate = 1'000'000;

  struct Window {
    Fault fault = Fault::none;
    Picoseconds from = 0;
    Picoseconds until = 0; // exclusive
    Corruption corruption = Corruption::flip;
    int storm_rate = kDefaultStormRate; // edges a second
  };

  // No fault, ever.
  FaultPlan() = default;
  // `fault` (with its default parameter) for the whole run.
  explicit FaultPlan(Fault fault);

  static std::optional<FaultPlan> parse(std::string_view text, FaultKinds kinds,
                                        std::string* error);
  // nullopt when `text` parses, else the problem (a settings validator's answer).
  static std::optional<std::string> check(std::string_view text, FaultKinds kinds);
  // "nack, stuck, ..." as an error message and a setting's meaning list them.
  static std::string kinds_text(FaultKinds kinds);

  Fault at(Picoseconds t) const;
  // Index into windows() of the window active at t (the first listed that holds t), or nullopt.
  std::optional<std::size_t> active(Picoseconds t) const;
  const std::vector<Window>& windows() const { return windows_; }

private:
  std::vector<Window> windows_;
};

class FaultOverlay final : public I2cDevice {
public:
  // `timeline` must outlive the overlay. `draws` seeds the corrupt fault's choices.
  FaultOverlay(std::unique_ptr<I2cDevice> inner, FaultPlan plan, const Timeline& timeline,
               NoiseSeed draws = {});

  BusResponse write(std::span<const std::uint8_t> bytes) override;
  BusResponse read(std::span<std::uint8_t> out) override;

  void set_plan(FaultPlan plan) { plan_ = std::move(plan); }
  const FaultPlan& plan() const { return plan_; }

private:
  void corrupt(std::span<std::uint8_t> bytes, Corruption how);

  std::unique_ptr<I2cDevice> inner_;
  FaultPlan plan_;
  const Timeline* timeline_;
  NoiseSeed draws_;
  std::int64_t corrupted_ = 0;
  std::optional<std::uint8_t> pointer_;
  // (register, length) → the last fresh answer.
  std::map<std::pair<int, std::size_t>, std::vector<std::uint8_t>> readings_;
};

} // namespace tavrel::devices
