/*
 * Turns one table of options into the help text and turns command-line mistakes into one-line
 * messages. Both draw on that table, so the value and example an error quotes come from the same
 * row as the value the help shows. check_shape works on the raw arguments before CLI11 parses
 * them, and explain_parse_error rewords what CLI11 throws after that. make_help lays out the page
 * and hands each group to CLI11's make_group, which calls back into make_option_opts and
 * make_option_desc for the single options. No state is kept between calls.
 */
#include "tools/tavrel-sim/cli/options_help.h"

#include "board/quote.h"

#include <algorithm>
#include <array>
#include <sstream>
#include <string_view>
#include <vector>

namespace tavrel::sim {

namespace {

// One row of the table. The members are views, so a row must be built from string literals or
// other text that lives as long as the program.
struct OptionPlace {
  std::string_view name;    // the long name, "--duration"
  std::string_view group;   // "Run"
  std::string_view value;   // "TIME"; "" for a flag; "[=verbose]" for an optional value
  std::string_view example; // "10s"; "" where no value is required
};

constexpr std::string_view kRun = "Run";
constexpr std::string_view kOutputs = "Outputs";
constexpr std::string_view kScenario = "Scenario";
constexpr std::string_view kHost = "Debug host";
constexpr std::string_view kAbout = "About";
// make_help walks this array, so its order is the order of the groups on the page. A row whose
// group is not listed here would vanish from the help: no group would pick it up, and "Other
// options" takes only options that have no row.
constexpr std::array kGroups{kRun, kOutputs, kScenario, kHost, kAbout};

// In the order the help lists them.
constexpr std::array kLayout{
    OptionPlace{"--duration", kRun, "TIME", "10s"},
    OptionPlace{"--speed", kRun, "SPEED", "max"},
    OptionPlace{"--seed", kRun, "N", "7"},
    OptionPlace{"--set", kRun, "KEY=VALUE", "hdc1010.humidity_pct=60"},
    OptionPlace{"--list-settings", kRun, "", ""},
    OptionPlace{"--serial", kOutputs, "SINK", "pty:wait"},
    OptionPlace{"--serial-timestamps", kOutputs, "", ""},
    OptionPlace{"--stats", kOutputs, "[=verbose]", ""},
    OptionPlace{"--stats-json", kOutputs, "FILE", "stats.json"},
    OptionPlace{"--trace", kOutputs, "FILE", "trace.jsonl"},
    OptionPlace{"--vcd", kOutputs, "FILE", "run.vcd"},
    OptionPlace{"--vcd-window", kOutputs, "FROM..UNTIL", "0s..2s"},
    OptionPlace{"--vcd-timescale", kOutputs, "UNIT", "100ns"},
    OptionPlace{"--plot", kOutputs, "FILE", "run.svg"},
    OptionPlace{"--report", kOutputs, "FILE", "run.html"},
    OptionPlace{"--scenario", kScenario, "FILE|DIR", "scenarios/rate-change.yaml"},
    OptionPlace{"--junit", kScenario, "FILE", "verdicts.xml"},
    OptionPlace{"--verbose", kScenario, "", ""},
    OptionPlace{"--check", kScenario, "plausible", "plausible"},
    OptionPlace{"--host-write", kHost, "TIME:NAME=VALUE", "1s:sps_samples=5"},
    OptionPlace{"--host-allow-write", kHost, "NAME[,NAME...]", "all"},
    OptionPlace{"--watch", kHost, "PERIOD", "10ms"},
    OptionPlace{"--watch-out", kHost, "FILE", "watch.csv"},
    OptionPlace{"--dump-vars", kHost, "[=FILE]", ""},
    OptionPlace{"--host-socket", kHost, "PATH", "/tmp/tavrel.sock"},
    OptionPlace{"--allow-debugger", kHost, "", ""},
    OptionPlace{"--help", kAbout, "", ""},
    OptionPlace{"--version", kAbout, "", ""},
};

// One line each, as docs/command-line.md's table has them.
constexpr std::string_view kExitStatuses =
    "Exit status:\n"
    "  0  the run ended: its duration was reached, Ctrl-C, SIGTERM or SIGHUP, or its stdout reader "
    "left\n"
    "  1  the run could not start (a file could not be opened), or a scenario's expectation "
    "failed\n"
    "  2  a bad command line: one line on stderr says what is wrong\n"
    "  3  the simulated processor halted (stderr says why)\n"
    "  4  an output could not be written whole (stderr names it)\n"
    "  5  a scenario's run was interrupted before its end: no verdict\n";

// Appended to the help as it stands, without passing through wrap, so each line has to be kept
// within kHelpWidth by hand.
constexpr std::string_view kExamples =
    "Examples:\n"
    "  tavrel-sim --duration 10s --speed max --stats\n"
    "      ten virtual seconds as fast as the host can: the serial lines, then a summary\n"
    "  tavrel-sim --scenario scenarios/humidity-sensor-leaves.yaml\n"
    "      a scenario from the source tree, judged: exit 0 when every expectation holds\n"
    "  tavrel-sim --duration 2s --speed max --serial none --vcd run.vcd --report run.html\n"
    "      the wires for PulseView or GTKWave, and the run as a page for a browser\n";

// The column where descriptions start; a longer option and value put the description on the next
// line.
constexpr std::size_t kDescriptionColumn = 32;

// Looks an option up by the name CLI11 reports for it, which is the long one when it has one; a
// row keyed by a short alias would not match. The pointer is into the constant table and stays
// valid; null means the option has no row.
const OptionPlace* find_place(const CLI::Option* option) {
  const std::string name = option->get_name();
  for (const OptionPlace& place : kLayout) {
    if (place.name == name) {
      return &place;
    }
  }
  return nullptr;
}

// The same lookup for a name that is already text, as the error messages have it.
const OptionPlace* find_place(std::string_view name) {
  for (const OptionPlace& place : kLayout) {
    if (place.name == name) {
      return &place;
    }
  }
  return nullptr;
}

// Words of `text` on lines of at most `width` columns, joined by '\n' (CLI11 indents each).
std::string wrap(const std::string& text, std::size_t width) {
  // Reading by words collapses every run of white space, line breaks in the description included,
  // to a single space or a new line break.
  std::istringstream words(text);
  std::string out;
  std::size_t line = 0;
  for (std::string word; words >> word;) {
    // The 1 is the space before the word. At width 10, "aaaa bbbb cccc" fills 4, then 4+1+4=9
    // columns; the third word would need 14 and starts a new line. With line at 0 no break is
    // written, so a word longer than the width stands whole on its own line and exceeds it.
    // Columns are counted in bytes.
    if (line > 0 && line + 1 + word.size() > width) {
      out += '\n';
      line = 0;
    } else if (line > 0) {
      out += ' ';
      ++line;
    }
    out += word;
    line += word.size();
  }
  return out;
}

// Edits (insert, delete, replace) from one word to another: the nearest option to a mistyped one.
std::size_t distance(std::string_view a, std::string_view b) {
  // One row of the edit-distance table is enough, since each cell needs only its left, upper and
  // upper-left neighbours. Row zero holds the cost of building the first j characters of b from
  // nothing: j inserts.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // The upper-left neighbour, saved because the next line overwrites it.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Kept before the cell is replaced: it is the upper-left neighbour of the next column.
      const std::size_t above = row[j];
      // The cheapest of a delete, an insert, and a replace that is free when the characters match.
      // From "--sed" to "--seed" the result is 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Goes through the options in the order the app returns them and keeps the first with the lowest
// count, as only a strictly smaller one replaces it.
std::string unknown_option(const CLI::App& app, std::string_view name) {
  std::string nearest;
  std::size_t best = 3; // more edits than this and it is another word, not a typo
  for (const CLI::Option* option : app.get_options()) {
    const std::string known = option->get_name();
    // An abbreviation counts as one edit however much is left out: "--dur" suggests "--duration",
    // which is five edits away. Four characters means the two dashes and at least two letters, so
    // "--" plus one letter does not match half the options.
    const bool prefix = name.size() >= 4 && std::string_view(known).starts_with(name);
    const std::size_t edits = prefix ? 1 : distance(name, known);
    // Strictly below 3, so a suggestion is at most two edits away.
    if (edits < best) {
      best = edits;
      nearest = known;
    }
  }
  return "unknown option " + quote_excerpt(name) +
         (nearest.empty() ? "" : "; did you mean " + nearest + "?") +
         " (tavrel-sim --help lists the options)";
}

std::string needs_value(std::string_view name) {
  std::string text = std::string(name) + " needs a value";
  // The hint is left out for an option without a row or with an empty value. An option that
  // requires a value therefore needs both value and example in its row.
  if (const OptionPlace* place = find_place(name); place != nullptr && !place->value.empty()) {
    text += " (" + std::string(place->value) + ", e.g. " + std::string(place->example) + ")";
  }
  return text;
}

} // namespace

HelpFormatter::HelpFormatter() {
  // Must be the same constant that make_option_desc subtracts, or wrapped descriptions would no
  // longer fit kHelpWidth.
  column_width(kDescriptionColumn);
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string name,
                                     CLI::AppFormatMode) const {
  std::string out = wrap(app->get_description(), kHelpWidth) + "\n\n";
  out += "Usage: " + name + " [OPTIONS]\n";
  for (const std::string_view group : kGroups) {
    std::vector<const CLI::Option*> options;
    for (const OptionPlace& place : kLayout) {
      if (place.group != group) {
        continue;
      }
      // A row whose option is not registered with this app is skipped without an error, and a
      // group left with none prints no heading.
      if (const CLI::Option* option = app->get_option_no_throw(std::string(place.name))) {
        options.push_back(option);
      }
    }
    if (!options.empty()) {
      out += make_group(std::string(group), false, options);
    }
  }
  const std::vector<const CLI::Option*> others =
      app->get_options([](const CLI::Option* option) { return find_place(option) == nullptr; });
  if (!others.empty()) {
    out += make_group("Other options", false, others);
  }
  out += "\n";
  out += kExitStatuses;
  out += "\n";
  out += kExamples;
  return out;
}

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const {
  const OptionPlace* place = find_place(option);
  if (place == nullptr) {
    return CLI::Formatter::make_option_opts(option);
  }
  // The text is put right after the option's name, so an optional value is attached,
  // "--stats[=verbose]", and a required one gets a space, "--duration TIME".
  if (place->value.empty() || place->value.starts_with('[')) {
    return std::string(place->value);
  }
  return " " + std::string(place->value);
}

std::string HelpFormatter::make_option_desc(const CLI::Option* option) const {
  // 99 - 32 leaves 67 columns for each line of a description.
  return wrap(option->get_description(), kHelpWidth - kDescriptionColumn);
}

std::optional<std::string> check_shape(const CLI::App& app, int argc, const char* const* argv) {
  // Skips the program name; the min keeps the range valid when argc is 0.
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  // Help first, whatever else the command line holds.
  const auto end_of_options = std::find(args.begin(), args.end(), "--");
  if (std::any_of(args.begin(), end_of_options, [](std::string_view arg) {
        return arg == "-h" || arg == "--help" || arg.starts_with("--help=");
      })) {
    return std::nullopt;
  }
  std::vector<const CLI::Option*> given;
  std::string after; // the option and value just read, for a stray argument after them
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      if (i + 1 == args.size()) {
        break; // the end of the options, with nothing after it
      }
      return "unexpected argument " + quote_excerpt(args[i + 1]) +
             " after '--': tavrel-sim takes options only (tavrel-sim --help lists them)";
    }
    // The size test also catches an empty argument and a lone "-", and guards front() against the
    // empty one.
    if (arg.size() < 2 || arg.front() != '-') {
      return "unexpected argument " + quote_excerpt(arg) +
             (after.empty() ? std::string(": tavrel-sim takes options only") : after) +
             " (tavrel-sim --help lists the options)";
    }
    const bool long_form = arg.starts_with("--");
    // Only long options are split at '='. For "--speed=max" it is at 7, so the name is "--speed"
    // and the value starts at 8. Without one, npos makes substr return the whole argument, so
    // short options run together are looked up as one name.
    const std::size_t equals = long_form ? arg.find('=') : std::string_view::npos;
    const std::string_view name = arg.substr(0, equals);
    const CLI::Option* option = app.get_option_no_throw(std::string(name));
    if (option == nullptr) {
      return unknown_option(app, name);
    }
    const std::string named = option->get_name();
    // A list (std::vector) takes a value at each occurrence; anything else takes one.
    const bool repeatable = option->get_expected_max() > 1 ||
                            option->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
    // Compares option pointers, not spellings, so -v followed by --verbose counts as twice.
    if (!repeatable && std::count(given.begin(), given.end(), option) > 0) {
      return named + " given twice; give it once";
    }
    given.push_back(option);
    const std::string one_value = repeatable
                                      ? ": it takes one value; give " + named + " again for another"
                                      : ", which takes one value";
    after = " after " + named + ", which takes no value";
    // The two bounds tell three kinds apart: a flag has a maximum of 0, an optional value a
    // minimum of 0 and a maximum above it, and a required value a minimum above 0.
    const bool takes_value = option->get_items_expected_max() > 0;
    const bool needs_a_value = option->get_items_expected_min() > 0;
    if (equals != std::string_view::npos) {
      if (!takes_value) {
        return named + " takes no value, but was given " + quote_excerpt(arg.substr(equals + 1));
      }
      // An optional value may be empty after '='; a required one may not.
      if (needs_a_value && equals + 1 == arg.size()) {
        return needs_value(named) + ", and has none after '='";
      }
      after = " after " + quote_excerpt(arg) + one_value;
      continue;
    }
    if (needs_a_value) {
      // CLI11 would take the next argument as the value whatever it is: an option's name too.
      if (i + 1 == args.size() || args[i + 1].starts_with("--")) {
        return needs_value(named) + (i + 1 == args.size()
                                         ? std::string()
                                         : ", not the option " + quote_excerpt(args[i + 1]));
      }
      // The increment consumes the value, so that the loop does not take it for a stray argument.
      after = " after " + named + " " + quote_excerpt(args[++i]) + one_value;
    } else if (takes_value && i + 1 < args.size() && !args[i + 1].starts_with("-")) {
      // An optional value, after a space.
      after = " after " + named + " " + quote_excerpt(args[++i]) + one_value;
    }
  }
  return std::nullopt;
}

std::string explain_parse_error(const CLI::App& app, const CLI::ParseError& error) {
  // CLI11 starts what it says with the option's name; a validator's words after it are ours.
  const std::string_view message = error.what();
  const std::size_t colon = message.find(": ");
  const std::string_view name = message.substr(0, colon);
  const CLI::Option* option = colon == std::string_view::npos || !name.starts_with("--")
                                  ? nullptr
                                  : app.get_option_no_throw(std::string(name));
  // Has to come before the null test: this error is about an argument that belongs to no option,
  // so the generic message would hide which one it was.
  if (error.get_name() == "ExtrasError" && !app.remaining().empty()) {
    return "unexpected argument " + quote_excerpt(app.remaining().front()) +
           " (tavrel-sim --help lists the options)";
  }
  if (option == nullptr) {
    return "the command line could not be read (tavrel-sim --help lists the options)";
  }
  if (error.get_name() == "ValidationError") {
    // A non-null option implies that ": " was found, so colon + 2 stays within the message.
    const std::string_view reason = message.substr(colon + 2);
    // Our validators quote what they echo; anything else is cut to one bounded line.
    const bool one_line =
        reason.size() <= 200 && std::none_of(reason.begin(), reason.end(), [](char c) {
          // Without the cast, bytes of UTF-8 text from 0x80 up would be negative where char is
          // signed, and would count as control characters.
          return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        });
    return std::string(name) + ": " + (one_line ? std::string(reason) : quote_excerpt(reason, 120));
  }
  return "the value of " + std::string(name) + " could not be read" +
         (find_place(name) == nullptr || find_place(name)->value.empty()
              ? std::string()
              : " (" + std::string(find_place(name)->value) + ", e.g. " +
                    std::string(find_place(name)->example) + ")");
}

} // namespace tavrel::sim
