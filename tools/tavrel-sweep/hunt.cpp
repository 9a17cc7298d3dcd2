// A hunt's file, its draws and its shrinking: see hunt.h.
#include "tools/tavrel-sweep/hunt.h"

#include "board/debug_access.h"
#include "board/hash.h"
#include "board/integer.h"
#include "board/quote.h"
#include "scenario/yaml_document.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace tavrel::sweep {

namespace {

using sim::YamlProblem;

// A part's fault setting is keyed by its name plus this suffix, so "hdc1010" becomes
// "hdc1010.fault". The readers look the setting up under that key, and params_of writes the drawn
// plan back under the same one.
constexpr std::string_view kFaultSuffix = ".fault";
// The firmware's rate codes (sps_samples): 0 to 7.
constexpr int kHighestRateCode = 7;

// A uniform double in [0, 1) from 53 bits of the stream.
double unit(std::uint64_t& state) {
  // Dropping 11 of 64 bits leaves 53, which a double holds exactly, so the largest result is 1 -
  // 2^-53 and rounding cannot produce 1. Each call advances the caller's stream.
  return static_cast<double>(splitmix64(state) >> 11) * 0x1.0p-53;
}

// Reads the `hunt` and `budget` keys; the campaign reader has read the rest.
class HuntReader {
public:
  // The reader keeps references to the context and the hunt, so both must outlive it. Results go
  // straight into the hunt, which may be half filled when reading fails; parse_hunt then drops it.
  HuntReader(const std::string& path, const CampaignContext& context, HuntFile& hunt)
      : problem_(path), context_(context), hunt_(hunt) {}

  bool read(const std::string& text, std::string* error) {
    if (const auto root = sim::load_yaml_document(text, "hunt file", problem_)) {
      try {
        // The node accesses below can throw a YAML::Exception. It is caught here and turned into a
        // placed problem, so it ends as an ordinary one-line error like the others.
        read_root(*root);
      } catch (const YAML::Exception& failure) {
        problem_.at(failure.mark, "not valid YAML: " + std::string(failure.msg));
      }
    }
    if (problem_.found()) {
      *error = problem_.text();
      return false;
    }
    return true;
  }

private:
  void read_root(const YAML::Node& root) {
    for (const auto& entry : root) {
      const std::string key = entry.first.Scalar();
      // The campaign reader accepts both keys, so they have to be turned away here. Their presence
      // is enough, whatever they hold.
      if (key == "axes" || key == "sample") {
        problem_.at(entry.first, "a hunt draws its own runs: no `" + key + "` (a campaign's)");
        return;
      }
      // Other top-level keys pass without remark: parse_campaign ran first over the same text and
      // has already refused the ones it does not know.
      if (key == "hunt" && !read_hunt(entry.first, entry.second)) {
        return;
      }
      if (key == "budget" && !read_budget(entry.second)) {
        return;
      }
    }
    if (!root["hunt"]) {
      problem_.at(root, "expected a `hunt:` (the faults to draw)");
    }
  }

  bool read_budget(const YAML::Node& node) {
    if (read_budget_text(node.IsScalar() ? node.Scalar() : "", hunt_)) {
      return true;
    }
    return problem_.at(node, "expected a budget: a number of runs from 1 to " +
                                 std::to_string(kMaxRuns) + ", or a wall time (10min)");
  }

  // Reads the entries in file order and stops at the first problem. Only `faults` is required;
  // without `rate_codes` the list stays empty and draw_schedule draws no writes.
  bool read_hunt(const YAML::Node& key, const YAML::Node& node) {
    if (!node.IsMap()) {
      return problem_.at(node, "expected a mapping with faults, rate_codes, plausible");
    }
    for (const auto& entry : node) {
      const std::string name = entry.first.IsScalar() ? entry.first.Scalar() : "";
      if (name == "faults") {
        if (!read_faults(entry.second)) {
          return false;
        }
      } else if (name == "rate_codes") {
        if (!read_rate_codes(entry.second)) {
          return false;
        }
      } else if (name == "plausible") {
        // Only the exact words true and false are taken; other YAML spellings of a boolean, such
        // as yes or True, are an error.
        if (!entry.second.IsScalar() ||
            (entry.second.Scalar() != "true" && entry.second.Scalar() != "false")) {
          return problem_.at(entry.second, "expected true or false");
        }
        hunt_.space.plausible = entry.second.Scalar() == "true";
      } else {
        return problem_.at(entry.first, "unknown key " + quote_excerpt(name) +
                                            " in hunt: expected faults, rate_codes or plausible");
      }
    }
    if (!node["faults"]) {
      return problem_.at(key, "expected hunt.faults (devices, kinds, windows, start, length)");
    }
    return true;
  }

  // Lets a lone scalar stand for a list of one: `kinds: nack` and `kinds: [nack]` both give one
  // word. An empty list is an error, so a returned list holds at least one entry and callers can
  // draw from it.
  std::optional<std::vector<std::string>> words(const YAML::Node& node, const std::string& what) {
    std::vector<std::string> list;
    if (node.IsScalar()) {
      list.push_back(node.Scalar());
    } else if (node.IsSequence() && node.size() > 0) {
      for (const YAML::Node& item : node) {
        if (!item.IsScalar()) {
          problem_.at(item, "expected " + what);
          return std::nullopt;
        }
        list.push_back(item.Scalar());
      }
    } else {
      problem_.at(node, "expected " + what + " (or a list of them)");
      return std::nullopt;
    }
    return list;
  }

  bool read_rate_codes(const YAML::Node& node) {
    const auto codes = words(node, "a rate code 0..7");
    if (!codes) {
      return false;
    }
    for (const std::string& code : *codes) {
      const auto value = parse_integer<int>(code, kDecimalDigits);
      if (!value || *value > kHighestRateCode) {
        return problem_.at(node, "rate code " + quote_excerpt(code) + " is not 0..7");
      }
      // Repeats are kept, and draw_schedule picks by position, so they act as weights: with [0, 7,
      // 7] a write carries 7 two times in three.
      hunt_.space.rate_codes.push_back(*value);
    }
    return true;
  }

  bool read_faults(const YAML::Node& node);
  bool read_kinds(const YAML::Node& node);
  bool read_times(const YAML::Node& node);

  YamlProblem problem_;
  const CampaignContext& context_;
  HuntFile& hunt_;
};

bool HuntReader::read_faults(const YAML::Node& node) {
  if (!node.IsMap()) {
    return problem_.at(node, "expected a mapping with devices, kinds, windows, start, length");
  }
  // `windows` is the one key that may be left out; read_times then leaves the window counts as the
  // hunt had them.
  for (const char* required : {"devices", "kinds", "start", "length"}) {
    if (!node[required]) {
      return problem_.at(node, std::string("expected hunt.faults.") + required);
    }
  }
  // A misspelt optional key, `window` for `windows` say, would otherwise be ignored and the hunt
  // would run with other limits than the file seems to ask for.
  for (const auto& entry : node) {
    const std::string name = entry.first.IsScalar() ? entry.first.Scalar() : "";
    if (name != "devices" && name != "kinds" && name != "windows" && name != "start" &&
        name != "length") {
      return problem_.at(entry.first, "unknown key " + quote_excerpt(name) +
                                          " in faults: expected devices, kinds, windows, start "
                                          "or length");
    }
  }
  const auto devices = words(node["devices"], "a part's name");
  if (!devices) {
    return false;
  }
  for (const std::string& device : *devices) {
    // A name counts as a device when the registry has a fault setting for it. A dot is refused as
    // well, so a longer setting path cannot pass for a part's name.
    if (context_.registry->find(device + std::string(kFaultSuffix)) == nullptr ||
        device.find('.') != std::string::npos) {
      return problem_.at(node["devices"], "unknown device " + quote_excerpt(device) +
                                              " (a part with a fault setting)");
    }
  }
  // The devices must be stored before the kinds are read, because read_kinds tries each kind on
  // each stored device and sizes its table by them.
  hunt_.space.faults.devices = *devices;
  return read_kinds(node["kinds"]) && read_times(node);
}

bool HuntReader::read_kinds(const YAML::Node& node) {
  const auto kinds = words(node, "a fault kind");
  if (!kinds) {
    return false;
  }
  FaultSpace& faults = hunt_.space.faults;
  faults.kinds = *kinds;
  // kinds_of runs parallel to devices: entry d lists the kinds device d accepts.
  // FaultWindow::device is an index into both, so neither may be reordered or shortened alone.
  faults.kinds_of.assign(faults.devices.size(), {});
  for (const std::string& kind : *kinds) {
    bool taken = false;
    for (std::size_t d = 0; d < faults.devices.size(); ++d) {
      const std::string key = faults.devices[d] + std::string(kFaultSuffix);
      // The setting's own validator decides, asked with a tiny probe window such as
      // "nack@0s..1us". '@' and ',' are ruled out first because they delimit windows: the kind
      // "nack@0s..1s,nack" would otherwise turn the probe into a valid list of two.
      if (kind.find_first_of("@,") == std::string::npos &&
          !context_.registry->check(key, kind + "@0s..1us")) {
        faults.kinds_of[d].push_back(kind);
        taken = true;
      }
    }
    // One accepting device is enough. Another may take none of the kinds and keep an empty list,
    // which draw_schedule has to allow for.
    if (!taken) {
      return problem_.at(node, "fault " + quote_excerpt(kind) + " is taken by none of the devices");
    }
  }
  return true;
}

bool HuntReader::read_times(const YAML::Node& node) {
  FaultSpace& faults = hunt_.space.faults;
  if (const YAML::Node windows = node["windows"]) {
    const std::string text = windows.IsScalar() ? windows.Scalar() : "";
    // Without dots, substr takes the whole text and the upper bound copies the lower: "3" gives 3
    // to 3, "2..5" gives 2 to 5.
    const std::size_t dots = text.find("..");
    const auto low = parse_integer<unsigned>(text.substr(0, dots), kDecimalDigits);
    const auto high = dots == std::string::npos
                          ? low
                          : parse_integer<unsigned>(text.substr(dots + 2), kDecimalDigits);
    // The order low <= high matters later: draw_schedule subtracts the two as unsigned numbers.
    if (!low || !high || *low < 1 || *low > *high || *high > 16) {
      return problem_.at(windows, "expected how many windows a schedule holds: N or A..B, 1..16");
    }
    faults.windows_min = *low;
    faults.windows_max = *high;
  }
  std::string error;
  const auto start =
      node["start"].IsScalar() ? parse_window(node["start"].Scalar(), &error) : std::nullopt;
  // A window without an end is refused here, since the range drawn from needs both bounds.
  if (!start || !start->until) {
    return problem_.at(node["start"], "expected where a window may start: FROM..UNTIL" +
                                          (error.empty() ? "" : " (" + error + ")"));
  }
  faults.start_from = start->from;
  faults.start_until = *start->until;
  // Cleared so that the message about the length cannot carry text from parsing the start.
  error.clear();
  const auto length =
      node["length"].IsScalar() ? parse_window(node["length"].Scalar(), &error) : std::nullopt;
  // The least length is one grid step. It also keeps the logarithm in draw_schedule away from
  // zero.
  if (!length || !length->until || length->from < kMicrosecond) {
    return problem_.at(node["length"], "expected how long a window may last: MIN..MAX, at least "
                                       "1us" +
                                           (error.empty() ? "" : " (" + error + ")"));
  }
  faults.length_min = length->from;
  faults.length_max = *length->until;
  return true;
}

// Whole microseconds, so that every drawn time is short to write.
Picoseconds to_grid(double picoseconds) {
  // Rounds to the nearest step: 1.4us becomes 1us, and 0.4us becomes 0, so a caller that needs a
  // positive length must set its own floor.
  return static_cast<Picoseconds>(std::llround(picoseconds / kMicrosecond)) * kMicrosecond;
}

// Writes a window in the form the fault setting reads, for instance "nack@1s..2s"; params_of joins
// several with commas.
std::string window_text(const FaultWindow& window) {
  return window.kind + "@" + format_exact(window.from) + ".." + format_exact(window.until);
}

} // namespace

// Tries a plain run count first and a wall time second, so "500" is 500 runs and "10min" is 600
// seconds. Success sets one budget and resets the other, so a later call replaces an earlier
// budget of either sort. On failure the hunt is left as it was.
bool read_budget_text(std::string_view text, HuntFile& hunt) {
  if (const auto runs = parse_integer<std::uint64_t>(text, kDecimalDigits);
      runs && *runs > 0 && *runs <= kMaxRuns) {
    hunt.budget_runs = *runs;
    hunt.budget_seconds.reset();
    return true;
  }
  std::string error;
  if (const auto time = parse_duration(text, &error); time && *time > 0) {
    hunt.budget_seconds = to_seconds(*time);
    hunt.budget_runs.reset();
    return true;
  }
  return false;
}

std::optional<HuntFile> parse_hunt(std::string_view text, const std::string& path,
                                   const CampaignContext& context, std::string* error) {
  // Works on a copy so that the caller's context keeps its own caller_keys. Naming the two keys
  // here is what makes the campaign reader pass over them instead of reporting them as unknown.
  CampaignContext own = context;
  own.caller_keys = {"hunt", "budget"};
  auto campaign = parse_campaign(text, path, own, error);
  if (!campaign) {
    return std::nullopt;
  }
  HuntFile hunt;
  // The file's top-level `seed`, which seeds the sample draw in a campaign, seeds the hunt here.
  hunt.seed = campaign->sample_seed;
  if (!HuntReader(path, own, hunt).read(std::string(text), error)) {
    return std::nullopt;
  }
  // `axes` was refused by the reader above, so what is caught here is a list of scenarios, which
  // the campaign reader turns into an implicit axis.
  if (campaign->scenarios.size() != 1 || !campaign->axes.empty()) {
    *error = path + ": a hunt searches one scenario (no list of scenarios)";
    return std::nullopt;
  }
  hunt.campaign = std::move(*campaign);
  return hunt;
}

// Everything random comes from `state`, in a fixed order of draws, so the same state and space
// give the same schedule. Adding, dropping or reordering a draw changes every schedule that
// follows from a seed.
Schedule draw_schedule(const HuntSpace& space, std::uint64_t& state) {
  const FaultSpace& faults = space.faults;
  Schedule schedule;
  // Both ends are included: for 2..5 the draw is below 4, giving 0 to 3 on top of 2.
  const unsigned count =
      faults.windows_min +
      static_cast<unsigned>(uniform_below(state, faults.windows_max - faults.windows_min + 1));
  // Lengths are drawn evenly on a logarithmic scale, so short windows are as well represented as
  // long ones. For 10us..1ms, a unit draw of 0.5 gives 100us, where an even draw would give about
  // 505us.
  const double log_min = std::log(static_cast<double>(faults.length_min));
  const double log_max = std::log(static_cast<double>(faults.length_max));
  for (unsigned i = 0; i < count; ++i) {
    FaultWindow window;
    // The device is drawn before the kind, so a part that takes many kinds is not picked more
    // often than one that takes few.
    window.device = uniform_below(state, faults.devices.size());
    const std::vector<std::string>& kinds = faults.kinds_of[window.device];
    // A part with no accepted kind costs the schedule this window; no replacement is drawn, so it
    // may hold fewer than `count`.
    if (kinds.empty()) {
      continue;
    }
    window.kind = kinds[uniform_below(state, kinds.size())];
    const double span = static_cast<double>(faults.start_until - faults.start_from);
    window.from = faults.start_from + to_grid(unit(state) * span);
    const Picoseconds length = std::max<Picoseconds>(
        kMicrosecond, to_grid(std::exp(log_min + unit(state) * (log_max - log_min))));
    window.until = window.from + length;
    schedule.windows.push_back(window);
  }
  std::sort(schedule.windows.begin(), schedule.windows.end(),
            [](const FaultWindow& a, const FaultWindow& b) { return a.from < b.from; });
  // Windows of one part never overlap: a later one starts where an earlier one ended.
  for (std::size_t i = 0; i < schedule.windows.size(); ++i) {
    // Earlier windows are already settled when window i is compared with them, and its start only
    // moves forward, so passing one cannot bring back an overlap with another.
    for (std::size_t j = 0; j < i; ++j) {
      FaultWindow& later = schedule.windows[i];
      const FaultWindow& earlier = schedule.windows[j];
      if (earlier.device == later.device && later.from < earlier.until) {
        // The length is taken before the start moves, so the window is shifted and not cut:
        // 2ms..4ms behind 1ms..3ms on the same part becomes 3ms..5ms.
        const Picoseconds length = later.until - later.from;
        later.from = earlier.until;
        later.until = later.from + length;
      }
    }
  }
  if (!space.rate_codes.empty()) {
    // One or two writes, at times drawn from the same range as the windows' starts.
    const unsigned writes = 1 + static_cast<unsigned>(uniform_below(state, 2));
    for (unsigned i = 0; i < writes; ++i) {
      const double span = static_cast<double>(faults.start_until - faults.start_from);
      schedule.writes.push_back({faults.start_from + to_grid(unit(state) * span),
                                 space.rate_codes[uniform_below(state, space.rate_codes.size())]});
    }
    // The list of rate codes a run is made from has to be in time order, and params_of writes the
    // entries as they stand here.
    std::sort(schedule.writes.begin(), schedule.writes.end(),
              [](const RateWrite& a, const RateWrite& b) { return a.at < b.at; });
  }
  return schedule;
}

namespace {
// A window's place and length kept within the space: it starts in [start_from, start_until] and
// lasts [length_min, length_max], on the microsecond grid.
void clamp_window(const FaultSpace& faults, FaultWindow& window, Picoseconds length) {
  // The length comes in separately because the end is recomputed from it; a caller may move `from`
  // first and leave `until` stale. With limits 10us..1ms, a length of 1600us comes out as 1ms.
  length = std::clamp(length / kMicrosecond * kMicrosecond, faults.length_min, faults.length_max);
  window.from = std::clamp(window.from, faults.start_from, faults.start_until);
  window.until = window.from + std::max(length, kMicrosecond);
}

// 0 for none, else 1 + floor(log2(count)): 1, 2-3, 4-7, ...
int bucket(std::uint64_t count) {
  // Counts the shifts until nothing is left: 5, 2, 1, 0 is three steps, so 5 falls in bucket 3.
  int b = 0;
  while (count != 0) {
    ++b;
    count >>= 1;
  }
  return b;
}
} // namespace

// Returns a copy with one change to its windows; the rate writes are carried over as they are. The
// choices are 0 move, 1 double or halve, 2 redraw the kind, 3 add, 4 remove. When the window
// limits rule out 3 or 4, the last branch redraws a kind instead. A schedule without windows gets
// one added whatever the choice.
Schedule mutate(const HuntSpace& space, const Schedule& schedule, std::uint64_t& state) {
  const FaultSpace& faults = space.faults;
  Schedule next = schedule;
  const std::uint64_t choice = uniform_below(state, 5);
  if (next.windows.empty() || (choice == 3 && next.windows.size() < faults.windows_max)) {
    // A whole schedule is drawn for the sake of its first window, so the stream advances by a full
    // draw. It can come back empty when the devices drawn take no kind, and then nothing is added.
    Schedule fresh = draw_schedule(space, state);
    if (!fresh.windows.empty()) {
      next.windows.push_back(fresh.windows.front());
    }
  } else if (choice == 4 && next.windows.size() > faults.windows_min) {
    next.windows.erase(next.windows.begin() +
                       static_cast<std::ptrdiff_t>(uniform_below(state, next.windows.size())));
  } else {
    FaultWindow& window = next.windows[uniform_below(state, next.windows.size())];
    const Picoseconds length = window.until - window.from;
    if (choice == 0) {
      // Moved by up to its own length either way, on the grid.
      window.from += to_grid((unit(state) * 2 - 1) * static_cast<double>(length));
      // The shift lies between minus and plus one length: a draw of 0.25 moves a 40us window back
      // by 20us. That can pass the edge of the start range, and the end has not followed yet; the
      // clamp settles both.
      clamp_window(faults, window, length);
    } else if (choice == 1) {
      // Halving 15us gives 7us, since the clamp cuts to whole microseconds before applying the
      // limits.
      clamp_window(faults, window, uniform_below(state, 2) == 0 ? length * 2 : length / 2);
    } else {
      const std::vector<std::string>& kinds = faults.kinds_of[window.device];
      // The list cannot be empty for a drawn window, since its kind came from it. The new kind may
      // equal the old one.
      window.kind = kinds[uniform_below(state, kinds.size())];
    }
  }
  // Stable, so windows with equal starts keep their order and the result does not hinge on how the
  // library sorts.
  std::stable_sort(next.windows.begin(), next.windows.end(),
                   [](const FaultWindow& a, const FaultWindow& b) { return a.from < b.from; });
  return next;
}

// Reduces a result to a list of short strings by which outcomes can be compared. Counts go in as
// buckets, so 4 and 7 nacks look alike while 7 and 8 differ. A result without a report object
// yields only its verdict.
std::vector<std::string> outcome_features(const nlohmann::json& result) {
  std::vector<std::string> features;
  features.push_back("verdict " + result.value("verdict", ""));
  const nlohmann::json& report = result.contains("report") ? result["report"] : nlohmann::json();
  if (!report.is_object()) {
    return features;
  }
  // A missing figure arrives as null and is skipped, which keeps it distinct from a count of 0:
  // that one is recorded as bucket 0. Five nacks on a part are recorded as "bus PART nacks 3".
  const auto add = [&features](const std::string& what, const nlohmann::json& count) {
    if (count.is_number_unsigned() || count.is_number_integer()) {
      features.push_back(what + " " + std::to_string(bucket(count.get<std::uint64_t>())));
    }
  };
  if (report.contains("bus") && report["bus"].is_object()) {
    for (const auto& [part, figures] : report["bus"].items()) {
      if (figures.is_object()) {
        add("bus " + part + " nacks", figures.value("nacks", nlohmann::json()));
        add("bus " + part + " timeouts", figures.value("timeouts", nlohmann::json()));
      }
    }
  }
  if (report.contains("channels") && report["channels"].is_object()) {
    for (const auto& [channel, figures] : report["channels"].items()) {
      if (figures.is_object()) {
        for (const char* figure : {"missed", "replaced", "unread_at_end"}) {
          add("channel " + channel + " " + figure, figures.value(figure, nlohmann::json()));
        }
      }
    }
  }
  if (report.contains("ended") && report["ended"].is_string()) {
    features.push_back("ended " + report["ended"].get<std::string>());
  }
  return features;
}

// Lists the candidates one simplification away, removals first, then halved windows, then rate
// codes set to 0. Two windows of at least 2us and one write of code 7 give 2 + 1 + 4 + 1 = 8
// steps. Each step has fewer entries, a shorter window or one less nonzero code, so repeated
// shrinking must end. The space is not consulted, so a window may become shorter than
// hunt.faults.length allows.
std::vector<Schedule> shrink_steps(const Schedule& schedule) {
  std::vector<Schedule> steps;
  for (std::size_t i = 0; i < schedule.windows.size(); ++i) {
    Schedule fewer = schedule;
    fewer.windows.erase(fewer.windows.begin() + static_cast<std::ptrdiff_t>(i));
    steps.push_back(std::move(fewer));
  }
  for (std::size_t i = 0; i < schedule.writes.size(); ++i) {
    Schedule fewer = schedule;
    fewer.writes.erase(fewer.writes.begin() + static_cast<std::ptrdiff_t>(i));
    steps.push_back(std::move(fewer));
  }
  for (std::size_t i = 0; i < schedule.windows.size(); ++i) {
    const FaultWindow& window = schedule.windows[i];
    // Half is cut to whole microseconds: a 5us window is tried as its first 2us and as its last
    // 2us. Below 2us the half comes to 0 and the window is left alone, so no step holds an empty
    // window.
    const Picoseconds half = (window.until - window.from) / 2 / kMicrosecond * kMicrosecond;
    if (half < kMicrosecond) {
      continue;
    }
    Schedule shorter = schedule;
    shorter.windows[i].until = window.from + half;
    steps.push_back(std::move(shorter));
    Schedule later = schedule;
    later.windows[i].from = window.until - half;
    steps.push_back(std::move(later));
  }
  for (std::size_t i = 0; i < schedule.writes.size(); ++i) {
    // Code 0 counts as the simplest, so a write that already has it offers no further step.
    if (schedule.writes[i].code != 0) {
      Schedule simpler = schedule;
      simpler.writes[i].code = 0;
      steps.push_back(std::move(simpler));
    }
  }
  // Keeping a window's last half moves its start: 1ms..9ms becomes 5ms..9ms and now belongs behind
  // one starting at 2ms.
  for (Schedule& step : steps) {
    std::stable_sort(step.windows.begin(), step.windows.end(),
                     [](const FaultWindow& a, const FaultWindow& b) { return a.from < b.from; });
  }
  return steps;
}

// Turns a schedule into the key and value pairs a planned run carries, so materialise can apply
// them like axis values. Windows are gathered by part because each part has one setting for all of
// its windows, such as "nack@1s..2s,nack@3s..4s". Parts come in the order of the devices list, and
// one without a window gets no entry.
std::vector<std::pair<std::string, std::string>> params_of(const HuntSpace& space,
                                                           const Schedule& schedule) {
  std::vector<std::pair<std::string, std::string>> params;
  for (std::size_t d = 0; d < space.faults.devices.size(); ++d) {
    std::string plan;
    for (const FaultWindow& window : schedule.windows) {
      if (window.device == d) {
        plan += (plan.empty() ? "" : ",") + window_text(window);
      }
    }
    if (!plan.empty()) {
      params.emplace_back(space.faults.devices[d] + std::string(kFaultSuffix), plan);
    }
  }
  std::string writes;
  for (const RateWrite& write : schedule.writes) {
    writes +=
        (writes.empty() ? "" : ",") + std::to_string(write.code) + "@" + format_exact(write.at);
  }
  if (!writes.empty()) {
    params.emplace_back("rate_code", writes);
  }
  return params;
}

// The schedule as one line for a reader. Unlike params_of it keeps the windows in schedule order,
// so the part's name is repeated for each.
std::string schedule_text(const HuntSpace& space, const Schedule& schedule) {
  std::string text;
  for (const FaultWindow& window : schedule.windows) {
    text += (text.empty() ? "" : "; ") + space.faults.devices[window.device] + " " + window.kind +
            " " + format_exact(window.from) + ".." + format_exact(window.until);
  }
  for (const RateWrite& write : schedule.writes) {
    text += (text.empty() ? "" : "; ") + std::string(kRateCodeVariable) + "=" +
            std::to_string(write.code) + " at " + format_exact(write.at);
  }
  return text.empty() ? "no faults" : text;
}

// Gives failures of the same sort the same text, so that they can be counted as one. An empty
// string means there is nothing to group.
std::string failure_group(const nlohmann::json& result) {
  const std::string verdict = result.value("verdict", "");
  // A lost run is the engine's trouble, not the node's.
  if (verdict == "passed" || verdict == "lost" || verdict.empty()) {
    return "";
  }
  const nlohmann::json& failures = result["failures"];
  if (verdict != "failed" || !failures.is_array() || failures.empty() || !failures[0].is_string()) {
    return verdict;
  }
  const std::string line = failures[0].get<std::string>();
  const std::size_t expected = line.find(": expected ");
  if (expected == std::string::npos) {
    return line;
  }
  // Skipping two characters drops the colon and space but keeps the word "expected", and the cut
  // at "; " drops what follows the expectation. "t: expected missed == 0; was 3" and the same line
  // ending in "was 9" both give "expected missed == 0". Without a "; " the rest of the line is
  // kept whole.
  const std::string what = line.substr(expected + 2);
  return what.substr(0, what.find("; "));
}

} // namespace tavrel::sweep
