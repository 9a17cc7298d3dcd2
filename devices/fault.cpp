#include "devices/fault.h"

#include "board/quote.h"

#include <cstdint>
#include <utility>

namespace tavrel::devices {

namespace {

constexpr Picoseconds kForever = INT64_MAX;

std::optional<Fault> fault_named(std::string_view name, bool quiet_allowed) {
  if (name == "nack") {
    return Fault::nack;
  }
  if (name == "stuck") {
    return Fault::stuck;
  }
  if (name == "quiet" && quiet_allowed) {
    return Fault::quiet;
  }
  return std::nullopt;
}

} // namespace

FaultPlan::FaultPlan(Fault fault) {
  if (fault != Fault::none) {
    windows_.push_back(Window{fault, 0, kForever});
  }
}

std::optional<FaultPlan> FaultPlan::parse(std::string_view text, bool quiet_allowed,
                                          std::string* error) {
  const std::string kinds = quiet_allowed ? "nack, stuck or quiet" : "nack or stuck";
  FaultPlan plan;
  if (text == "none") {
    return plan;
  }
  if (text.empty()) {
    *error = "expected none, " + kinds + ", optionally with @FROM..UNTIL";
    return std::nullopt;
  }
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t at = item.find('@');
    const std::string_view name = item.substr(0, at);
    const auto fault = fault_named(name, quiet_allowed);
    if (!fault) {
      *error = quote_excerpt(name) + " is not a fault (expected none, " + kinds + ")";
      return std::nullopt;
    }
    Window window{*fault, 0, kForever};
    if (at != std::string_view::npos) {
      const std::string_view span = item.substr(at + 1);
      const std::size_t dots = span.find("..");
      if (dots == std::string_view::npos) {
        *error = quote_excerpt(item) + ": the time window is FROM..UNTIL, e.g. nack@1s..2s";
        return std::nullopt;
      }
      std::string problem;
      const auto from = parse_duration(span.substr(0, dots), &problem);
      if (!from) {
        *error = quote_excerpt(item) + ": " + problem;
        return std::nullopt;
      }
      window.from = *from;
      if (dots + 2 < span.size()) {
        const auto until = parse_duration(span.substr(dots + 2), &problem);
        if (!until) {
          *error = quote_excerpt(item) + ": " + problem;
          return std::nullopt;
        }
        if (*until <= *from) {
          *error = quote_excerpt(item) + ": the window ends before it starts";
          return std::nullopt;
        }
        window.until = *until;
      }
    }
    plan.windows_.push_back(window);
    if (comma == std::string_view::npos) {
      return plan;
    }
    text.remove_prefix(comma + 1);
  }
}

std::optional<std::string> FaultPlan::check(std::string_view text, bool quiet_allowed) {
  std::string error;
  if (parse(text, quiet_allowed, &error)) {
    return std::nullopt;
  }
  return error;
}

Fault FaultPlan::at(Picoseconds t) const {
  for (const Window& window : windows_) {
    if (t >= window.from && t < window.until) {
      return window.fault;
    }
  }
  return Fault::none;
}

FaultOverlay::FaultOverlay(std::unique_ptr<I2cDevice> inner, FaultPlan plan,
                           const Timeline& timeline)
    : inner_(std::move(inner)), plan_(std::move(plan)), timeline_(&timeline) {}

std::optional<BusResponse> FaultOverlay::intercept() const {
  switch (plan_.at(timeline_->now())) {
  case Fault::nack:
    return BusResponse::nack;
  case Fault::stuck:
    return BusResponse::stuck;
  case Fault::none:
  case Fault::quiet:
    break;
  }
  return std::nullopt;
}

BusResponse FaultOverlay::write(std::span<const std::uint8_t> bytes) {
  if (const auto fault = intercept()) {
    return *fault;
  }
  return inner_->write(bytes);
}

BusResponse FaultOverlay::read(std::span<std::uint8_t> out) {
  if (const auto fault = intercept()) {
    return *fault;
  }
  return inner_->read(out);
}

} // namespace tavrel::devices
