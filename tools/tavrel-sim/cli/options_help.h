// How tavrel-sim's command line explains itself: the layout of --help, and every command-line
// mistake in this program's own words.
//
// Contract:
// - The layout (options_help.cpp) places each option: its group in --help, the value it takes as
// the help and
//   the errors name it (its metavariable: TIME, FILE, KEY=VALUE; "" for a flag, "[=X]" for an
//   optional value) and an example of that value. The help lists the groups and, within each, the
//   options in the table's order; an option missing from the table still works, listed last under
//   "Other options" with CLI11's own notation (a test refuses that).
// - `HelpFormatter` (set on the CLI::App) writes the help: the groups, each description wrapped so
//   that no line is wider than kHelpWidth columns, then the exit statuses, one line each, and
//   three examples.
// - `check_shape`, before CLI11 reads the values, walks the arguments in order and returns the
//   first mistake of form as one line, naming the option: an unknown option (with the nearest
//   known one when there is one), an argument that belongs to no option, an option given twice
//   that takes one value, a value missing (at the end, empty after '=', or followed by another
//   option, which CLI11 would take as the value), a value given to a flag. With -h or --help
//   among the arguments it returns nothing: the help is printed whatever else is there.
// - `explain_parse_error` turns what CLI11 still throws (a validator's refusal of a value, whose
//   words are ours after the option's name) into one line; anything else it names only by the
//   option, never with CLI11's text.
// - None of them print, exit or touch the file system.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace tavrel::sim {

inline constexpr std::size_t kHelpWidth = 99; // no line of the help is wider

class HelpFormatter final : public CLI::Formatter {
public:
  HelpFormatter();
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override;
  std::string make_option_opts(const CLI::Option* option) const override;
  std::string make_option_desc(const CLI::Option* option) const override;
};

std::optional<std::string> check_shape(const CLI::App& app, int argc, const char* const* argv);

std::string explain_parse_error(const CLI::App& app, const CLI::ParseError& error);

} // namespace tavrel::sim
