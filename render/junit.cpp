/*
 * Turns the outcome of scenario runs into records, carries those records as JSON, and writes them
 * as one JUnit XML document. A record comes from one of three builders, depending on whether the
 * run was judged, was never judged or gave no verdict. It can then pass through `to_json` and
 * `record_from_json`, which agree on the state names in `kStateNames`. `junit_xml` takes the
 * finished records and puts their texts through `xml_escape`, which asks `xml_character` at each
 * position whether the bytes there may stand in XML. The functions share no mutable state.
 */
#include "render/junit.h"

#include "render/html_page.h"

#include <algorithm>
#include <array>

namespace tavrel::sim {

namespace {

// Indexed by `ScenarioRecord::State`, so the order must be that of the enumerators: `to_json`
// looks a name up by the state's value and `record_from_json` casts the position found back to a
// state. A new state needs its name at the same position.
constexpr std::array<const char*, 4> kStateNames{"held", "failed", "skipped", "error"};

// The length of the UTF-8 sequence at `text[at]` whose code point XML 1.0 allows, or 0.
std::size_t xml_character(std::string_view text, std::size_t at) {
  // Unsigned, since a plain `char` may be negative for bytes from 0x80 up and the comparisons
  // below would then go wrong.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char first = byte(0);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (first < 0x80) {
    return first >= 0x20 || first == '\t' || first == '\n' || first == '\r' ? 1 : 0;
  }
  if ((first & 0xE0) == 0xC0) {
    length = 2;
    code = first & 0x1F;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3;
    code = first & 0x0F;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4;
    code = first & 0x07;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot begin a sequence.
    return 0;
  }
  // The text ends inside the sequence. Checked before the loop, which would otherwise read past
  // the end of the view.
  if (at + length > text.size()) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return 0;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // The smallest code point that needs a sequence of each length, indexed by that length. A longer
  // form than needed is refused: C0 80 decodes to 0, which is below 0x80.
  constexpr std::array<std::uint32_t, 5> kShortest{0, 0, 0x80, 0x800, 0x10000};
  const bool allowed = code >= kShortest[length] && code <= 0x10FFFF &&
                       !(code >= 0xD800 && code <= 0xDFFF) && code != 0xFFFE && code != 0xFFFF;
  return allowed ? length : 0;
}

} // namespace

std::string xml_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  // Runs of characters go through the page's markup escape; the rest is said byte by byte.
  std::size_t run = 0;
  // Writes out the pending characters before `at`, which may be none. The special byte at `at` is
  // left to the caller, which then moves `run` past it.
  const auto end_run = [&](std::size_t at) {
    out += html::escape(text.substr(run, at - run));
    run = at;
  };
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = xml_character(text, at);
    const char c = text[at];
    if (length != 0 && c != '\t' && c != '\n' && c != '\r') {
      at += length;
      continue;
    }
    end_run(at);
    // Only one byte is consumed even when a longer sequence was begun, and the scan resumes at the
    // next one. A text ending in the cut sequence E2 82 therefore gives "\xe2\x82", and a good
    // character after a bad byte is still kept.
    if (length == 0) {
      const auto byte = static_cast<unsigned char>(c);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      // An attribute folds white space to spaces unless it is written as a reference.
      out += "&#" + std::to_string(static_cast<int>(c)) + ';';
    }
    run = ++at;
  }
  end_run(text.size());
  return out;
}

std::size_t ScenarioRecord::count(State state) const {
  return static_cast<std::size_t>(std::count_if(
      cases.begin(), cases.end(), [state](const Case& c) { return c.state == state; }));
}

ScenarioRecord record_of(const Scenario& scenario, const std::vector<ExpectationOutcome>& outcomes,
                         bool cut_short, Picoseconds now) {
  ScenarioRecord record;
  record.path = scenario.path;
  // Each expectation starts as skipped, in file order, so a case's position equals its
  // expectation's index. The outcomes below overwrite the ones that were judged, and the rest keep
  // this reason.
  for (const ScenarioExpectation& expectation : scenario.expectations) {
    record.cases.push_back(
        {expectation.describe(), expectation.place.line, ScenarioRecord::State::skipped,
         cut_short ? "the run was interrupted at " + format_seconds_fixed(now) + " before its end"
                   : std::string("not judged")});
  }
  for (const ExpectationOutcome& outcome : outcomes) {
    const ScenarioRecord::State state =
        outcome.held ? ScenarioRecord::State::held : ScenarioRecord::State::failed;
    const std::string& text = outcome.held ? outcome.seen : outcome.message;
    // An index outside the cases, as for a problem tied to no expectation, gets a case of its own
    // at the end.
    if (outcome.index < record.cases.size()) {
      record.cases[outcome.index].state = state;
      record.cases[outcome.index].text = text;
    } else {
      record.cases.push_back({"the run", 0, state, text});
    }
  }
  return record;
}

ScenarioRecord unjudged_record(const Scenario& scenario, const std::string& why) {
  ScenarioRecord record;
  record.path = scenario.path;
  // A scenario without expectations gives a record with no cases, which `junit_xml` shows as a
  // suite with tests="0".
  for (const ScenarioExpectation& expectation : scenario.expectations) {
    record.cases.push_back(
        {expectation.describe(), expectation.place.line, ScenarioRecord::State::skipped, why});
  }
  return record;
}

ScenarioRecord error_record(const std::string& path, const std::string& why) {
  ScenarioRecord record;
  record.path = path;
  record.cases.push_back({"the run", 0, ScenarioRecord::State::error, why});
  return record;
}

nlohmann::json to_json(const ScenarioRecord& record) {
  // Made an array explicitly: a default `json` is null, and `record_from_json` would refuse a
  // record without cases.
  nlohmann::json cases = nlohmann::json::array();
  for (const ScenarioRecord::Case& c : record.cases) {
    cases.push_back({{"name", c.name},
                     {"line", c.line},
                     {"state", kStateNames[static_cast<std::size_t>(c.state)]},
                     {"text", c.text}});
  }
  return {{"path", record.path}, {"cases", cases}};
}

// A record is read whole or not at all: one malformed case or unknown state name discards it.
// Types are checked before each `get`, which throws on a mismatch.
std::optional<ScenarioRecord> record_from_json(std::string_view text) {
  // The texts may hold any bytes a path or a serial line held: not necessarily UTF-8, so the
  // document is read and made with invalid bytes kept as they are.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object() || !document.contains("path") || !document["path"].is_string() ||
      !document.contains("cases") || !document["cases"].is_array()) {
    return std::nullopt;
  }
  ScenarioRecord record;
  record.path = document["path"].get<std::string>();
  for (const nlohmann::json& c : document["cases"]) {
    if (!c.is_object() || !c.contains("name") || !c["name"].is_string() || !c.contains("line") ||
        !c["line"].is_number_integer() || !c.contains("state") || !c["state"].is_string() ||
        !c.contains("text") || !c["text"].is_string()) {
      return std::nullopt;
    }
    const std::string state = c["state"].get<std::string>();
    const auto found = std::find(kStateNames.begin(), kStateNames.end(), state);
    if (found == kStateNames.end()) {
      return std::nullopt;
    }
    record.cases.push_back({c["name"].get<std::string>(), c["line"].get<int>(),
                            static_cast<ScenarioRecord::State>(found - kStateNames.begin()),
                            c["text"].get<std::string>()});
  }
  return record;
}

std::string junit_xml(const std::vector<ScenarioRecord>& records) {
  using State = ScenarioRecord::State;
  const auto counts = [](std::size_t tests, std::size_t failures, std::size_t errors,
                         std::size_t skipped) {
    return " tests=\"" + std::to_string(tests) + "\" failures=\"" + std::to_string(failures) +
           "\" errors=\"" + std::to_string(errors) + "\" skipped=\"" + std::to_string(skipped) +
           "\"";
  };
  std::size_t tests = 0;
  std::size_t failures = 0;
  std::size_t errors = 0;
  std::size_t skipped = 0;
  // Built apart from the root element, whose opening tag carries totals known only after the last
  // record.
  std::string suites;
  for (const ScenarioRecord& record : records) {
    const std::string path = xml_escape(record.path);
    // Held cases have no figure of their own: five cases with one failed and one skipped give
    // tests="5" failures="1" errors="0" skipped="1", leaving three held.
    tests += record.cases.size();
    failures += record.count(State::failed);
    errors += record.count(State::error);
    skipped += record.count(State::skipped);
    suites += "  <testsuite name=\"" + path + "\"" +
              counts(record.cases.size(), record.count(State::failed), record.count(State::error),
                     record.count(State::skipped)) +
              ">\n";
    for (const ScenarioRecord::Case& c : record.cases) {
      suites += "    <testcase name=\"" + xml_escape(c.name) + "\" classname=\"" + path +
                "\" file=\"" + path + "\"";
      if (c.line > 0) {
        suites += " line=\"" + std::to_string(c.line) + "\"";
      }
      const std::string text = xml_escape(c.text);
      switch (c.state) {
      // What was seen is not written for a held case; it stays in the record and its JSON.
      case State::held:
        suites += "/>\n";
        break;
      case State::failed:
        suites += ">\n      <failure message=\"" + text + "\" type=\"expectation\">" + text +
                  "</failure>\n    </testcase>\n";
        break;
      case State::error:
        suites +=
            ">\n      <error message=\"" + text + "\">" + text + "</error>\n    </testcase>\n";
        break;
      case State::skipped:
        suites += ">\n      <skipped message=\"" + text + "\"/>\n    </testcase>\n";
        break;
      }
    }
    suites += "  </testsuite>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"tavrel-sim\"" +
         counts(tests, failures, errors, skipped) + ">\n" + suites + "</testsuites>\n";
}

} // namespace tavrel::sim
