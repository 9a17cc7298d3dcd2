#include "board/settings.h"

#include "board/time.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace tavrel {

void SettingsRegistry::add(SettingSpec declared) {
  const std::string key = declared.key;
  if (!specs_.emplace(key, std::move(declared)).second) {
    throw std::logic_error("setting declared twice: " + key);
  }
}

const SettingSpec* SettingsRegistry::find(std::string_view key) const {
  const auto found = specs_.find(key);
  return found == specs_.end() ? nullptr : &found->second;
}

std::vector<const SettingSpec*> SettingsRegistry::all() const {
  std::vector<const SettingSpec*> result;
  for (const auto& [key, declared] : specs_) {
    result.push_back(&declared);
  }
  return result;
}

bool Settings::assign(std::string_view assignment, std::string* error) {
  const std::size_t equals = assignment.find('=');
  if (equals == std::string_view::npos || equals == 0) {
    *error = "setting '" + std::string(assignment) + "' is not KEY=VALUE";
    return false;
  }
  return assign(assignment.substr(0, equals), assignment.substr(equals + 1), error);
}

bool Settings::assign(std::string_view key, std::string_view value, std::string* error) {
  const SettingSpec* declared = registry_->find(key);
  if (declared == nullptr) {
    *error = "unknown setting '" + std::string(key) + "' (--list-settings lists them)";
    return false;
  }
  if (declared->validate) {
    if (auto problem = declared->validate(value)) {
      *error = "setting " + std::string(key) + "='" + std::string(value) + "': " + *problem;
      return false;
    }
  }
  values_.insert_or_assign(std::string(key), std::string(value));
  return true;
}

bool Settings::is_set(std::string_view key) const {
  return values_.find(key) != values_.end();
}

std::string Settings::get(std::string_view key) const {
  const SettingSpec* declared = registry_->find(key);
  if (declared == nullptr) {
    throw std::logic_error("unregistered setting read: " + std::string(key));
  }
  const auto found = values_.find(key);
  return found == values_.end() ? declared->default_value : found->second;
}

std::int64_t Settings::get_int(std::string_view key) const {
  const auto value = parse_integer(get(key));
  if (!value) {
    throw std::logic_error("setting is not an integer: " + std::string(key));
  }
  return *value;
}

double Settings::get_double(std::string_view key) const {
  const auto value = parse_number(get(key));
  if (!value) {
    throw std::logic_error("setting is not a number: " + std::string(key));
  }
  return *value;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // Accumulate as a negative number so that INT64_MIN parses.
  std::int64_t value = 0;
  for (char c : text) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (value < (INT64_MIN + digit) / base) {
      return std::nullopt;
    }
    value = value * base - digit;
  }
  if (!negative) {
    if (value == INT64_MIN) {
      return std::nullopt;
    }
    value = -value;
  }
  return value;
}

std::optional<double> parse_number(std::string_view text) {
  if (text.empty() || text.front() == ' ') {
    return std::nullopt;
  }
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

SettingValidator integer_in_range(std::int64_t min, std::int64_t max) {
  return [min, max](std::string_view value) -> std::optional<std::string> {
    const auto parsed = parse_integer(value);
    if (!parsed || *parsed < min || *parsed > max) {
      return "expected an integer from " + std::to_string(min) + " to " + std::to_string(max);
    }
    return std::nullopt;
  };
}

SettingValidator number_in_range(double min, double max) {
  return [min, max](std::string_view value) -> std::optional<std::string> {
    const auto parsed = parse_number(value);
    if (!parsed || *parsed < min || *parsed > max) {
      return "expected a number from " + std::to_string(min) + " to " + std::to_string(max);
    }
    return std::nullopt;
  };
}

SettingValidator duration_at_least(std::int64_t min_ps) {
  return [min_ps](std::string_view value) -> std::optional<std::string> {
    std::string error;
    const auto parsed = parse_duration(value, &error);
    if (!parsed) {
      return error;
    }
    if (*parsed < min_ps) {
      return "expected a time of at least " + format_exact(min_ps);
    }
    return std::nullopt;
  };
}

SettingValidator one_of(std::vector<std::string> choices) {
  return [choices](std::string_view value) -> std::optional<std::string> {
    std::string list;
    for (const std::string& choice : choices) {
      if (choice == value) {
        return std::nullopt;
      }
      list += (list.empty() ? "" : ", ") + choice;
    }
    return "expected one of " + list;
  };
}

} // namespace tavrel
