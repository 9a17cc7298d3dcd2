/*
 * Turns a YAML scenario into a checked Scenario: settings to start with, timed steps and
 * expectations about the run. load_scenario reads the file within a size limit and hands its text
 * to parse_scenario, where one Parser walks the tree section by section and stops at the first
 * problem, which comes back as an error text with no Scenario. The run section is read before
 * steps and expect, because the times in those are checked against the run's end. A step with
 * several entries becomes several steps, and the steps are then sorted by time, while expectations
 * keep file order. The functions after the parser put expectations and steps into words for
 * messages and add the built-in plausibility checks.
 */
#include "scenario/scenario.h"

#include "board/host_text.h"
#include "board/pacing.h"
#include "board/quote.h"
#include "node/readings.h"
#include "scenario/yaml_document.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace tavrel::sim {

namespace {

// The parts a `fault` step names, each with its setting `<part>.fault`: those the registry has
// such a setting for (the node's schematic).
constexpr std::string_view kFaultSuffix = ".fault";

// "adc1, adc2, hdc1010 or opt3001".
std::string part_names(const SettingsRegistry& registry) {
  // Collects the names by scanning the registry, so the message follows whatever settings are
  // declared. The string views point into the registry's own keys, which must stay alive until the
  // names are joined below.
  std::vector<std::string_view> parts;
  for (const SettingDefinition* declared : registry.all()) {
    const std::string_view key = declared->key;
    // The first dot must also be the one that starts the suffix, so only names without a dot of
    // their own count. For "adc1.fault" the first dot is at 4 and 10 - 6 = 4, so "adc1" is taken;
    // "a.b.fault" has its first dot at 1, not 3, and is passed over.
    if (key.ends_with(kFaultSuffix) && key.find('.') == key.size() - kFaultSuffix.size()) {
      parts.push_back(key.substr(0, key.size() - kFaultSuffix.size()));
    }
  }
  std::string names;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // No separator before the first name, " or " before the last and ", " between the others, so
    // two names read "a or b" and three read "a, b or c".
    names += i == 0 ? "" : i + 1 == parts.size() ? " or " : ", ";
    names += parts[i];
  }
  return names;
}

// RE2's message names its error and then, after ": ", the piece of the expression it is about:
// that piece is the user's text, and is quoted.
std::string re2_error(const RE2& pattern) {
  const std::string& said = pattern.error();
  const std::string& piece = pattern.error_arg();
  // Without a piece at the end of the message there is nothing to split off, so the whole message
  // is escaped and cut to 160 characters.
  if (piece.empty() || !said.ends_with(piece)) {
    return escape_line(said.substr(0, 160));
  }
  // The head of the message is what is left once the piece is taken off its end. The ends_with
  // test above keeps the subtraction from wrapping below zero. Head and piece are cut to 80
  // characters each, so a long expression cannot flood the error line.
  return escape_line(said.substr(0, std::min<std::size_t>(said.size() - piece.size(), 80))) +
         quote_excerpt(piece, 80);
}

// yaml-cpp counts lines and columns from 0, while messages count from 1 as editors do, hence the +
// 1 on both.
FilePlace place_of(const YAML::Node& node) {
  return FilePlace{node.Mark().line + 1, node.Mark().column + 1};
}

// A mapping's entries by key, each key once and every key one of `allowed`.
class Entries {
public:
  // Stops at the first bad entry and returns false with the problem recorded; entries read before
  // it stay in the object, so callers must drop it on failure. An empty `allowed` accepts whatever
  // key comes, which inputs, write and set rely on because their keys are checked later against
  // the registry or the host variables.
  bool read(const YAML::Node& map, const std::string& what,
            std::initializer_list<std::string_view> allowed, YamlProblem& problem) {
    if (!map.IsMap()) {
      return problem.at(map, "expected " + what + " (a mapping of keys to values)");
    }
    for (const auto& entry : map) {
      // YAML lets a key be a list or a mapping; such a key has no text to compare, so it is
      // refused before Scalar() is used.
      if (!entry.first.IsScalar()) {
        return problem.at(entry.first, "expected a key in " + what);
      }
      const std::string key = entry.first.Scalar();
      if (allowed.size() > 0 && std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
        std::string names;
        for (std::string_view name : allowed) {
          names += (names.empty() ? "" : ", ") + std::string(name);
        }
        return problem.at(entry.first, "unknown key " + quote_excerpt(key) + " in " + what +
                                           " (expected " + names + ")");
      }
      // insert reports false for a key already in the set. Without this check find() would return
      // the first of two equal keys and the second value would be dropped without a word.
      if (!seen_.insert(key).second) {
        return problem.at(entry.first, "key " + quote_excerpt(key) + " given twice in " + what);
      }
      // Key and value nodes are both kept so that a later message can point at whichever of them
      // is wrong.
      entries_.push_back({key, entry.first, entry.second});
    }
    return true;
  }

  // Returns a pointer into entries_, valid while this object lives and is not read into again;
  // nullptr means the key was not given. The search is linear, which suits mappings of a handful
  // of keys.
  const YAML::Node* find(std::string_view key) const {
    for (const Entry& entry : entries_) {
      if (entry.key == key) {
        return &entry.value;
      }
    }
    return nullptr;
  }

  struct Entry {
    std::string key;
    YAML::Node key_node;
    YAML::Node value;
  };
  const std::vector<Entry>& all() const { return entries_; }

private:
  // Serves only to detect repeats; entries_ holds the data and keeps the order of the file, which
  // all() passes on to the steps and inputs.
  std::set<std::string, std::less<>> seen_;
  std::vector<Entry> entries_;
};

// Gives the text of a scalar as written, before a type is applied, so 5 and "5" are the same here.
// A key with nothing after it is a null node in YAML, not a scalar, and is refused; an explicit ""
// passes as an empty text, so callers that need content check for it.
std::optional<std::string> scalar(const YAML::Node& node, const std::string& what,
                                  YamlProblem& problem) {
  if (!node.IsScalar()) {
    problem.at(node, "expected " + what);
    return std::nullopt;
  }
  return node.Scalar();
}

// An empty result means the problem is already recorded with the node's place, so callers just
// return false. The sign and the run's end are not checked here; callers add those rules
// themselves.
std::optional<Picoseconds> time_at(const YAML::Node& node, YamlProblem& problem) {
  const auto text = scalar(node, "a virtual time, e.g. 2.5s", problem);
  if (!text) {
    return std::nullopt;
  }
  std::string error;
  const auto value = parse_duration(*text, &error);
  if (!value) {
    problem.at(node, "expected a virtual time, e.g. 2.5s: " + error);
  }
  return value;
}

std::optional<double> number(const YAML::Node& node, const std::string& what,
                             YamlProblem& problem) {
  const auto text = scalar(node, what, problem);
  if (!text) {
    return std::nullopt;
  }
  double value = 0;
  const char* end = text->data() + text->size();
  const auto [stop, failure] = std::from_chars(text->data(), end, value);
  // The whole text must be a finite number. from_chars stops at the first character it cannot use,
  // so "12x" fails on stop != end; it also reads "inf" and "nan", which isfinite turns away, and
  // it reports a value out of range through `failure`. It skips no leading blanks and takes no
  // leading plus sign.
  if (text->empty() || failure != std::errc{} || stop != end || !std::isfinite(value)) {
    problem.at(node, "expected " + what + ", not " + quote_excerpt(*text));
    return std::nullopt;
  }
  return value;
}

// Only the exact lower-case words count; other YAML spellings such as yes, on or True are refused
// instead of being read as a flag.
std::optional<bool> boolean(const YAML::Node& node, YamlProblem& problem) {
  const auto text = scalar(node, "true or false", problem);
  if (!text) {
    return std::nullopt;
  }
  if (*text == "true") {
    return true;
  }
  if (*text == "false") {
    return false;
  }
  problem.at(node, "expected true or false, not " + quote_excerpt(*text));
  return std::nullopt;
}

// "FROM..UNTIL", "..UNTIL" or "FROM..": a window of virtual time, as every option spells it.
bool window(const YAML::Node& node, Picoseconds* from, std::optional<Picoseconds>* until,
            YamlProblem& problem) {
  // The two outputs are written only after the whole window has parsed, so a failure leaves them
  // as they were. An open end, as in "2s..", is an empty *until, not a large time.
  const auto text = scalar(node, "a window of virtual time FROM..UNTIL, e.g. 2s..5s", problem);
  if (!text) {
    return false;
  }
  std::string error;
  const auto parsed = parse_window(*text, &error);
  if (!parsed) {
    return problem.at(node, error);
  }
  *from = parsed->from;
  *until = parsed->until;
  return true;
}

// "raw_adc_1, raw_adc_2, ...": the readings a `tracks` may name.
std::string reading_names() {
  std::string names;
  for (const node::Reading& reading : node::kReadings) {
    names += (names.empty() ? "" : ", ") + std::string(reading.global);
  }
  return names;
}

// Carries one parse from text to Scenario. Use a new object for each text: parse moves scenario_
// out when it succeeds, and problem_ and duration_ keep what they were given. The context is held
// by reference and must outlive the parser.
class Parser {
public:
  Parser(const std::string& path, const ScenarioContext& context)
      : problem_(path), context_(context) {
    scenario_.path = path;
  }

  std::optional<Scenario> parse(std::string_view text, std::string* error) {
    const auto loaded = load_yaml_document(std::string(text), "scenario", problem_);
    if (!loaded) {
      *error = problem_.text();
      return std::nullopt;
    }
    const YAML::Node& root = *loaded;
    // Reading the tree does not throw for the node kinds checked before each access; anything
    // yaml-cpp still throws is reported at the top of the file rather than escaping.
    try {
      // read_root returns nothing; success is judged below by problem_.found(). A path that gives
      // up early must therefore record a problem first, or a half-read scenario would be returned
      // as a good one.
      read_root(root);
    } catch (const YAML::Exception& failure) {
      problem_.at(failure.mark, escape_line(failure.msg));
    }
    if (problem_.found()) {
      *error = problem_.text();
      return std::nullopt;
    }
    return std::move(scenario_);
  }

private:
  void read_root(const YAML::Node& root) {
    // A null root gets a message listing the sections a scenario can have, where Entries::read
    // would only say that a mapping was expected.
    if (root.IsNull()) {
      problem_.at(root, "expected a scenario (a mapping with run, inputs, steps, expect)");
      return;
    }
    Entries top;
    if (!top.read(root, "the scenario", {"run", "inputs", "steps", "expect", "plausible"},
                  problem_)) {
      return;
    }
    // Each section is optional, and its reader runs only when the key is there. This one has to
    // come first because it supplies the duration that before_end needs.
    if (const YAML::Node* run = top.find("run"); run != nullptr && !read_run(*run)) {
      return;
    }
    // An override from the context wins over the file, and the later time checks use it: with
    // run.duration 60s and an override of 10s, a step at 20s is refused. scenario_.duration still
    // holds what the file said.
    duration_ = context_.duration_override ? context_.duration_override : scenario_.duration;
    if (!duration_) {
      const YAML::Node* run = top.find("run");
      // Points at the run section when there is one, since that is where the duration belongs, and
      // otherwise at the root.
      problem_.at(run != nullptr ? *run : root,
                  "expected run.duration (a scenario must end; or give --duration)");
      return;
    }
    if (const YAML::Node* inputs = top.find("inputs"); inputs != nullptr && !read_inputs(*inputs)) {
      return;
    }
    if (const YAML::Node* steps = top.find("steps"); steps != nullptr && !read_steps(*steps)) {
      return;
    }
    if (const YAML::Node* expect = top.find("expect");
        expect != nullptr && !read_expectations(*expect)) {
      return;
    }
    // Read after expect, so the built-in checks follow the expectations written in the file.
    // `plausible: false` adds nothing, and a value that is not a flag has already been recorded as
    // a problem by boolean().
    if (const YAML::Node* plausible = top.find("plausible")) {
      const auto flag = boolean(*plausible, problem_);
      if (flag && *flag) {
        add_plausibility(scenario_, place_of(*plausible));
      }
    }
  }

  // All three keys are optional; one left out leaves the field of scenario_ at its initial value.
  // A missing duration is not an error here, because the context may supply it, and read_root
  // decides that afterwards.
  bool read_run(const YAML::Node& node) {
    Entries run;
    if (!run.read(node, "run", {"duration", "seed", "speed"}, problem_)) {
      return false;
    }
    if (const YAML::Node* value = run.find("duration")) {
      const auto duration = time_at(*value, problem_);
      if (!duration) {
        return false;
      }
      // time_at accepts a zero time, which is fine for a step but would make a run that ends as it
      // starts.
      if (*duration <= 0) {
        return problem_.at(*value, "expected a duration longer than 0");
      }
      scenario_.duration = duration;
    }
    if (const YAML::Node* value = run.find("seed")) {
      const auto text = scalar(*value, "a seed (a whole number from 0 to 2^64-1)", problem_);
      if (!text) {
        return false;
      }
      // Parsed from the text as a 64-bit integer and not through number(), because a double cannot
      // hold every integer above 2^53 and would change large seeds.
      const std::optional<std::uint64_t> seed = parse_seed(*text);
      if (!seed) {
        return problem_.at(*value, "expected a seed (a whole number from 0 to 2^64-1), not " +
                                       quote_excerpt(*text));
      }
      scenario_.seed = *seed;
    }
    if (const YAML::Node* value = run.find("speed")) {
      const auto text = scalar(*value, "a speed: realtime, max or a factor", problem_);
      if (!text) {
        return false;
      }
      std::string error;
      const auto speed = Pacer::parse_speed(*text, &error);
      if (!speed) {
        return problem_.at(*value, "expected a speed: " + error);
      }
      scenario_.speed = speed;
    }
    return true;
  }

  // A setting's value, parsed by the setting's own validator.
  bool setting(const Entries::Entry& entry, bool while_running, SettingValue* value) {
    // The lookup gives both proof that the setting exists and the validator used below. Unknown
    // names are reported at the key, bad values at the value.
    const SettingDefinition* declared = context_.registry->find(entry.key);
    if (declared == nullptr) {
      return problem_.at(entry.key_node, "unknown setting " + quote_excerpt(entry.key) +
                                             " (tavrel-sim --list-settings)");
    }
    // Inputs pass while_running as false and skip this test; set and fault steps pass true. With
    // no `changeable` function in the context every such change is refused, not allowed.
    if (while_running && !(context_.changeable && context_.changeable(entry.key))) {
      return problem_.at(entry.key_node, "setting " + quote_excerpt(entry.key) +
                                             " cannot change while the run goes on (set it "
                                             "under inputs)");
    }
    const auto text = scalar(entry.value, "a value for " + entry.key, problem_);
    if (!text) {
      return false;
    }
    std::string wrong;
    // The validator returns the parsed form, which is stored beside the text as written. The text
    // is what step_label prints later.
    auto parsed = declared->validate.accept(*text, &wrong);
    if (!parsed) {
      return problem_.at(entry.value, entry.key + ": " + wrong);
    }
    *value = SettingValue{*text, std::move(*parsed)};
    return true;
  }

  bool read_inputs(const YAML::Node& node) {
    Entries inputs;
    // The empty list lets all keys through; setting() then checks each against the registry, which
    // gives a better message than a list of every setting would.
    if (!inputs.read(node, "inputs", {}, problem_)) {
      return false;
    }
    for (const Entries::Entry& entry : inputs.all()) {
      SettingValue value;
      if (!setting(entry, false, &value)) {
        return false;
      }
      scenario_.inputs.push_back({entry.key, std::move(value)});
    }
    return true;
  }

  // The end itself is allowed: in a run of 10s, 10s passes and anything later does not. duration_
  // must be set before this is called, which read_root ensures by returning early when there is
  // none.
  bool before_end(const YAML::Node& node, Picoseconds at) {
    if (at > *duration_) {
      return problem_.at(node, "this time is after the run's end at " + format_exact(*duration_));
    }
    return true;
  }

  bool read_steps(const YAML::Node& node) {
    if (!node.IsSequence()) {
      return problem_.at(node, "expected steps: a list of {at: TIME, write|set|fault|serial: ...}");
    }
    for (const YAML::Node& item : node) {
      Entries entries;
      if (!entries.read(item, "a step", {"at", "write", "set", "fault", "serial"}, problem_)) {
        return false;
      }
      // `at` is looked up before the entries are counted, so a step without a time gets its own
      // message and not the one about actions.
      const YAML::Node* at_node = entries.find("at");
      if (at_node == nullptr) {
        return problem_.at(item, "expected at: TIME in the step");
      }
      const auto at = time_at(*at_node, problem_);
      if (!at || !before_end(*at_node, *at)) {
        return false;
      }
      // Keys are unique, come from the five allowed and include `at`, so a count of two means
      // exactly one action. {at} alone gives 1, and {at, write, set} gives 3; both are refused.
      if (entries.all().size() != 2) {
        return problem_.at(item, "expected one action in the step: write, set, fault or serial");
      }
      // Holds what all steps made from this item share, the time and the place. read_action takes
      // it by value and fills in the action on its own copy.
      ScenarioStep step;
      step.at = *at;
      step.place = place_of(item);
      for (const Entries::Entry& action : entries.all()) {
        if (action.key == "at") {
          continue;
        }
        if (!read_action(action, step)) {
          return false;
        }
      }
    }
    // The sort must be stable: steps at the same time keep the order of the file, so a write
    // listed before a set at 3s stays before it. Items at 3s, 1s, 3s come out as the second, the
    // first and the third.
    std::stable_sort(scenario_.steps.begin(), scenario_.steps.end(),
                     [](const ScenarioStep& a, const ScenarioStep& b) { return a.at < b.at; });
    return true;
  }

  // One step's action; a write or set of several entries becomes one step each, in file order.
  bool read_action(const Entries::Entry& action, ScenarioStep step) {
    // `serial` takes a single word where the other actions take a mapping, so it is dealt with
    // before the mapping is read.
    if (action.key == "serial") {
      const auto text = scalar(action.value, "attach or detach", problem_);
      if (!text) {
        return false;
      }
      if (*text != "attach" && *text != "detach") {
        return problem_.at(action.value, "expected attach or detach, not " + quote_excerpt(*text));
      }
      step.kind = ScenarioStep::Kind::serial_reader;
      step.attach = *text == "attach";
      scenario_.steps.push_back(step);
      return true;
    }
    Entries entries;
    // Keys are unique within one action, so a variable or setting cannot be given twice in the
    // same write or set; two steps at the same time may still both name it.
    if (!entries.read(action.value, action.key, {}, problem_)) {
      return false;
    }
    // An empty mapping would make no step at all and the item would vanish unnoticed, so it is an
    // error.
    if (entries.all().empty()) {
      return problem_.at(action.value, "expected at least one entry in " + action.key);
    }
    for (const Entries::Entry& entry : entries.all()) {
      if (action.key == "write") {
        if (!host_write(entry, step)) {
          return false;
        }
      } else {
        // Works on a copy because a fault changes the key. The copy keeps the original key node,
        // so messages still point at what the user wrote.
        Entries::Entry setting_entry = entry;
        if (action.key == "fault") {
          // A fault is shorthand for a setting: `fault: {adc1: X}` is handled as `set:
          // {adc1.fault: X}` and passes through the same validator and the same check for changes
          // during the run.
          setting_entry.key = entry.key + std::string(kFaultSuffix);
          // A name with a dot is refused even if adding the suffix would give a real setting. That
          // keeps the accepted names the same as those part_names lists in the message.
          if (entry.key.find('.') != std::string::npos ||
              context_.registry->find(setting_entry.key) == nullptr) {
            return problem_.at(entry.key_node, "unknown device " + quote_excerpt(entry.key) +
                                                   " (expected " + part_names(*context_.registry) +
                                                   ")");
          }
        }
        step.kind = ScenarioStep::Kind::set;
        step.key = setting_entry.key;
        if (!setting(setting_entry, true, &step.value)) {
          return false;
        }
      }
      // push_back stores a copy, so `step` can be used again for the next entry; each pass
      // overwrites the fields that belong to its action, and the time and place stay.
      scenario_.steps.push_back(step);
    }
    return true;
  }

  // Fills in the step only after name, permission and value have all passed. Problems with the
  // name or the permission are placed at the key, problems with the value at the value.
  bool host_write(const Entries::Entry& entry, ScenarioStep& step) {
    std::string error;
    const auto element = parse_host_element(entry.key, &error);
    if (!element) {
      return problem_.at(entry.key_node, error);
    }
    const HostVariable& variable = kHostVariables[element->variable];
    // Permission belongs to the variable as a whole, so it is checked by the variable's index and
    // not by the single element that was named.
    if (!context_.write_policy.allows(element->variable)) {
      return problem_.at(entry.key_node, std::string(variable.name) +
                                             " is read-only for the host (--host-allow-write " +
                                             std::string(variable.name) + " allows it)");
    }
    const auto text = scalar(entry.value, "a value", problem_);
    if (!text) {
      return false;
    }
    // The value is read by the variable's own type, so what fits one variable may be refused for
    // another; the message names the type for that reason.
    const auto word = parse_host_value(variable.type, *text, &error);
    if (!word) {
      return problem_.at(entry.value, std::string(variable.name) + " is " +
                                          host_type_name(variable.type) + ": " + error);
    }
    step.kind = ScenarioStep::Kind::write;
    step.element = *element;
    step.word = *word;
    return true;
  }

  bool read_expectations(const YAML::Node& node) {
    if (!node.IsSequence()) {
      return problem_.at(node, "expected expect: a list of expectations");
    }
    for (const YAML::Node& item : node) {
      Entries entries;
      // This is the union of the keys of all kinds of expectation, so it only catches unknown
      // words. Whether the keys fit together is decided later by only(), once the kind is known. A
      // new key must be added in both places.
      if (!entries.read(item, "an expectation",
                        {"variable", "serial", "serial_matches", "reports", "figure", "ends",
                         "tracks", "at", "during", "equals", "tolerance", "by", "never", "at_least",
                         "at_most"},
                        problem_)) {
        return false;
      }
      ScenarioExpectation expectation;
      expectation.place = place_of(item);
      if (!read_expectation(item, entries, expectation)) {
        return false;
      }
      scenario_.expectations.push_back(std::move(expectation));
    }
    return true;
  }

  // Exactly the keys `allowed` besides the kind's own, and every one of `required`.
  bool only(const YAML::Node& item, const Entries& entries, std::string_view kind,
            std::initializer_list<std::string_view> allowed,
            std::initializer_list<std::string_view> required) {
    // `kind` is both the key that is let through and the wording of the message. read_variable
    // passes phrases such as "variable during", which match no key, and so has to list "variable"
    // among the allowed ones itself.
    for (const Entries::Entry& entry : entries.all()) {
      if (entry.key != kind &&
          std::find(allowed.begin(), allowed.end(), entry.key) == allowed.end()) {
        return problem_.at(entry.key_node, "key " + quote_excerpt(entry.key) +
                                               " does not go with " + std::string(kind));
      }
    }
    for (std::string_view key : required) {
      if (entries.find(key) == nullptr) {
        return problem_.at(item, "expected " + std::string(key) + ": in the " + std::string(kind) +
                                     " expectation");
      }
    }
    return true;
  }

  // Reads whichever of the three limits are given and requires at least one. `wanted` only changes
  // the message, so callers that do not take equals can leave it out of the text. Which keys may
  // appear at all has been settled by only() before this runs.
  bool bounds(const Entries& entries, ScenarioExpectation& expectation, const YAML::Node& item,
              const char* wanted = "at_least:, at_most: or equals:") {
    for (const auto& [key, slot] :
         {std::pair{"at_least", &expectation.at_least}, std::pair{"at_most", &expectation.at_most},
          std::pair{"equals", &expectation.equals}}) {
      if (const YAML::Node* value = entries.find(key)) {
        *slot = number(*value, "a number", problem_);
        // An empty slot after a key was found means number() failed and has recorded why. A key
        // left out never gets here, and its limit stays empty.
        if (!*slot) {
          return false;
        }
      }
    }
    if (!expectation.at_least && !expectation.at_most && !expectation.equals) {
      return problem_.at(item, std::string("expected ") + wanted + " in the expectation");
    }
    // Bounds no value meets would fail every run: that is a mistake in the file, said now.
    const auto lowest = expectation.equals ? expectation.equals : expectation.at_least;
    const char* lowest_key = expectation.equals ? "equals" : "at_least";
    // Equal limits are fine: at_least 5 with at_most 5 accepts just 5. With at_least 10 and
    // at_most 5, 10 > 5 and the file is refused. When equals is given it takes the place of
    // at_least in this comparison.
    if (expectation.at_most && lowest && *lowest > *expectation.at_most) {
      return problem_.at(*entries.find("at_most"),
                         "at_most " + format_number(*expectation.at_most) + " is less than " +
                             lowest_key + " " + format_number(*lowest) + ": no value meets both");
    }
    // Needed because `lowest` ignores at_least once equals is given. With equals 3, at_least 4 and
    // at_most 9 the test above passes, since 3 is not above 9, and this one catches 3 < 4.
    if (expectation.equals && expectation.at_least && *expectation.equals < *expectation.at_least) {
      return problem_.at(*entries.find("equals"), "equals " + format_number(*expectation.equals) +
                                                      " is less than at_least " +
                                                      format_number(*expectation.at_least) +
                                                      ": no value meets both");
    }
    return true;
  }

  // A time as the file writes it, kept for messages.
  bool read_at(const YAML::Node& node, ScenarioExpectation& expectation) {
    const auto at = time_at(node, problem_);
    if (!at || !before_end(node, *at)) {
      return false;
    }
    expectation.at = *at;
    expectation.at_text = node.Scalar();
    return true;
  }

  bool read_window(const YAML::Node& node, ScenarioExpectation& expectation) {
    // The order matters: the window must have parsed before its ends are compared with the run's
    // end. With an open end only the start is checked.
    if (!window(node, &expectation.from, &expectation.until, problem_) ||
        !before_end(node, expectation.from) ||
        (expectation.until && !before_end(node, *expectation.until))) {
      return false;
    }
    expectation.window_text = node.Scalar();
    return true;
  }

  // {at: T, variable: X, equals: V[, tolerance: D]}, {at: T, variable: X, at_least: A, at_most: B}
  // or {during: W, variable: X, at_least: A, at_most: B}.
  bool read_variable(const YAML::Node& item, const Entries& entries, const YAML::Node& subject,
                     ScenarioExpectation& expectation) {
    const YAML::Node* at = entries.find("at");
    const YAML::Node* during = entries.find("during");
    const YAML::Node* equals = entries.find("equals");
    // True when both are missing and also when both are given, so past this point exactly one of
    // the two pointers is set. The code below relies on that when it dereferences `at` without a
    // test.
    if ((at == nullptr) == (during == nullptr)) {
      return problem_.at(item, "expected either at: TIME or during: FROM..UNTIL with variable");
    }
    // A value at an instant, or bounds at an instant or over a window: equals and bounds do not
    // mix.
    const bool fits = during != nullptr ? only(item, entries, "variable during",
                                               {"variable", "during", "at_least", "at_most"}, {})
                      : equals != nullptr
                          ? only(item, entries, "variable and equals",
                                 {"variable", "at", "equals", "tolerance"}, {})
                          : only(item, entries, "variable", {"at", "at_least", "at_most"}, {});
    if (!fits) {
      return false;
    }
    const auto name = scalar(subject, "a variable's name", problem_);
    if (!name) {
      return false;
    }
    std::string error;
    const auto element = parse_host_element(*name, &error);
    if (!element) {
      return problem_.at(subject, error);
    }
    expectation.element = *element;
    // The bounds of a window are plain numbers, while `equals` at an instant is read by the
    // variable's type further down, so this branch ends before any typed value is needed.
    if (during != nullptr) {
      expectation.kind = ScenarioExpectation::Kind::variable_during;
      return read_window(*during, expectation) &&
             bounds(entries, expectation, item, "at_least:, at_most: or both");
    }
    if (!read_at(*at, expectation)) {
      return false;
    }
    // Without equals this is a check against limits at one instant. The keys let through above
    // leave only at_least and at_most for bounds() to find.
    if (equals == nullptr) {
      expectation.kind = ScenarioExpectation::Kind::variable_within;
      return bounds(entries, expectation, item, "equals:, at_least:, at_most: or both bounds");
    }
    expectation.kind = ScenarioExpectation::Kind::variable;
    const auto text = scalar(*equals, "a value", problem_);
    if (!text) {
      return false;
    }
    // Here equals is not read by number() but by the variable's type, so text that the type cannot
    // hold is refused when the file is read and not during the run.
    const HostType type = kHostVariables[element->variable].type;
    const auto word = parse_host_value(type, *text, &error);
    if (!word) {
      return problem_.at(*equals, std::string(kHostVariables[element->variable].name) + " is " +
                                      host_type_name(type) + ": " + error);
    }
    expectation.word = *word;
    // The word is kept for an exact comparison and for describe(); its value as a number is kept
    // beside it, since a tolerance only makes sense between numbers.
    expectation.value = host_value_as_number(type, *word);
    // A tolerance left out stays empty, which is not the same as 0 to describe(): it prints
    // "within 0" for a written 0 and nothing for a missing one.
    if (const YAML::Node* tolerance = entries.find("tolerance")) {
      expectation.tolerance = number(*tolerance, "a tolerance (a number, 0 or more)", problem_);
      if (!expectation.tolerance) {
        return false;
      }
      if (*expectation.tolerance < 0) {
        return problem_.at(*tolerance, "expected a tolerance of 0 or more");
      }
    }
    return true;
  }

  // What a serial expectation looks for (`what` it is expected to be), with only `by` or `never`
  // beside it; nullopt, the problem said, when it is not a text or is empty (`empty`).
  std::optional<std::string> serial_subject(const YAML::Node& item, const Entries& entries,
                                            std::string_view kind, const YAML::Node& subject,
                                            const std::string& what, const std::string& empty) {
    // Checked before the text is read, so a misplaced key is reported first. The choice between by
    // and never is left to by_or_never, which both callers run after this.
    if (!only(item, entries, kind, {"by", "never"}, {})) {
      return std::nullopt;
    }
    auto text = scalar(subject, what, problem_);
    // An empty text would be found in any output and an empty expression matches any line, so such
    // an expectation would say nothing.
    if (text && text->empty()) {
      problem_.at(subject, empty);
      return std::nullopt;
    }
    return text;
  }

  // {serial_matches: REGEX, by: T} or {serial_matches: REGEX, never: true}.
  bool read_line_pattern(const YAML::Node& item, const Entries& entries, const YAML::Node& subject,
                         ScenarioExpectation& expectation) {
    const auto text = serial_subject(item, entries, "serial_matches", subject,
                                     "a regular expression a serial line should match",
                                     "expected a regular expression that is not empty");
    if (!text) {
      return false;
    }
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1); // byte for byte, whatever the node sends
    // RE2 otherwise logs a bad expression by itself; here the message goes into the error text
    // with its place in the file.
    options.set_log_errors(false);
    // Compiled while the file is read, so a bad expression stops the scenario before a run starts.
    // An RE2 cannot be copied; holding it through a shared pointer keeps the expectation copyable,
    // with copies sharing one compiled pattern.
    auto pattern = std::make_shared<const RE2>(*text, options);
    if (!pattern->ok()) {
      return problem_.at(subject,
                         "expected a regular expression (RE2 syntax): " + re2_error(*pattern));
    }
    expectation.text = *text;
    expectation.pattern = std::move(pattern);
    return by_or_never(item, entries, "serial_matches", ScenarioExpectation::Kind::line_matches,
                       ScenarioExpectation::Kind::line_never_matches, expectation);
  }

  // `by: TIME` (the kind `seen`) or `never: true` (the kind `never`), one of them.
  bool by_or_never(const YAML::Node& item, const Entries& entries, const std::string& kind,
                   ScenarioExpectation::Kind seen, ScenarioExpectation::Kind never_seen,
                   ScenarioExpectation& expectation) {
    const YAML::Node* by = entries.find("by");
    const YAML::Node* never = entries.find("never");
    // The two null tests are equal when both keys are given or neither is, and both cases are
    // refused: the text is either due by a time or must not appear.
    if ((by == nullptr) == (never == nullptr)) {
      return problem_.at(item, "expected either by: TIME or never: true with " + kind);
    }
    if (never != nullptr) {
      const auto flag = boolean(*never, problem_);
      if (!flag) {
        return false;
      }
      // `never: false` could be read as "may appear", which would check nothing, so it is refused
      // and the user is told to leave the key out.
      if (!*flag) {
        return problem_.at(*never, "expected never: true (leave it out otherwise)");
      }
      expectation.kind = never_seen;
      return true;
    }
    expectation.kind = seen;
    return read_at(*by, expectation);
  }

  bool read_expectation(const YAML::Node& item, const Entries& entries,
                        ScenarioExpectation& expectation) {
    std::string_view kind;
    for (std::string_view candidate :
         {"variable", "serial", "serial_matches", "reports", "figure", "ends", "tracks"}) {
      if (entries.find(candidate) != nullptr) {
        // A kind was already found, so this item names two subjects. The message gives the first
        // two in the order of the list above, not in the order of the file.
        if (!kind.empty()) {
          return problem_.at(item, "expected one of variable, serial, serial_matches, reports, "
                                   "figure, ends, tracks in the expectation, not both " +
                                       std::string(kind) + " and " + std::string(candidate));
        }
        kind = candidate;
      }
    }
    if (kind.empty()) {
      return problem_.at(item, "expected one of variable, serial, serial_matches, reports, "
                               "figure, ends, tracks in the expectation");
    }
    // `kind` was set only because find() returned a node for it, so this lookup cannot give
    // nullptr.
    const YAML::Node& subject = *entries.find(kind);
    if (kind == "variable") {
      return read_variable(item, entries, subject, expectation);
    }
    if (kind == "serial") {
      return read_serial_text(item, entries, subject, expectation);
    }
    if (kind == "serial_matches") {
      return read_line_pattern(item, entries, subject, expectation);
    }
    if (kind == "reports") {
      // A report expectation carries its window as its own value, as in {reports: 2s..5s,
      // at_least: 3}, so neither during nor at is accepted beside it.
      if (!only(item, entries, kind, {"at_least", "at_most"}, {})) {
        return false;
      }
      expectation.kind = ScenarioExpectation::Kind::reports;
      return read_window(subject, expectation) && bounds(entries, expectation, item);
    }
    if (kind == "figure") {
      return read_figure(item, entries, subject, expectation);
    }
    if (kind == "tracks") {
      // All the options of tracks sit inside its own mapping, so no other key may stand next to it
      // in the item.
      return only(item, entries, kind, {}, {}) && read_tracks(subject, expectation);
    }
    // Only "ends" is left here, since each other candidate returned above. A kind added to the
    // list needs its own branch before this line, or it would be read as an end.
    return read_ends(item, entries, subject, expectation);
  }

  // {tracks: {global: G, input: PART.FIELD, within: D, after: T, lag: T}}, all but global
  // optional.
  bool read_tracks(const YAML::Node& node, ScenarioExpectation& expectation) {
    Entries entries;
    if (!entries.read(node, "tracks", {"global", "input", "within", "after", "lag"}, problem_)) {
      return false;
    }
    const YAML::Node* global = entries.find("global");
    if (global == nullptr) {
      return problem_.at(node, "expected global: a reading (" + reading_names() + ") in tracks");
    }
    const auto name = scalar(*global, "a reading's global", problem_);
    if (!name) {
      return false;
    }
    const node::Reading* reading = node::find_reading(*name);
    if (reading == nullptr) {
      return problem_.at(*global, "expected a reading (" + reading_names() + "), not " +
                                      quote_excerpt(*name));
    }
    // Starts from the built-in terms for this reading, and the optional keys below replace single
    // fields, so a key left out keeps its default.
    PlausibilityTerms terms = plausible_terms(PlausibilityTerms::Kind::tracks, *reading);
    terms.periodic = true;
    // Has to be read before within: choosing an input also brings that input's tolerance and
    // relative part, which would overwrite a tolerance the user wrote.
    if (const YAML::Node* input = entries.find("input"); input != nullptr) {
      if (!read_tracked_input(*input, *reading, terms)) {
        return false;
      }
    }
    if (const YAML::Node* within = entries.find("within"); within != nullptr) {
      const auto tolerance = number(*within, "a tolerance (a number, 0 or more)", problem_);
      if (!tolerance) {
        return false;
      }
      if (*tolerance < 0) {
        return problem_.at(*within, "expected a tolerance of 0 or more");
      }
      // A written tolerance stands alone. With `within: 5` the tolerance becomes 5 and the
      // relative part 0, so nothing is added in proportion to the value.
      terms.tolerance = *tolerance;
      terms.relative = 0;
    }
    if (const YAML::Node* after = entries.find("after"); after != nullptr) {
      const auto at = time_at(*after, problem_);
      if (!at || !before_end(*after, *at)) {
        return false;
      }
      terms.after = *at;
    }
    if (const YAML::Node* lag = entries.find("lag"); lag != nullptr) {
      const auto span = time_at(*lag, problem_);
      if (!span) {
        return false;
      }
      // Zero is refused for lag but not for after, which may well be the very start of the run.
      if (*span <= 0) {
        return problem_.at(*lag, "expected a lag longer than 0");
      }
      terms.lag = *span;
    }
    expectation.kind = ScenarioExpectation::Kind::plausibility;
    expectation.plausibility = terms;
    return true;
  }

  // PART.FIELD, one of the inputs the reading follows.
  bool read_tracked_input(const YAML::Node& node, const node::Reading& reading,
                          PlausibilityTerms& terms) {
    const auto text = scalar(node, "an input, PART.FIELD", problem_);
    if (!text) {
      return false;
    }
    std::string names;
    const std::size_t count = node::input_count(reading);
    for (std::size_t i = 0; i < count; ++i) {
      // The accepted spelling is built from the reading's part and each input's field, and must
      // match exactly. The names that do not match are gathered on the way, so when the loop ends
      // the message can list every choice.
      const std::string name =
          std::string(reading.part) + '.' + std::string(reading.inputs[i].field);
      if (name == *text) {
        terms.input = static_cast<int>(i);
        // Both limits come with the chosen input, replacing those of the default terms, because
        // inputs of one reading may differ in how closely it follows them.
        terms.tolerance = reading.inputs[i].tolerance;
        terms.relative = reading.inputs[i].relative;
        return true;
      }
      names += (i == 0 ? "" : " or ") + name;
    }
    return problem_.at(node, std::string(reading.global) + " stands for " + names + ", not " +
                                 quote_excerpt(*text));
  }

  // {serial: TEXT, by: T} or {serial: TEXT, never: true}.
  bool read_serial_text(const YAML::Node& item, const Entries& entries, const YAML::Node& subject,
                        ScenarioExpectation& expectation) {
    const auto text =
        serial_subject(item, entries, "serial", subject, "the text to look for on the serial line",
                       "expected a text that is not empty");
    if (!text) {
      return false;
    }
    expectation.text = *text;
    return by_or_never(item, entries, "serial", ScenarioExpectation::Kind::serial_seen,
                       ScenarioExpectation::Kind::serial_never, expectation);
  }

  bool read_figure(const YAML::Node& item, const Entries& entries, const YAML::Node& subject,
                   ScenarioExpectation& expectation) {
    if (!only(item, entries, "figure", {"at_least", "at_most", "equals"}, {})) {
      return false;
    }
    expectation.kind = ScenarioExpectation::Kind::figure;
    const auto name = scalar(subject, "a report figure, e.g. bus.total.timeouts", problem_);
    if (!name) {
      return false;
    }
    // Tested before the list of figures, so these two get the reason they are refused and not the
    // message for an unknown name.
    if (*name == "wall_s" || *name == "speed") {
      return problem_.at(subject, "the figure " + quote_excerpt(*name) +
                                      " depends on the host machine, not on the node; a "
                                      "verdict may not (virtual_s is the run's own time)");
    }
    const auto& names = context_.figures;
    // The names come from the context, so a misspelt figure is found while the file is read and
    // not after the whole run.
    if (std::find(names.begin(), names.end(), *name) == names.end()) {
      return problem_.at(subject, "unknown report figure " + quote_excerpt(*name) +
                                      " (e.g. bus.total.timeouts, channels.adc1.missed, "
                                      "latency_ms.p99; tavrel-sim --stats-json shows them all)");
    }
    expectation.figure = *name;
    return bounds(entries, expectation, item);
  }

  bool read_ends(const YAML::Node& item, const Entries& entries, const YAML::Node& subject,
                 ScenarioExpectation& expectation) {
    if (!only(item, entries, "ends", {}, {})) {
      return false;
    }
    expectation.kind = ScenarioExpectation::Kind::ends;
    const auto text = scalar(subject, "how the run ends", problem_);
    if (!text) {
      return false;
    }
    // Compares with run_end_name, so the file uses the same words that describe() prints. An end
    // added to this list also needs its name in the message below.
    for (RunEnd end : {RunEnd::duration, RunEnd::interrupted, RunEnd::halted, RunEnd::idle_forever,
                       RunEnd::output_failed}) {
      if (*text == run_end_name(end)) {
        expectation.end = end;
        return true;
      }
    }
    return problem_.at(subject, "expected duration, interrupted, halted, idle_forever or "
                                "output_failed, not " +
                                    quote_excerpt(*text));
  }

  YamlProblem problem_;
  const ScenarioContext& context_;
  Scenario scenario_;
  // The end of the run that applies, from the override or the file; read_root sets it before steps
  // and expectations are read, and before_end dereferences it without a test.
  std::optional<Picoseconds> duration_;
};

} // namespace

std::string ScenarioExpectation::describe() const {
  std::ostringstream text;
  // Each piece starts with a space, so the result can be put straight after a name, and with no
  // limits it is empty. at_least 2 with at_most 8 gives " at least 2 and at most 8"; "and" appears
  // only when at_least comes before at_most.
  const auto limits = [&] {
    std::string out;
    if (equals) {
      out += " equal to " + format_number(*equals);
    }
    if (at_least) {
      out += " at least " + format_number(*at_least);
    }
    if (at_most) {
      out += std::string(at_least ? " and" : "") + " at most " + format_number(*at_most);
    }
    return out;
  };
  // Prefers the user's own spelling, so that a message can be matched with the file; expectations
  // not read from a written time fall back to the exact format.
  const auto at_written = [&] { return at_text.empty() ? format_exact(at) : at_text; };
  const auto window_written = [&] {
    return !window_text.empty()
               ? window_text
               : format_exact(from) + ".." + (until ? format_exact(*until) : std::string());
  };
  switch (kind) {
  case Kind::variable:
    text << host_element_name(element) << " at " << at_written() << " equal to "
         << format_host_value(kHostVariables[element.variable].type, word);
    if (tolerance) {
      text << " within " << format_number(*tolerance);
    }
    break;
  case Kind::variable_within:
    text << host_element_name(element) << " at " << at_written() << limits();
    break;
  case Kind::variable_during:
    text << host_element_name(element) << " during " << window_written() << limits();
    break;
  case Kind::serial_seen:
    // `this->` is needed because the local stream is also called `text` and hides the member.
    text << quote_excerpt(this->text) << " on the serial line by " << at_written();
    break;
  case Kind::serial_never:
    text << quote_excerpt(this->text) << " never on the serial line";
    break;
  case Kind::line_matches:
    text << "a serial line matching " << quote_excerpt(this->text) << " by " << at_written();
    break;
  case Kind::line_never_matches:
    text << "no serial line matching " << quote_excerpt(this->text);
    break;
  case Kind::reports:
    text << "reports ending in " << window_written() << limits();
    break;
  case Kind::figure:
    text << figure << limits();
    break;
  case Kind::ends:
    text << "the run ends by " << run_end_name(end);
    break;
  case Kind::plausibility:
    text << describe_plausibility(plausibility);
    break;
  }
  return text.str();
}

// Only 1 takes the singular, so 0 gets the plural form, as in "0 steps".
std::string count_of(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + ' ' + std::string(count == 1 ? one : many);
}

// A stream's default precision gives six significant digits: 0.1 prints as 0.1 and 1234567 as
// 1.23457e+06. Two values that differ only beyond the sixth digit look the same in a message, so
// use this for display and not to store a value.
std::string format_number(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

std::string step_label(const ScenarioStep& step) {
  switch (step.kind) {
  case ScenarioStep::Kind::write:
    return host_element_name(step.element) + '=' +
           format_host_value(kHostVariables[step.element.variable].type, step.word);
  case ScenarioStep::Kind::set:
    // Steps made from `fault` are labelled here too, under the full setting name, because
    // read_action turned them into set steps.
    return step.key + '=' + step.value.text;
  case ScenarioStep::Kind::serial_reader:
    return step.attach ? "serial attach" : "serial detach";
  }
  // Reached only if kind holds none of the values handled above; the label is then empty.
  return {};
}

void add_plausibility(Scenario& scenario, FilePlace place) {
  // The flag makes a second call do nothing, so the checks are not added twice when they are asked
  // for both in the file and by a caller. The place of the first call is the one that stays.
  if (scenario.plausible) {
    return;
  }
  scenario.plausible = true;
  using Check = PlausibilityTerms::Kind;
  std::vector<std::string_view> parts;
  for (const node::Reading& reading : node::kReadings) {
    // These four checks are made for each reading, while the `heard` check below is made once for
    // each part. Two readings of the same part thus give 4 + 4 + 1 = 9 expectations.
    for (const Check kind : {Check::tracks, Check::in_range, Check::no_jump, Check::fresh}) {
      ScenarioExpectation expectation;
      expectation.place = place;
      expectation.kind = ScenarioExpectation::Kind::plausibility;
      expectation.plausibility = plausible_terms(kind, reading);
      scenario.expectations.push_back(std::move(expectation));
    }
    // `parts` remembers which parts have had their check, so it follows the first reading of that
    // part and later readings skip it.
    if (std::find(parts.begin(), parts.end(), reading.part) == parts.end()) {
      parts.push_back(reading.part);
      ScenarioExpectation expectation;
      expectation.place = place;
      expectation.kind = ScenarioExpectation::Kind::plausibility;
      expectation.plausibility = plausible_terms(Check::heard, reading);
      scenario.expectations.push_back(std::move(expectation));
    }
  }
}

std::optional<Scenario> parse_scenario(std::string_view text, const std::string& path,
                                       const ScenarioContext& context, std::string* error) {
  // The parser lives only for this expression; the Scenario is moved out of it and keeps no
  // reference to it.
  return Parser(path, context).parse(text, error);
}

std::optional<Scenario> load_scenario(const std::string& path, const ScenarioContext& context,
                                      std::string* error) {
  // A scenario is a page of text; anything far larger is not one, and is not read into memory
  // past the limit (a file's size may say nothing of what reading it gives: /proc files say 0).
  constexpr std::size_t kLargestScenario = 1 << 20;
  const std::string quoted = quote_excerpt(path, 80);
  std::error_code problem;
  const auto status = std::filesystem::status(path, problem);
  // A missing path, or one whose status cannot be read, does not count as existing, so it passes
  // this test and is reported by the open below. status follows symbolic links, so a link to a
  // regular file is accepted.
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    // A directory cannot be read, and a FIFO or a device might never end.
    *error = "--scenario: " + quoted + " is not a regular file";
    return std::nullopt;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "--scenario: cannot open " + quoted;
    return std::nullopt;
  }
  // Read a piece at a time: a campaign starts a run per scenario, and a buffer of the largest
  // size would cost every run a megabyte of zeroed pages.
  std::string text;
  char piece[16384];
  // The last piece is usually short: read then sets the fail state but gcount is above 0, so the
  // piece is still appended, and the next read gives 0 and ends the loop. A file of 20000 bytes
  // comes as 16384, then 3616, then 0. Testing the stream itself would lose the tail. The size
  // test stops the loop at most one piece past the limit.
  while (text.size() <= kLargestScenario && file.read(piece, sizeof piece).gcount() > 0) {
    text.append(piece, static_cast<std::size_t>(file.gcount()));
  }
  // bad() and not fail(), because reaching the end of the file sets the fail state as well and
  // would make every good read look like an error.
  if (file.bad()) {
    *error = "--scenario: cannot read " + quoted;
    return std::nullopt;
  }
  // Going past the limit is what shows that the file is too large; a file of exactly 1048576 bytes
  // passes, since the loop tries one more read and finds nothing.
  if (text.size() > kLargestScenario) {
    *error = "--scenario: " + quoted + " is larger than 1 MiB; a scenario is a short text";
    return std::nullopt;
  }
  return parse_scenario(text, path, context, error);
}

} // namespace tavrel::sim
