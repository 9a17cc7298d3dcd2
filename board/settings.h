// Board and device settings: `--set KEY=VALUE` on the command line.
//
// Contract:
// - Every key is declared once in a SettingsRegistry with its default, its meaning and a validator;
//   `--list-settings` prints exactly the registry.
// - Settings::assign rejects an unknown key or a value its validator refuses, with a one-line
//   message that names the key. A value that was accepted is kept as text; typed getters parse it
//   again with the same rules, so they cannot fail on a validated value (a getter that does is an
//   internal error).
// - Every numeric value is bounded: integers fit int64, times fit kLongestTime; a validator's
//   `bounds` state the accepted range in `--list-settings`.
// - Later assignments of the same key replace earlier ones.
#pragma once

#include "board/integer.h"
#include "board/time.h"

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tavrel {

// Checks a value: returns an error text (without the key) or nullopt when the value is acceptable.
// `bounds`, when not empty, says which values it accepts ("a time from 1ms to 1000h");
// `--list-settings` prints it after the setting's meaning.
struct SettingValidator {
  using Check = std::function<std::optional<std::string>(std::string_view value)>;

  SettingValidator() = default;
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, SettingValidator> &&
           std::is_constructible_v<Check, F>) SettingValidator(F check)
      : check(std::move(check)) {} // NOLINT: implicit, as for a function
  SettingValidator(Check check, std::string bounds)
      : check(std::move(check)), bounds(std::move(bounds)) {}

  explicit operator bool() const { return static_cast<bool>(check); }
  std::optional<std::string> operator()(std::string_view value) const { return check(value); }

  Check check;
  std::string bounds;
};

struct SettingDefinition {
  std::string key;
  std::string default_value;
  std::string meaning;
  SettingValidator validate;
};

class SettingsRegistry {
public:
  // A duplicate key is an internal error (a programming error, not user input).
  void add(SettingDefinition declared);
  const SettingDefinition* find(std::string_view key) const;
  // nullopt when `key` is declared and its validator accepts `value`; else the one-line message
  // naming the key that Settings::assign gives.
  std::optional<std::string> check(std::string_view key, std::string_view value) const;
  // Sorted by key.
  std::vector<const SettingDefinition*> all() const;

private:
  std::map<std::string, SettingDefinition, std::less<>> definitions_;
};

class Settings {
public:
  explicit Settings(const SettingsRegistry& registry) : registry_(&registry) {}

  // "KEY=VALUE". On failure returns false and sets *error to a one-line message naming the key.
  bool assign(std::string_view assignment, std::string* error);
  bool assign(std::string_view key, std::string_view value, std::string* error);

  // The assigned value, or the key's default. An unregistered key is an internal error.
  std::string get(std::string_view key) const;
  std::int64_t get_int(std::string_view key) const;
  // A time setting, validated by duration_at_least: within 0..kLongestTime.
  Picoseconds get_duration(std::string_view key) const;

  const SettingsRegistry& registry() const { return *registry_; }

private:
  const SettingsRegistry* registry_;
  std::map<std::string, std::string, std::less<>> values_;
};

// A seed: a whole number from 0 to 2^64 - 1 in decimal digits alone (no sign, no space, no hex),
// so nothing else is quietly read as one.
inline std::optional<std::uint64_t> parse_seed(std::string_view text) {
  return parse_integer<std::uint64_t>(text, kDecimalDigits);
}
// Finite decimal number (as strtod accepts, whole text consumed).
std::optional<double> parse_number(std::string_view text);

// Common validators.
SettingValidator integer_in_range(std::int64_t min, std::int64_t max);
SettingValidator number_in_range(double min, double max);
// A time from `min_ps` to kLongestTime (what the time arithmetic holds).
SettingValidator duration_at_least(Picoseconds min_ps);
SettingValidator one_of(std::vector<std::string> choices);

} // namespace tavrel
