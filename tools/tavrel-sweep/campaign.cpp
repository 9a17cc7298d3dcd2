/*
 * Reads the description of a sweep, checks it, and expands it into numbered runs, each of which
 * can be turned into a scenario text of its own. load_campaign and parse_campaign use a Reader,
 * which gathers the base scenarios and the axes; for a campaign file it then matches placeholders
 * with axes and bounds the number of runs. make_plan treats every run as a point number whose
 * digits pick one value from each axis. materialise and input_files take a planned run together
 * with its campaign, since the run holds only keys and values while the scenario texts stay in the
 * campaign.
 */
#include "tools/tavrel-sweep/campaign.h"

#include "board/debug_access.h"
#include "board/integer.h"
#include "board/quote.h"
#include "board/time.h"
#include "scenario/yaml_document.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <unordered_set>

namespace tavrel::sweep {

using sim::load_yaml_document;
using sim::YamlProblem;

namespace {

// Rate codes the converters take (three bits of their configuration).
constexpr std::int64_t kMaxRateCode = 7;
// Values of one axis checked one by one against a setting's validator; past this a range's two
// ends stand for it (every validator of a number is a range check).
constexpr std::uint64_t kValuesChecked = 100'000;

std::string in_quotes(std::string_view text) {
  return quote_excerpt(text);
}

// A place a campaign's reader names: a key or value in the file, or a scenario file at 1:1.
bool at(YamlProblem& problem, const Place& place, const std::string& what) {
  return problem.at(place.line, place.column, what);
}

Place place_of(const YAML::Node& node) {
  // yaml-cpp counts lines and columns from 0 and uses -1 where a node has no position, so the
  // clamp turns an unknown place into 1:1.
  return Place{std::max(node.Mark().line, 0) + 1, std::max(node.Mark().column, 0) + 1};
}

// "A..B" or "A..B step S", whole numbers; nullopt when the text is not of that form at all.
struct RangeText {
  std::optional<std::int64_t> first, last, step;
};
std::optional<RangeText> range_text(std::string_view text) {
  const std::size_t dots = text.find("..");
  if (dots == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(dots + 2);
  std::string_view step_text;
  if (const std::size_t space = rest.find(" step "); space != std::string_view::npos) {
    // Six is the length of the separator with both its spaces. The step is cut off first so that
    // what remains is only the range's last value: 0..10 step 5 leaves 10 in rest and 5 in
    // step_text.
    step_text = rest.substr(space + 6);
    rest = rest.substr(0, space);
  }
  RangeText range;
  range.first = parse_integer(text.substr(0, dots), kWholeNumber);
  range.last = parse_integer(rest, kWholeNumber);
  // A step that is not a number leaves range.step empty, yet the text still counts as a range.
  // range_values can then refuse it with a message about the step, instead of the whole text being
  // taken for a plain value.
  range.step =
      step_text.empty() ? std::optional<std::int64_t>(1) : parse_integer(step_text, kWholeNumber);
  // Only text whose ends are numbers is meant as a range; "nack@1s..2s" is a value.
  if (!range.first || !range.last) {
    return std::nullopt;
  }
  return range;
}

// One to 64 letters, digits or underscores, not starting with a digit. The casts are needed
// because isdigit and isalnum are undefined for a negative char, which a byte of UTF-8 text can
// be.
bool is_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || std::isdigit(static_cast<unsigned char>(name[0]))) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// The value is pasted into the scenario's text before that text is parsed, so spaces, line breaks,
// quotes, braces, commas and # are refused: they could change the structure around the
// placeholder.
bool safe_param_value(std::string_view value) {
  if (value.empty() || value.size() > 200) {
    return false;
  }
  return std::all_of(value.begin(), value.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == ':' ||
           c == '@' || c == '+' || c == '-';
  });
}

// The ${NAME}s of a scenario's text, each with its byte offset; false and *bad when one is open
// or not a name.
bool placeholders(std::string_view text, std::set<std::string>* names, std::string* bad) {
  // A $ without a brace after it is ordinary text. names is a set, so a placeholder used several
  // times counts once.
  for (std::size_t at = text.find("${"); at != std::string_view::npos;
       at = text.find("${", at + 2)) {
    const std::size_t close = text.find('}', at + 2);
    const std::string_view name =
        close == std::string_view::npos ? text.substr(at) : text.substr(at + 2, close - at - 2);
    if (close == std::string_view::npos || !is_name(name)) {
      *bad = std::string(text.substr(at, std::min<std::size_t>(text.size() - at, 40)));
      return false;
    }
    names->emplace(name);
  }
  return true;
}

// Gathers one campaign in campaign_ and the reason for a refusal in problem_. The bool methods
// return false once they have recorded a problem, and their callers stop there. parse and
// directory both move campaign_ out, so a Reader serves for one call, and the context it refers to
// must outlive it.
class Reader {
public:
  Reader(const std::string& path, const CampaignContext& context)
      : problem_(path), context_(context) {
    campaign_.path = path;
  }

  std::optional<Campaign> parse(std::string_view text, std::string* error) {
    if (const auto root = load_yaml_document(std::string(text), "campaign", problem_)) {
      try {
        read_root(*root);
      } catch (const YAML::Exception& failure) {
        problem_.at(failure.mark, "not valid YAML: " + escape_line(failure.msg));
      }
    }
    // read_root returns nothing: a campaign is good when no problem was recorded, whether by a
    // check, by the loader or from a yaml-cpp exception.
    if (problem_.found()) {
      *error = problem_.text();
      return std::nullopt;
    }
    return std::move(campaign_);
  }

  // A directory of scenarios: each file one run.
  std::optional<Campaign> directory(const std::vector<std::string>& files, std::string* error) {
    if (files.empty()) {
      *error = campaign_.path + ": no *.yaml scenario in this directory";
      return std::nullopt;
    }
    for (const std::string& file : files) {
      if (!add_scenario(file, Place{1, 1})) {
        *error = problem_.text();
        return std::nullopt;
      }
    }
    // Two or more files become the scenario axis. A single file leaves the campaign without axes,
    // which makes one run, as the product of no axes is 1.
    finish_scenarios();
    return std::move(campaign_);
  }

private:
  // The loop only remembers the scenario and axes nodes, and they are read after it, so the keys
  // may come in any order in the file. The scenarios have to be read before the axes, because the
  // scenario axis belongs in front.
  void read_root(const YAML::Node& root) {
    if (!root.IsMap()) {
      problem_.at(root, "expected a campaign (a mapping with scenario, axes, sample, seed, "
                        "timeout)");
      return;
    }
    std::set<std::string> seen;
    const YAML::Node* scenario = nullptr;
    const YAML::Node* axes = nullptr;
    // The pointers tell whether a key was there at all. The nodes alone could not, since a
    // default-constructed YAML::Node is null just like a key written without a value.
    YAML::Node scenario_node, axes_node;
    for (const auto& entry : root) {
      if (!entry.first.IsScalar()) {
        problem_.at(entry.first, "expected a key of the campaign");
        return;
      }
      const std::string key = entry.first.Scalar();
      // A repeated key is refused rather than letting one of the two values win unnoticed.
      if (!seen.insert(key).second) {
        problem_.at(entry.first, "the key " + in_quotes(key) + " appears twice");
        return;
      }
      if (key == "scenario") {
        scenario_node = entry.second;
        scenario = &scenario_node;
        campaign_.scenario_place = place_of(entry.first);
      } else if (key == "axes") {
        axes_node = entry.second;
        axes = &axes_node;
      } else if (key == "sample") {
        const auto value = count_of(entry.second, "a number of runs to draw (1 or more)");
        if (!value) {
          return;
        }
        campaign_.sample = *value;
        sample_place_ = place_of(entry.second);
      } else if (key == "seed") {
        const auto value = count_of(entry.second, "the draw's seed (a whole number)", true);
        if (!value) {
          return;
        }
        campaign_.sample_seed = *value;
      } else if (key == "timeout") {
        std::string error;
        // A list or mapping is not handed to parse_duration, so error stays empty and the message
        // ends without a cause. A limit of zero is refused as well.
        const auto time =
            entry.second.IsScalar() ? parse_duration(entry.second.Scalar(), &error) : std::nullopt;
        if (!time || *time <= 0) {
          problem_.at(entry.second, "expected a wall-time limit for each run (e.g. 5min)" +
                                        (error.empty() ? std::string() : ": " + error));
          return;
        }
        campaign_.run_timeout_s = to_seconds(*time);
      } else if (std::find(context_.caller_keys.begin(), context_.caller_keys.end(), key) ==
                 context_.caller_keys.end()) {
        // Reached only for a key that is neither one of the reader's own nor in caller_keys; the
        // caller's keys are passed over without looking at their values.
        std::string expected = "scenario, axes, sample, seed, timeout";
        for (const std::string& extra : context_.caller_keys) {
          expected += ", " + extra;
        }
        // Turns the last separator into a word: with one caller key jobs the list ends in "seed,
        // timeout or jobs".
        const std::size_t last = expected.rfind(", ");
        expected.replace(last, 2, " or ");
        problem_.at(entry.first, "unknown key " + in_quotes(key) + ": expected " + expected);
        return;
      }
    }
    if (scenario == nullptr) {
      problem_.at(root, "expected a `scenario:` (a path, an inline mapping or a list of paths)");
      return;
    }
    if (!read_scenario(*scenario)) {
      return;
    }
    if (axes != nullptr && !read_axes(*axes)) {
      return;
    }
    // These two come last because they need all the scenario texts and the full list of axes, the
    // scenario axis included.
    if (!check_placeholders() || !check_size()) {
      return;
    }
  }

  std::optional<std::uint64_t> count_of(const YAML::Node& node, const std::string& what,
                                        bool zero_allowed = false) {
    if (node.IsScalar()) {
      // A sign, a fraction or a number too large for 64 bits ends in the same message as a list
      // would. Zero passes only for the seed, where it is a value like any other.
      const auto value = parse_integer<std::uint64_t>(node.Scalar(), kDecimalDigits);
      if (value && (zero_allowed || *value > 0)) {
        return value;
      }
    }
    problem_.at(node, "expected " + what);
    return std::nullopt;
  }

  bool read_scenario(const YAML::Node& node) {
    if (node.IsMap()) {
      // An inline scenario is written back to text, so substituted, input_files and materialise
      // can treat it like one read from a file. The size limit applies to this new text, not to
      // the lines in the campaign.
      YAML::Emitter out;
      out << node;
      std::string text = std::string(out.c_str()) + "\n";
      if (text.size() > kLargestScenario) {
        return problem_.at(node, "the scenario is larger than 1 MiB, which tavrel-sim refuses; a "
                                 "scenario is a short text");
      }
      campaign_.scenarios.push_back({"inline", std::move(text)});
      return true;
    }
    if (node.IsScalar()) {
      return add_scenario(resolve(node.Scalar()), place_of(node)) && finish_scenarios();
    }
    if (node.IsSequence() && node.size() > 0) {
      for (const YAML::Node& item : node) {
        if (!item.IsScalar()) {
          return problem_.at(item, "expected a scenario file's path");
        }
        if (!add_scenario(resolve(item.Scalar()), place_of(item))) {
          return false;
        }
      }
      return finish_scenarios();
    }
    return problem_.at(node, "expected a scenario: a path, an inline mapping or a list of paths");
  }

  // A relative path starts from the campaign file's directory, not from the working directory:
  // base/a.yaml named in sweeps/night.yaml becomes sweeps/base/a.yaml. The normalising works on
  // the text alone and does not look at the disk, so symbolic links are not followed.
  std::string resolve(const std::string& relative) const {
    namespace fs = std::filesystem;
    const fs::path given(relative);
    if (given.is_absolute()) {
      return given.lexically_normal().string();
    }
    return (fs::path(campaign_.path).parent_path() / given).lexically_normal().string();
  }

  bool add_scenario(const std::string& path, const Place& place) {
    if (path.empty()) {
      return at(problem_, place, "expected a scenario file's path");
    }
    if (!valid_utf8(path)) {
      // Its name goes into every run's parameters, and so into the plan and results (JSON).
      return at(problem_, place,
                "the scenario " + in_quotes(path) + " has a name that is not UTF-8: rename it");
    }
    std::string error;
    // A context without a read function counts as a failed read, with nothing after the colon in
    // the message.
    const auto text = context_.read ? context_.read(path, &error) : std::nullopt;
    if (!text) {
      return at(problem_, place, "cannot read the scenario " + in_quotes(path) + ": " + error);
    }
    if (text->size() > kLargestScenario) {
      return at(problem_, place,
                "the scenario " + in_quotes(path) +
                    " is larger than 1 MiB, which tavrel-sim "
                    "refuses; a scenario is a short text");
    }
    campaign_.scenarios.push_back({path, *text});
    return true;
  }

  // More than one scenario is an axis of its own, in front of the others.
  bool finish_scenarios() {
    // With a single scenario no axis is added, so its label does not show among a run's
    // parameters; make_plan puts it into the run's hash separately. At the front the scenario
    // varies slowest: all runs of the first one come before those of the second.
    if (campaign_.scenarios.size() > 1) {
      Axis axis;
      axis.key = "scenario";
      axis.kind = Axis::Kind::scenario;
      axis.place = campaign_.scenario_place;
      for (const BaseScenario& base : campaign_.scenarios) {
        axis.list.push_back(base.label);
      }
      campaign_.axes.insert(campaign_.axes.begin(), std::move(axis));
    }
    return true;
  }

  bool read_axes(const YAML::Node& node) {
    if (!node.IsMap()) {
      return problem_.at(node, "expected axes (a mapping of keys to lists or ranges)");
    }
    std::set<std::string> seen;
    for (const auto& entry : node) {
      if (!entry.first.IsScalar()) {
        return problem_.at(entry.first, "expected an axis key");
      }
      Axis axis;
      axis.key = entry.first.Scalar();
      axis.place = place_of(entry.first);
      if (!seen.insert(axis.key).second) {
        return problem_.at(entry.first, "the axis " + in_quotes(axis.key) + " appears twice");
      }
      // The kind has to be settled first, since check_value chooses its test by axis.kind.
      if (!axis_kind(entry.first, axis) || !axis_values(entry.second, axis)) {
        return false;
      }
      // The file's order is kept, and it decides the order of the runs: the last axis varies
      // fastest.
      campaign_.axes.push_back(std::move(axis));
    }
    return true;
  }

  bool axis_kind(const YAML::Node& key_node, Axis& axis) {
    const std::string& key = axis.key;
    // The fixed names are tested before the registry, so a setting that had one of these names
    // could not be reached as an axis.
    if (key == "seed") {
      axis.kind = Axis::Kind::seed;
    } else if (key == "duration") {
      axis.kind = Axis::Kind::duration;
    } else if (key == "rate_code") {
      axis.kind = Axis::Kind::rate_code;
    } else if (key.rfind("params.", 0) == 0) {
      axis.kind = Axis::Kind::param;
      // Seven is the length of "params."; what follows must be a name that can stand inside
      // ${...}.
      if (!is_name(key.substr(7))) {
        return problem_.at(key_node, "expected params.NAME with NAME of letters, digits and _, "
                                     "not " +
                                         in_quotes(key));
      }
    } else if (context_.registry != nullptr && context_.registry->find(key) != nullptr) {
      axis.kind = Axis::Kind::setting;
    } else {
      return problem_.at(key_node, "unknown axis " + in_quotes(key) +
                                       ": expected seed, duration, rate_code, params.NAME or a "
                                       "setting (tavrel-sim --list-settings)");
    }
    return true;
  }

  bool axis_values(const YAML::Node& node, Axis& axis) {
    if (node.IsScalar()) {
      // A plain scalar of the form A..B is a range; a quoted one is a value.
      if (node.Tag() != "!") {
        // yaml-cpp gives a quoted scalar the tag "!" and a plain one "?". So a plain 0..3 becomes
        // four values, while the same text in quotes stays a single value, checked as written.
        if (const auto range = range_text(node.Scalar())) {
          return range_values(node, *range, axis);
        }
      }
      axis.list.push_back(node.Scalar());
      return check_value(node, axis, node.Scalar());
    }
    if (!node.IsSequence() || node.size() == 0) {
      return problem_.at(node, "expected the values of " + in_quotes(axis.key) +
                                   ": a list, a range A..B [step S] or one value");
    }
    std::set<std::string> distinct;
    for (const YAML::Node& item : node) {
      if (!item.IsScalar()) {
        return problem_.at(item, "expected a value of " + in_quotes(axis.key) + " (a scalar)");
      }
      // Values are compared as text: 1s twice is refused, while 1s and 1000ms count as two values
      // and make separate runs.
      if (!distinct.insert(item.Scalar()).second) {
        return problem_.at(item, "the value " + in_quotes(item.Scalar()) + " appears twice in " +
                                     in_quotes(axis.key));
      }
      if (!check_value(item, axis, item.Scalar())) {
        return false;
      }
      axis.list.push_back(item.Scalar());
    }
    return true;
  }

  bool range_values(const YAML::Node& node, const RangeText& range, Axis& axis) {
    if (!range.step || *range.step <= 0) {
      return problem_.at(node, "expected a range A..B or A..B step S with S a whole number "
                               "above 0");
    }
    if (*range.first > *range.last) {
      return problem_.at(node, "expected a range whose first value is not above its last");
    }
    if (axis.kind == Axis::Kind::duration || axis.kind == Axis::Kind::param) {
      if (axis.kind == Axis::Kind::duration) {
        return problem_.at(node, "expected a list of times for duration (a range has no unit)");
      }
    }
    axis.range = true;
    axis.first = *range.first;
    axis.step = *range.step;
    // Taken in 128 bits because the distance between two 64-bit ends can be too large for a signed
    // 64-bit number when they lie far on either side of zero.
    const auto span = static_cast<unsigned __int128>(static_cast<__int128>(*range.last) -
                                                     static_cast<__int128>(*range.first));
    // The division rounds down, so the last value need not be hit: 0..10 step 4 gives 10 / 4 = 2,
    // plus 1 makes three values, 0, 4 and 8.
    axis.count = static_cast<std::uint64_t>(span / static_cast<unsigned __int128>(axis.step)) + 1;
    const std::uint64_t last_index = axis.count - 1;
    if (axis.count <= kValuesChecked) {
      for (std::uint64_t i = 0; i < axis.count; ++i) {
        // The values of a range have no place of their own in the file, so a refused one is
        // reported at the range as a whole.
        if (!check_value(node, axis, axis.value(i))) {
          return false;
        }
      }
      return true;
    }
    // The upper end is computed through the axis, not taken from range.last, which a step above 1
    // may never reach.
    return check_value(node, axis, axis.value(0)) &&
           check_value(node, axis, axis.value(last_index));
  }

  // Tests one value in its written form. That same text is what the axis keeps and what later goes
  // into the scenario, so nothing is converted or tidied here.
  bool check_value(const YAML::Node& node, const Axis& axis, const std::string& value) {
    switch (axis.kind) {
    case Axis::Kind::seed: {
      if (!parse_seed(value)) {
        return problem_.at(node, "expected a seed (a whole number from 0 to 2^64-1), not " +
                                     in_quotes(value));
      }
      return true;
    }
    case Axis::Kind::duration: {
      std::string error;
      const auto time = parse_duration(value, &error);
      if (!time || *time <= 0) {
        return problem_.at(node, "expected a duration longer than 0, not " + in_quotes(value) +
                                     (error.empty() ? std::string() : ": " + error));
      }
      return true;
    }
    case Axis::Kind::rate_code: {
      const auto code = parse_integer(value, kWholeNumber);
      if (!code || *code < 0 || *code > kMaxRateCode) {
        return problem_.at(node, "expected a rate code from 0 to 7, not " + in_quotes(value));
      }
      return true;
    }
    case Axis::Kind::setting:
      // The registry cannot be null here: axis_kind chooses this kind only after finding the key
      // in it. The result holds the reason for a refusal and is empty when the value is accepted.
      if (const auto refused = context_.registry->check(axis.key, value)) {
        return problem_.at(node, *refused); // one line, its value quoted
      }
      return true;
    case Axis::Kind::param:
      if (!safe_param_value(value)) {
        return problem_.at(node, "expected a value of " + in_quotes(axis.key) +
                                     " of letters, digits and . _ : @ + - (it is put into the "
                                     "scenario's text), not " +
                                     in_quotes(value));
      }
      return true;
    case Axis::Kind::scenario:
      // This kind is set only by finish_scenarios, after add_scenario has read each file, so there
      // is nothing left to test.
      return true;
    }
    return true;
  }

  // Checks both directions. A ${NAME} without an axis would have no value to put in, and a params
  // axis that no scenario uses would only multiply identical runs. With several scenarios it is
  // enough that one of them uses the name.
  bool check_placeholders() {
    std::set<std::string> used;
    for (const BaseScenario& base : campaign_.scenarios) {
      std::set<std::string> names;
      std::string bad;
      if (!placeholders(base.text, &names, &bad)) {
        return at(problem_, campaign_.scenario_place,
                  "the scenario " + in_quotes(base.label) + " has " + in_quotes(bad) +
                      ": expected ${NAME} with NAME of letters, digits and _");
      }
      for (const std::string& name : names) {
        const bool declared =
            std::any_of(campaign_.axes.begin(), campaign_.axes.end(),
                        [&](const Axis& axis) { return axis.key == "params." + name; });
        if (!declared) {
          return at(problem_, campaign_.scenario_place,
                    "the scenario " + in_quotes(base.label) + " uses ${" + name +
                        "} but the axes have no params." + name);
        }
        used.insert(name);
      }
    }
    for (const Axis& axis : campaign_.axes) {
      if (axis.kind == Axis::Kind::param && used.count(axis.key.substr(7)) == 0) {
        return at(problem_, axis.place, "no scenario uses ${" + axis.key.substr(7) + "}");
      }
    }
    return true;
  }

  bool check_size() {
    const Place& first_axis =
        campaign_.axes.empty() ? campaign_.scenario_place : campaign_.axes.front().place;
    const auto exact = product_of(campaign_.axes);
    if (!exact) {
      // Run numbers, the draw and the plan's `product` are 64-bit: a larger space is refused
      // rather than wrapped (a wrapped product would draw from a smaller, biased space).
      return at(problem_, first_axis,
                "the axes make more than " +
                    std::to_string(std::numeric_limits<std::uint64_t>::max()) +
                    " runs: fewer values");
    }
    const std::uint64_t product = *exact;
    // With a sample, only the number drawn is held to kMaxRuns, and the space behind it may be as
    // large as 64 bits can count. Without one every combination is run, so the product itself has
    // to fit. A sample equal to the product is allowed and means all runs.
    if (campaign_.sample) {
      if (*campaign_.sample > product) {
        return at(problem_, sample_place_,
                  "sample: " + std::to_string(*campaign_.sample) + " is more than the campaign's " +
                      std::to_string(product) + " runs");
      }
      if (*campaign_.sample > kMaxRuns) {
        return at(problem_, sample_place_, "sample: at most " + std::to_string(kMaxRuns) + " runs");
      }
    } else if (product > kMaxRuns) {
      return at(problem_, first_axis,
                "the axes make more than " + std::to_string(kMaxRuns) +
                    " runs: draw some with sample: N");
    }
    return true;
  }

  YamlProblem problem_;
  const CampaignContext& context_;
  Campaign campaign_;
  Place sample_place_;
};

} // namespace

// i must be below the axis's size; it is not checked here. A range stores no values and computes
// each one when asked, so its length costs no memory: with first 10 and step 5, i = 3 gives 25.
std::string Axis::value(std::uint64_t i) const {
  if (!range) {
    return list[i];
  }
  return std::to_string(first + static_cast<std::int64_t>(i) * step);
}

std::optional<Campaign> parse_campaign(std::string_view text, const std::string& path,
                                       const CampaignContext& context, std::string* error) {
  return Reader(path, context).parse(text, error);
}

std::optional<Campaign> load_campaign(const std::string& path, const CampaignContext& context,
                                      std::string* error) {
  // The path is tried as a directory first. When the context cannot list directories, or
  // list_directory returns nothing for this path, it is read as a campaign file.
  if (context.list_directory) {
    if (const auto files = context.list_directory(path)) {
      return Reader(path, context).directory(*files, error);
    }
  }
  std::string read_error;
  const auto text = context.read ? context.read(path, &read_error) : std::nullopt;
  if (!text) {
    *error = path + ": cannot read the campaign: " + read_error;
    return std::nullopt;
  }
  return parse_campaign(*text, path, context, error);
}

Plan make_plan(const Campaign& campaign) {
  Plan plan;
  plan.product = product_of(campaign.axes).value_or(0); // bounded when the campaign was read
  std::vector<std::uint64_t> points;
  if (campaign.sample && *campaign.sample < plan.product) {
    // Floyd's draw: `sample` distinct points, each set of them equally likely.
    std::uint64_t state = campaign.sample_seed;
    std::unordered_set<std::uint64_t> drawn;
    drawn.reserve(*campaign.sample);
    // With a product of 10 and a sample of 3, j takes 7, 8 and 9, and t is drawn from 0 to j. If t
    // is already in the set, j goes in instead; it cannot be there yet, because earlier rounds
    // added nothing above j - 1. So each round adds exactly one point.
    for (std::uint64_t j = plan.product - *campaign.sample; j < plan.product; ++j) {
      const std::uint64_t t = uniform_below(state, j + 1);
      drawn.insert(drawn.count(t) ? j : t);
    }
    points.assign(drawn.begin(), drawn.end());
    // The order of an unordered_set is not fixed by the language. Sorting makes the run numbers
    // follow the points, as they do when nothing is drawn.
    std::sort(points.begin(), points.end());
  } else {
    points.resize(plan.product);
    for (std::uint64_t i = 0; i < plan.product; ++i) {
      points[i] = i;
    }
  }
  // Wide enough for the highest index and at least four digits, so the ids sort as text in run
  // order: 10000 runs end at 9999 and need 4, 10001 runs need 5.
  const std::size_t width = std::max<std::size_t>(4, std::to_string(points.size() - 1).size());
  plan.runs.reserve(points.size());
  for (std::uint64_t index = 0; index < points.size(); ++index) {
    PlannedRun run;
    run.index = index;
    run.point = points[index];
    std::vector<std::uint64_t> at(campaign.axes.size());
    std::uint64_t rest = run.point;
    // Splits the point into one digit for each axis, starting from the last. With axes of 2 and 3
    // values, point 4 gives 4 % 3 = 1 for the second axis, leaves 4 / 3 = 1, and gives 1 % 2 = 1
    // for the first. The loop tests a before lowering it, so the unsigned counter stops at 0.
    for (std::size_t a = campaign.axes.size(); a-- > 0;) {
      at[a] = rest % campaign.axes[a].size();
      rest /= campaign.axes[a].size();
    }
    // One key=value line for each parameter, hashed into the id below. The index is left out, so a
    // combination keeps its hash when other axis values or another sample move it to a different
    // number.
    std::string canonical;
    for (std::size_t a = 0; a < campaign.axes.size(); ++a) {
      run.params.emplace_back(campaign.axes[a].key, campaign.axes[a].value(at[a]));
      canonical += run.params.back().first + '=' + run.params.back().second + '\n';
    }
    // Several scenarios are already among the parameters through their axis; a single one is not,
    // and without this line the same parameters on another scenario would get the same hash.
    if (campaign.scenarios.size() == 1) {
      canonical += "scenario=" + campaign.scenarios.front().label + '\n';
    }
    std::string number = std::to_string(index);
    number.insert(0, width - std::min(width, number.size()), '0');
    // The id is the padded index and the low 32 bits of the hash: run 7 becomes 0007- followed by
    // eight hex digits.
    run.id = number + '-' + hex64(fnv1a(canonical), 8);
    plan.runs.push_back(std::move(run));
  }
  return plan;
}

namespace {

// The base's text with each ${NAME} replaced by the params axis' value (checked safe and declared
// when the campaign was read).
std::string substituted(const BaseScenario& base, const PlannedRun& run) {
  std::string text;
  const std::string& source = base.text;
  std::size_t at = 0;
  // The search goes on in the source behind the closing brace, never in the text being built, so
  // an inserted value is not searched for placeholders. With params.R set to 3, "rate: ${R}"
  // becomes "rate: 3".
  for (std::size_t open = source.find("${"); open != std::string::npos;
       open = source.find("${", at)) {
    const std::size_t close = source.find('}', open);
    const std::string name = "params." + source.substr(open + 2, close - open - 2);
    text.append(source, at, open - at);
    for (const auto& [key, value] : run.params) {
      if (key == name) {
        text += value;
      }
    }
    at = close + 1;
  }
  text.append(source, at);
  return text;
}

// Every `csv:PATH` scalar of a YAML text, in document order.
void csv_scalars(const YAML::Node& node, std::vector<std::string>* paths) {
  if (node.IsScalar()) {
    const std::string& value = node.Scalar();
    if (value.rfind("csv:", 0) == 0) {
      paths->push_back(value.substr(4));
    }
  } else if (node.IsSequence()) {
    for (const YAML::Node& item : node) {
      csv_scalars(item, paths);
    }
  } else if (node.IsMap()) {
    for (const auto& entry : node) {
      // Only the values of a mapping are followed; a key that begins with csv: is not taken for a
      // path.
      csv_scalars(entry.second, paths);
    }
  }
}

} // namespace

std::optional<std::uint64_t> product_of(const std::vector<Axis>& axes) {
  std::uint64_t product = 1;
  for (const Axis& axis : axes) {
    std::uint64_t next = 0;
    // Reports an overflow as nullopt instead of passing on a wrapped number. An empty list of axes
    // gives 1, the single run of a campaign that varies nothing.
    if (__builtin_mul_overflow(product, axis.size(), &next)) {
      return std::nullopt;
    }
    product = next;
  }
  return product;
}

// The reference points into the campaign, which must outlive its use. A run without a scenario
// parameter belongs to a campaign with one scenario, and the first entry is the one.
const BaseScenario& base_of(const Campaign& campaign, const PlannedRun& run) {
  const BaseScenario* base = &campaign.scenarios.front();
  for (const auto& [key, value] : run.params) {
    if (key == "scenario") {
      for (const BaseScenario& candidate : campaign.scenarios) {
        if (candidate.label == value) {
          base = &candidate;
        }
      }
    }
  }
  return *base;
}

std::vector<std::string> input_files(const Campaign& campaign, const PlannedRun& run) {
  std::vector<std::string> paths;
  const BaseScenario& base = base_of(campaign, run);
  // Most scenarios read no file: only a text that names one is read again.
  if (base.text.find("csv:") != std::string::npos) {
    try {
      csv_scalars(YAML::Load(substituted(base, run)), &paths);
    } catch (const YAML::Exception&) {
      // Not a scenario with these parameters: materialise says so before it runs.
    }
  }
  // The text alone is not enough: a setting swept by an axis enters the scenario only in
  // materialise, so its path has to be picked up from the parameters.
  for (const auto& [key, value] : run.params) {
    if (key != "scenario" && value.rfind("csv:", 0) == 0) {
      paths.push_back(value.substr(4));
    }
  }
  std::vector<std::string> distinct;
  for (std::string& path : paths) {
    // A linear search instead of a set, so that the paths stay in the order in which they were
    // first met.
    if (std::find(distinct.begin(), distinct.end(), path) == distinct.end()) {
      distinct.push_back(std::move(path));
    }
  }
  return distinct;
}

namespace {
// "7" → {7, 0s}; "7@0s,3@2.5s" → each code with its time, as written.
std::vector<std::pair<std::string, std::string>> rate_writes(const std::string& value) {
  std::vector<std::pair<std::string, std::string>> writes;
  std::string_view rest = value;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    // Without a comma, comma is npos and substr takes all that is left. A comma at the very end
    // leaves rest empty, so it adds no write.
    const std::string_view one = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const std::size_t at = one.find('@');
    if (at == std::string_view::npos) {
      writes.emplace_back(std::string(one), "0s");
    } else {
      writes.emplace_back(std::string(one.substr(0, at)), std::string(one.substr(at + 1)));
    }
  }
  return writes;
}
} // namespace

std::optional<std::string> materialise(const Campaign& campaign, const PlannedRun& run,
                                       std::string* error) {
  const BaseScenario* base = &base_of(campaign, run);
  // The params axes act on the text, before parsing; the other parameters are set on the parsed
  // tree below.
  const std::string text = substituted(*base, run);

  try {
    YAML::Node root = YAML::Load(text);
    if (!root.IsMap()) {
      *error = base->label + ": not a scenario (a mapping)";
      return std::nullopt;
    }
    for (const char* section : {"run", "inputs"}) {
      // A section written as a bare key is null and passes, because a mapping can take its place
      // below. Any other content is refused, as there would be nowhere to put a key without
      // discarding it.
      if (root[section] && !root[section].IsMap() && !root[section].IsNull()) {
        *error = base->label + ": its " + section + " is not a mapping";
        return std::nullopt;
      }
    }
    if (root["steps"] && !root["steps"].IsSequence() && !root["steps"].IsNull()) {
      *error = base->label + ": its steps are not a list";
      return std::nullopt;
    }
    for (const auto& [key, value] : run.params) {
      if (key == "seed" || key == "duration") {
        // A YAML::Node is a handle on a node of the tree, so setting section[key] changes root,
        // and a value the scenario gave itself is replaced. A missing or null section first
        // becomes an empty mapping hung into root.
        YAML::Node section = root["run"];
        if (!section.IsMap()) {
          section = YAML::Node(YAML::NodeType::Map);
          root["run"] = section;
        }
        section[key] = value;
      } else if (key == "rate_code") {
        // The new list begins with the rate writes and then takes over the scenario's own steps,
        // so at the same instant the scenario's steps come after them. A value of 7 makes one step
        // at 0s that writes 7 to the variable.
        YAML::Node steps(YAML::NodeType::Sequence);
        for (const auto& [code, at] : rate_writes(value)) {
          YAML::Node write(YAML::NodeType::Map);
          write[std::string(kRateCodeVariable)] = code;
          YAML::Node step(YAML::NodeType::Map);
          step.SetStyle(YAML::EmitterStyle::Flow);
          step["at"] = at;
          step["write"] = write;
          steps.push_back(step);
        }
        if (root["steps"].IsSequence()) {
          for (const YAML::Node& existing : root["steps"]) {
            steps.push_back(existing);
          }
        }
        root["steps"] = steps;
      } else if (key == "plausible") {
        root["plausible"] = value;
      } else if (key != "scenario" && key.rfind("params.", 0) != 0) {
        // The remaining keys are set under inputs. The scenario and params keys are passed over
        // because base_of and substituted have already applied them.
        YAML::Node section = root["inputs"];
        if (!section.IsMap()) {
          section = YAML::Node(YAML::NodeType::Map);
          root["inputs"] = section;
        }
        section[key] = value;
      }
    }
    YAML::Emitter out;
    out << root;
    if (!out.good()) {
      *error = base->label + ": " + out.GetLastError();
      return std::nullopt;
    }
    // The first line names the run inside the text itself. The parameters go through escape_line
    // because a line break in one of them would end the comment and leave the rest to be read as
    // YAML.
    std::string made = "# tavrel-sweep run " + run.id + ": " + escape_line(params_text(run)) +
                       "\n" + out.c_str() + "\n";
    // Measured again although the base was within the limit, since inserted values, added steps
    // and the new layout can make the text longer.
    if (made.size() > kLargestScenario) {
      *error = base->label + ": with " + escape_line(params_text(run)) +
               " larger than 1 MiB, which tavrel-sim refuses";
      return std::nullopt;
    }
    return made;
  } catch (const YAML::Exception& failure) {
    *error = base->label + ": with " + escape_line(params_text(run)) +
             " not valid YAML: " + escape_line(failure.msg);
    return std::nullopt;
  }
}

// For comments and messages, as in "seed=3 rate_code=7". Nothing is quoted, so a value with a
// space in it cannot be told apart from two entries.
std::string params_text(const PlannedRun& run) {
  std::string text;
  for (const auto& [key, value] : run.params) {
    if (!text.empty()) {
      text += ' ';
    }
    text += key + '=' + value;
  }
  return text;
}

std::string hex64(std::uint64_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(static_cast<std::size_t>(digits), '0');
  // Filled from the right with the lowest four bits first, so fewer than 16 digits keep the low
  // end of the number: 0x1234abcd with 4 digits gives abcd. Unused places on the left stay 0.
  for (int i = digits - 1; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = kHex[value & 0xF];
    value >>= 4;
  }
  return text;
}

} // namespace tavrel::sweep
