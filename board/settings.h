// Board and device settings: `--set KEY=VALUE` on the command line.
//
// Contract:
// - Every key is declared once in a SettingsRegistry with its default, its meaning and a validator;
//   `--list-settings` prints exactly the registry.
// - Settings::assign rejects an unknown key or a value its validator refuses, with a one-line
//   message that names the key. A value that was accepted is kept as its text and, for a key whose
//   validator parses (`SettingValidator::parsing`), as what it parsed into: the value's readers
//   take that (`Settings::parsed<T>`) and never read the text again, so a value is parsed once
//   however many readers it has (a file it names is read once, at assignment). A key's default is
//   parsed once, when the key is declared (a default its own validator refuses is an internal
//   error). Typed getters of check-only keys parse the text with the validator's rules, so they
//   cannot fail on a validated value (a getter that does is an internal error).
// - Every numeric value is bounded: integers fit int64, times fit kLongestTime; a validator's
//   `bounds` state the accepted range in `--list-settings`.
// - Later assignments of the same key replace earlier ones.
#pragma once

#include "board/integer.h"
#include "board/time.h"

#include <any>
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
  // A validator that also parses: the typed value its readers take, or nullopt and the problem
  // in *problem.
  using Parse =
      std::function<std::optional<std::any>(std::string_view value, std::string* problem)>;

  SettingValidator() = default;
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, SettingValidator> &&
           std::is_constructible_v<Check, F>) SettingValidator(F check)
      : check(std::move(check)) {} // NOLINT: implicit, as for a function
  SettingValidator(Check check, std::string bounds)
      : check(std::move(check)), bounds(std::move(bounds)) {}

  static SettingValidator parsing(Parse parse, std::string bounds = {});

  explicit operator bool() const { return check || parse; }
  // nullopt when `value` is acceptable, else the problem.
  std::optional<std::string> operator()(std::string_view value) const;
  // What `value` parses into (an empty std::any for a check-only validator); nullopt and
  // *problem when it is refused.
  std::optional<std::any> accept(std::string_view value, std::string* problem) const;

  Check check;
  Parse parse;
  std::string bounds;
};

struct SettingDefinition {
  std::string key;
  std::string default_value;
  std::string meaning;
  SettingValidator validate;
};

// A value its key's validator accepted: the text as given and what the validator parsed it into
// (empty for a check-only key).
struct SettingValue {
  std::string text;
  std::any parsed;
};

// One accepted KEY=VALUE.
struct SettingAssignment {
  std::string key;
  SettingValue value;
  std::string text() const { return key + '=' + value.text; }
};

class SettingsRegistry {
public:
  // A duplicate key is an internal error (a programming error, not user input).
  void add(SettingDefinition declared);
  const SettingDefinition* find(std::string_view key) const;
  // nullopt when `key` is declared and its validator accepts `value`; else the one-line message
  // naming the key that Settings::assign gives.
  std::optional<std::string> check(std::string_view key, std::string_view value) const;
  // The accepted value, or nullopt and the message of `check` in *error.
  std::optional<SettingValue> parse(std::string_view key, std::string_view value,
                                    std::string* error) const;
  // "KEY=VALUE" parsed; a text without '=' (or with an empty key) is refused with a message.
  std::optional<SettingAssignment> parse(std::string_view assignment, std::string* error) const;
  // Sorted by key.
  std::vector<const SettingDefinition*> all() const;
  // What a declared key's default parsed into when it was declared (empty for a check-only key).
  const std::any& default_parsed(std::string_view key) const;

private:
  struct Entry {
    SettingDefinition definition;
    std::any default_parsed;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

class Settings {
public:
  explicit Settings(const SettingsRegistry& registry) : registry_(&registry) {}

  // "KEY=VALUE". On failure returns false and sets *error to a one-line message naming the key.
  bool assign(std::string_view assignment, std::string* error);
  bool assign(std::string_view key, std::string_view value, std::string* error);
  // An assignment this registry's `parse` accepted (checked: its key is declared).
  void assign(const SettingAssignment& accepted);

  // The assigned value, or the key's default. An unregistered key is an internal error.
  std::string get(std::string_view key) const;
  std::int64_t get_int(std::string_view key) const;
  // A time setting, validated by duration_at_least: within 0..kLongestTime.
  Picoseconds get_duration(std::string_view key) const;
  // What the key's parsing validator made of its value (or default). Reading a key as another
  // type than its validator parses into is an internal error.
  template <class T> const T& parsed(std::string_view key) const {
    const T* typed = std::any_cast<T>(&parsed_value(key));
    check_parsed_type(typed != nullptr);
    return *typed;
  }

  const SettingsRegistry& registry() const { return *registry_; }

private:
  const std::any& parsed_value(std::string_view key) const;
  static void check_parsed_type(bool matches);

  const SettingsRegistry* registry_;
  std::map<std::string, SettingValue, std::less<>> values_;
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
