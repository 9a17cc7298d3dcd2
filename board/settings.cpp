#include "board/settings.h"

#include "board/check.h"
#include "board/quote.h"
#include "board/time.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <utility>

namespace tavrel {

void SettingsRegistry::add(SettingDefinition declared) {
  const std::string key = declared.key;
  const bool added = definitions_.emplace(key, std::move(declared)).second;
  TAVREL_CHECK(added, "every setting is declared once");
}

const SettingDefinition* SettingsRegistry::find(std::string_view key) const {
  const auto found = definitions_.find(key);
  return found == definitions_.end() ? nullptr : &found->second;
}

std::optional<std::string> SettingsRegistry::check(std::string_view key,
                                                   std::string_view value) const {
  const SettingDefinition* declared = find(key);
  if (declared == nullptr) {
    return "unknown setting " + quote_excerpt(key) + " (--list-settings lists them)";
  }
  if (declared->validate) {
    if (auto problem = declared->validate(value)) {
      return "setting " + std::string(key) + "=" + quote_excerpt(value) + ": " + *problem;
    }
  }
  return std::nullopt;
}

std::vector<const SettingDefinition*> SettingsRegistry::all() const {
  std::vector<const SettingDefinition*> result;
  for (const auto& [key, declared] : definitions_) {
    result.push_back(&declared);
  }
  return result;
}

bool Settings::assign(std::string_view assignment, std::string* error) {
  const std::size_t equals = assignment.find('=');
  if (equals == std::string_view::npos || equals == 0) {
    *error = "setting " + quote_excerpt(assignment) + " is not KEY=VALUE";
    return false;
  }
  return assign(assignment.substr(0, equals), assignment.substr(equals + 1), error);
}

bool Settings::assign(std::string_view key, std::string_view value, std::string* error) {
  if (auto problem = registry_->check(key, value)) {
    *error = std::move(*problem);
    return false;
  }
  values_.insert_or_assign(std::string(key), std::string(value));
  return true;
}

std::string Settings::get(std::string_view key) const {
  const SettingDefinition* declared = registry_->find(key);
  TAVREL_CHECK(declared != nullptr, "only declared settings are read");
  const auto found = values_.find(key);
  return found == values_.end() ? declared->default_value : found->second;
}

std::int64_t Settings::get_int(std::string_view key) const {
  const auto value = parse_integer(get(key));
  TAVREL_CHECK(value.has_value(), "a validated integer setting parses as an integer");
  return *value;
}

Picoseconds Settings::get_duration(std::string_view key) const {
  const auto value = parse_duration(get(key), nullptr);
  TAVREL_CHECK(value.has_value(), "a validated time setting parses as a time");
  return *value;
}

std::optional<double> parse_number(std::string_view text) {
  // strtod would skip leading white space of any kind; a number here is the whole text.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) != 0) {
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
  const std::string bounds =
      "an integer from " + std::to_string(min) + " to " + std::to_string(max);
  return {[min, max, bounds](std::string_view value) -> std::optional<std::string> {
            const auto parsed = parse_integer(value);
            if (!parsed || *parsed < min || *parsed > max) {
              return "expected " + bounds;
            }
            return std::nullopt;
          },
          bounds};
}

SettingValidator number_in_range(double min, double max) {
  std::ostringstream text;
  text << "a number from " << min << " to " << max;
  const std::string bounds = text.str();
  return {[min, max, bounds](std::string_view value) -> std::optional<std::string> {
            const auto parsed = parse_number(value);
            if (!parsed || *parsed < min || *parsed > max) {
              return "expected " + bounds;
            }
            return std::nullopt;
          },
          bounds};
}

SettingValidator duration_at_least(Picoseconds min_ps) {
  const std::string bounds = "a time from " +
                             (min_ps == 0 ? std::string("0s") : format_exact(min_ps)) + " to " +
                             format_exact(kLongestTime);
  return {[min_ps, bounds](std::string_view value) -> std::optional<std::string> {
            std::string error;
            const auto parsed = parse_duration(value, &error);
            if (!parsed) {
              return error;
            }
            if (*parsed < min_ps) {
              return "expected " + bounds;
            }
            return std::nullopt;
          },
          bounds};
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
