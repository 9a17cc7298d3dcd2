/*
 * Turns fault text into a list of time windows and applies the window active at a transaction's
 * instant to a wrapped I2C device. Parsing splits the text at commas and checks each item's name,
 * parameter and time span in that order, and the first problem ends it. At run time the overlay
 * looks the plan up afresh for each transfer, then either answers itself or forwards to the inner
 * device. Forwarded writes keep track of the selected register, which together with the read
 * length keys the remembered answers that a stale read replays.
 */
#include "devices/fault.h"

#include "board/quote.h"
#include "board/settings.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace tavrel::devices {

namespace {

constexpr Picoseconds kForever = INT64_MAX;

bool ready_line_kind(Fault fault) {
  return fault == Fault::quiet || fault == Fault::storm;
}

// Every kind's name, the one table both ways of naming read.
constexpr struct {
  std::string_view name;
  Fault fault;
} kKindNames[] = {{"nack", Fault::nack},   {"stuck", Fault::stuck}, {"corrupt", Fault::corrupt},
                  {"stale", Fault::stale}, {"quiet", Fault::quiet}, {"storm", Fault::storm}};

// "none" is absent from the table, so it gives nullopt here; parse accepts it only as the entire
// text, not as one item of a list.
std::optional<Fault> fault_named(std::string_view name) {
  for (const auto& kind : kKindNames) {
    if (kind.name == name) {
      return kind.fault;
    }
  }
  return std::nullopt;
}

// Fills the window's parameter from PARAM; empty `param` keeps the default. Returns the problem.
std::optional<std::string> set_parameter(FaultPlan::Window& window, std::string_view name,
                                         std::optional<std::string_view> param) {
  if (!param) {
    return std::nullopt;
  }
  // An absent parameter has already returned, but an empty one ("corrupt:") reaches this switch
  // and is rejected like any other bad value.
  switch (window.fault) {
  case Fault::corrupt:
    if (*param == "flip") {
      window.corruption = Corruption::flip;
    } else if (*param == "replace") {
      window.corruption = Corruption::replace;
    } else {
      return "corrupt takes flip or replace, not " + quote_excerpt(*param);
    }
    return std::nullopt;
  case Fault::storm: {
    const auto rate = parse_integer(*param);
    // The range is checked on the parsed integer before it is narrowed to int, so the cast below
    // cannot lose anything.
    if (!rate || *rate < 1 || *rate > FaultPlan::kMaxStormRate) {
      return "storm rate " + quote_excerpt(*param) + " is not an integer from 1 to " +
             std::to_string(FaultPlan::kMaxStormRate) + " (edges a second)";
    }
    window.storm_rate = static_cast<int>(*rate);
    return std::nullopt;
  }
  default:
    return std::string(name) + " takes no parameter";
  }
}

} // namespace

std::string_view fault_name(Fault fault) {
  for (const auto& kind : kKindNames) {
    if (kind.fault == fault) {
      return kind.name;
    }
  }
  return "none";
}

// Fault::none adds no window, which leaves the plan identical to a default-constructed one.
FaultPlan::FaultPlan(Fault fault) {
  if (fault != Fault::none) {
    windows_.push_back(Window{fault, 0, kForever});
  }
}

std::string FaultPlan::kinds_text(FaultKinds kinds) {
  std::string text = "nack, stuck, corrupt[:flip|:replace], stale";
  if (kinds == FaultKinds::bus_and_ready_line) {
    text += ", quiet, storm[:RATE]";
  }
  return text;
}

// Consumes `text` item by item. For "stuck@1s..2s,storm:500" the first pass yields stuck with a
// bounded window; the second has no '@', so storm runs from 0 to kForever with rate 500. `error`
// must be non-null: it is written on failure and left alone on success. A failing item discards
// the windows gathered before it.
std::optional<FaultPlan> FaultPlan::parse(std::string_view text, FaultKinds kinds,
                                          std::string* error) {
  const std::string expected = "(expected none, " + kinds_text(kinds) + ")";
  FaultPlan plan;
  if (text == "none") {
    return plan;
  }
  if (text.empty()) {
    *error = "expected none or " + kinds_text(kinds) + ", optionally with @FROM..UNTIL";
    return std::nullopt;
  }
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // The window is cut off before the colon is searched for, so only a colon ahead of '@' can
    // introduce a parameter.
    const std::size_t at = item.find('@');
    const std::string_view head = item.substr(0, at);
    const std::size_t colon = head.find(':');
    const std::string_view name = head.substr(0, colon);
    const auto fault = fault_named(name);
    if (!fault || (ready_line_kind(*fault) && kinds != FaultKinds::bus_and_ready_line)) {
      *error = quote_excerpt(name) + " is not a fault for this device " + expected;
      return std::nullopt;
    }
    Window window{*fault, 0, kForever};
    const auto param = colon == std::string_view::npos
                           ? std::nullopt
                           : std::optional<std::string_view>(head.substr(colon + 1));
    if (const auto problem = set_parameter(window, name, param)) {
      *error = quote_excerpt(item) + ": " + *problem;
      return std::nullopt;
    }
    if (at != std::string_view::npos) {
      std::string problem;
      const auto span = parse_window(item.substr(at + 1), &problem);
      if (!span) {
        *error = quote_excerpt(item) + ": " + problem;
        return std::nullopt;
      }
      window.from = span->from;
      window.until = span->until.value_or(kForever);
    }
    plan.windows_.push_back(window);
    if (comma == std::string_view::npos) {
      return plan;
    }
    // A trailing comma leaves an empty item for the next pass, which fails as an unknown name.
    text.remove_prefix(comma + 1);
  }
}

std::optional<std::string> FaultPlan::check(std::string_view text, FaultKinds kinds) {
  std::string error;
  if (parse(text, kinds, &error)) {
    return std::nullopt;
  }
  return error;
}

// Scans in listed order, which is what gives earlier windows priority. The half-open test lets
// windows adjoin without overlap: with 0..5 and 5..9, t = 5 belongs to the second.
std::optional<std::size_t> FaultPlan::active(Picoseconds t) const {
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    if (t >= windows_[i].from && t < windows_[i].until) {
      return i;
    }
  }
  return std::nullopt;
}

Fault FaultPlan::at(Picoseconds t) const {
  const auto index = active(t);
  return index ? windows_[*index].fault : Fault::none;
}

FaultOverlay::FaultOverlay(std::unique_ptr<I2cDevice> inner, FaultPlan plan,
                           const Timeline& timeline, NoiseSeed draws)
    : inner_(std::move(inner)), plan_(std::move(plan)), timeline_(&timeline), draws_(draws) {}

BusResponse FaultOverlay::write(std::span<const std::uint8_t> bytes) {
  switch (plan_.at(timeline_->now())) {
  case Fault::nack:
    return BusResponse::nack;
  case Fault::stuck:
    return BusResponse::stuck;
  default:
    break;
  }
  const BusResponse response = inner_->write(bytes);
  // A refused write leaves the remembered register as it was, matching a device whose pointer did
  // not move. An empty write has no first byte to take.
  if (response == BusResponse::ack && !bytes.empty()) {
    pointer_ = bytes.front();
  }
  return response;
}

BusResponse FaultOverlay::read(std::span<std::uint8_t> out) {
  const auto index = plan_.active(timeline_->now());
  // This points into the plan's own vector, so the plan must stay unchanged until the corrupt step
  // below has used it.
  const FaultPlan::Window* window = index ? &plan_.windows()[*index] : nullptr;
  const Fault fault = window != nullptr ? window->fault : Fault::none;
  if (fault == Fault::nack) {
    return BusResponse::nack;
  }
  if (fault == Fault::stuck) {
    return BusResponse::stuck;
  }
  const BusResponse response = inner_->read(out);
  if (response != BusResponse::ack) {
    return response;
  }
  // -1 stands for "no acknowledged write yet" and cannot collide with a register byte, 0..255.
  // Having the length in the key means a frozen answer fits `out` exactly when copied.
  const auto key = std::make_pair(pointer_ ? int{*pointer_} : -1, out.size());
  if (fault == Fault::stale) {
    if (const auto frozen = readings_.find(key); frozen != readings_.end()) {
      std::copy(frozen->second.begin(), frozen->second.end(), out.begin());
    }
    return response;
  }
  // Saved before any damage is done, so a later stale window replays what the device really
  // answered, not a corrupted copy.
  readings_[key].assign(out.begin(), out.end());
  // corrupt() takes a remainder by the byte count, so an empty read must not reach it; such a read
  // also uses up no draw.
  if (fault == Fault::corrupt && !out.empty()) {
    corrupt(out, window->corruption);
  }
  return response;
}

// One draw makes both choices: its remainder by the length picks the byte, and the quotient picks
// the mask. With 2 bytes and draw 21, byte 1 is hit and the quotient is 10, so a flip uses mask 1
// << 2 = 0x04 and a replacement uses 1 + 10 = 0x0B.
void FaultOverlay::corrupt(std::span<std::uint8_t> bytes, Corruption how) {
  const std::uint64_t draw = noise_bits(draws_, corrupted_++);
  std::uint8_t& byte = bytes[draw % bytes.size()];
  const std::uint64_t rest = draw / bytes.size();
  // A flip changes one bit; a replacement XORs a non-zero pattern, so the byte always changes
  // and each of the 255 other values is equally likely.
  const auto mask = how == Corruption::flip ? static_cast<std::uint8_t>(1u << (rest % 8))
                                            : static_cast<std::uint8_t>(1 + rest % 255);
  byte = static_cast<std::uint8_t>(byte ^ mask);
}

} // namespace tavrel::devices
