/*
 * Validates settings given as text and answers reads of them. The registry keeps each declared
 * definition with its parsed default; Settings stores only the values assigned and falls back to
 * the registry for the rest. Text passes through the registry's parse before it is stored, which
 * lets the typed getters treat a failed conversion as a programming error. A setting must
 * therefore be declared before it is assigned or read: an unknown key is an ordinary error when
 * parsed from text, but fails a check when read.
 */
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

SettingValidator SettingValidator::parsing(Parse parse, std::string bounds) {
  SettingValidator validator;
  validator.parse = std::move(parse);
  validator.bounds = std::move(bounds);
  return validator;
}

// The result is the reverse of accept's: an empty optional means the value is good, and a filled
// one holds the problem. The parsed value is dropped.
std::optional<std::string> SettingValidator::operator()(std::string_view value) const {
  std::string problem;
  if (accept(value, &problem)) {
    return std::nullopt;
  }
  return problem;
}

// A parse function takes precedence, and check is then not consulted. With neither, any text is
// accepted.
std::optional<std::any> SettingValidator::accept(std::string_view value,
                                                 std::string* problem) const {
  if (parse) {
    return parse(value, problem);
  }
  if (check) {
    if (auto refused = check(value)) {
      *problem = std::move(*refused);
      return std::nullopt;
    }
  }
  // Success without a parsed form: the optional is filled but the any inside it is empty, so
  // callers must test the optional, not the any.
  return std::any();
}

void SettingsRegistry::add(SettingDefinition declared) {
  std::any parsed_default;
  // Only a parsing validator has its default run here, once, so that later reads can return the
  // stored result. For other settings parsed_default stays empty.
  if (declared.validate.parse) {
    std::string problem;
    auto parsed = declared.validate.accept(declared.default_value, &problem);
    TAVREL_CHECK(parsed.has_value(), "a parsed setting's default parses");
    parsed_default = std::move(*parsed);
  }
  // The key is copied out first because declared is moved from in the same emplace call, whose
  // arguments have no fixed order of evaluation.
  std::string key = declared.key;
  const bool added =
      entries_.emplace(std::move(key), Entry{std::move(declared), std::move(parsed_default)})
          .second;
  TAVREL_CHECK(added, "every setting is declared once");
}

const std::any& SettingsRegistry::default_parsed(std::string_view key) const {
  const auto found = entries_.find(key);
  TAVREL_CHECK(found != entries_.end(), "only declared settings are read");
  return found->second.default_parsed;
}

const SettingDefinition* SettingsRegistry::find(std::string_view key) const {
  const auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : &found->second.definition;
}

std::optional<std::string> SettingsRegistry::check(std::string_view key,
                                                   std::string_view value) const {
  std::string error;
  if (parse(key, value, &error)) {
    return std::nullopt;
  }
  return error;
}

std::optional<SettingValue> SettingsRegistry::parse(std::string_view key, std::string_view value,
                                                    std::string* error) const {
  const SettingDefinition* declared = find(key);
  if (declared == nullptr) {
    *error = "unknown setting " + quote_excerpt(key) + " (--list-settings lists them)";
    return std::nullopt;
  }
  std::string problem;
  auto parsed = declared->validate.accept(value, &problem);
  if (!parsed) {
    *error = "setting " + std::string(key) + "=" + quote_excerpt(value) + ": " + problem;
    return std::nullopt;
  }
  return SettingValue{std::string(value), std::move(*parsed)};
}

std::optional<SettingAssignment> SettingsRegistry::parse(std::string_view assignment,
                                                         std::string* error) const {
  // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c". "=x" is refused for
  // its empty key, while "a=" passes an empty value on to the validator.
  const std::size_t equals = assignment.find('=');
  if (equals == std::string_view::npos || equals == 0) {
    *error = "setting " + quote_excerpt(assignment) + " is not KEY=VALUE";
    return std::nullopt;
  }
  const std::string_view key = assignment.substr(0, equals);
  auto value = parse(key, assignment.substr(equals + 1), error);
  if (!value) {
    return std::nullopt;
  }
  return SettingAssignment{std::string(key), std::move(*value)};
}

// The pointers lead into the registry's own entries, so they must not be used after it is gone.
std::vector<const SettingDefinition*> SettingsRegistry::all() const {
  std::vector<const SettingDefinition*> result;
  for (const auto& [key, entry] : entries_) {
    result.push_back(&entry.definition);
  }
  return result;
}

// On failure the error is set by the registry and the value held before stays in force.
bool Settings::assign(std::string_view assignment, std::string* error) {
  auto accepted = registry_->parse(assignment, error);
  if (!accepted) {
    return false;
  }
  assign(*accepted);
  return true;
}

bool Settings::assign(std::string_view key, std::string_view value, std::string* error) {
  auto accepted = registry_->parse(key, value, error);
  if (!accepted) {
    return false;
  }
  // A later assignment of the same key replaces the earlier one.
  values_.insert_or_assign(std::string(key), std::move(*accepted));
  return true;
}

// Only the key is checked here. The validator is not run again, so the value must come from a
// registry's parse.
void Settings::assign(const SettingAssignment& accepted) {
  TAVREL_CHECK(registry_->find(accepted.key) != nullptr,
               "an accepted assignment names a declared setting");
  values_.insert_or_assign(accepted.key, accepted.value);
}

std::string Settings::get(std::string_view key) const {
  const SettingDefinition* declared = registry_->find(key);
  TAVREL_CHECK(declared != nullptr, "only declared settings are read");
  const auto found = values_.find(key);
  return found == values_.end() ? declared->default_value : found->second.text;
}

// Returns a reference, not a copy: assigning the same key again changes the stored value it refers
// to. For a setting without a parse function the any is empty.
const std::any& Settings::parsed_value(std::string_view key) const {
  const SettingDefinition* declared = registry_->find(key);
  TAVREL_CHECK(declared != nullptr, "only declared settings are read");
  const auto found = values_.find(key);
  return found == values_.end() ? registry_->default_parsed(key) : found->second.parsed;
}

void Settings::check_parsed_type(bool matches) {
  TAVREL_CHECK(matches, "a setting is read as the type its validator parses into");
}

// Converts the text afresh on each call, with the same default grammar as integer_in_range, so
// "0x10" passes there and reads as 16 here.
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
  // strtod needs a terminating NUL, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  // The end test refuses trailing characters, an embedded NUL and text with no number at all.
  // isfinite is needed because strtod also reads "inf" and "nan", and a NaN would pass both range
  // comparisons in number_in_range.
  if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

SettingValidator integer_in_range(std::int64_t min, std::int64_t max) {
  const std::string bounds =
      "an integer from " + std::to_string(min) + " to " + std::to_string(max);
  // Both ends are inclusive. The lambda owns its copy of bounds because it outlives this call.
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
  // A stream writes 0.5 as "0.5", where std::to_string would give "0.500000".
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
  // Unreadable text reports parse_duration's own error; a time that parses but is too short, such
  // as 500 µs against a 1 ms minimum, reports the bounds. Only the lower bound is compared here.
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
  // The match is exact, case included: with choices none and fail, "Fail" yields "expected one of
  // none, fail". The list is built during the search and dropped on a match.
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
