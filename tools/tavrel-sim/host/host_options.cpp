/*
 * Turns the debug host's command-line text into a checked HostOptions in two steps. CLI11 first
 * fills a HostOptionText; read_host_options then parses that text, stops at the first problem and
 * hands back its message, or an empty optional when all is well. The write permissions are
 * gathered before the timed writes, because each write is judged against them. Results are built
 * in a local copy and handed over at the end, so a refusal leaves the caller's options as they
 * were.
 */
#include "tools/tavrel-sim/host/host_options.h"

#include "board/quote.h"

#include <CLI/CLI.hpp>

#include <string_view>

namespace tavrel::sim {

namespace {

// Adds the names of every list to the policy, so a repeated option accumulates. It may stop with
// part of the names already allowed; the caller then drops the whole policy.
std::optional<std::string> read_allowed(const std::vector<std::string>& lists,
                                        HostWritePolicy* policy) {
  for (const std::string& list : lists) {
    std::string_view rest = list;
    while (true) {
      const std::size_t comma = rest.find(',');
      // Without a comma the count is npos and substr takes all that is left. Doubled or trailing
      // commas and an empty list yield an empty name, which is refused: "a,,b" gives "a", "" and
      // then the error.
      const std::string_view name = rest.substr(0, comma);
      if (name == "all") {
        policy->allow_all();
      } else if (const auto variable = find_host_variable(name)) {
        policy->allow(*variable);
      } else {
        return "--host-allow-write: " +
               (name.empty() ? std::string("empty name in ") + quote_excerpt(list)
                             : "unknown variable " + quote_excerpt(name)) +
               " (the variables are " + host_variable_names() + "; or all)";
      }
      if (comma == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(comma + 1);
    }
  }
  return std::nullopt;
}

// Fills `write` only once the time, name, permission and value have all passed.
std::optional<std::string> read_write(const std::string& text, const HostWritePolicy& policy,
                                      const std::optional<Picoseconds>& duration,
                                      TimedHostWrite* write) {
  const std::string where = "--host-write " + quote_excerpt(text, 80) + ": ";
  const std::size_t colon = text.find(':');
  // The search for '=' starts at the colon, so one inside the time part is not taken for the
  // separator. In "1s:sps_samples=5" the colon is at 2 and '=' at 14, which makes the name the 11
  // characters from 3.
  const std::size_t equals = text.find('=', colon == std::string::npos ? 0 : colon);
  if (colon == std::string::npos || equals == std::string::npos) {
    return where + "expected TIME:NAME=VALUE, e.g. 1s:sps_samples=5";
  }
  std::string error;
  const auto at = parse_duration(std::string_view(text).substr(0, colon), &error);
  if (!at) {
    return where + error;
  }
  // A write due exactly at the end is refused too. Without a duration there is no upper limit.
  if (duration && *at >= *duration) {
    return where + "at " + format_exact(*at) + ", not before the end of the run (--duration " +
           format_exact(*duration) + ")";
  }
  const std::string_view name = std::string_view(text).substr(colon + 1, equals - colon - 1);
  const auto element = parse_host_element(name, &error);
  if (!element) {
    // Looks the name up without its index, so a wrong index on a known variable gets only its own
    // error, while an unknown name also gets the list of variables.
    const bool known = find_host_variable(name.substr(0, name.find('['))).has_value();
    return where + error + (known ? "" : " (the variables are " + host_variable_names() + ")");
  }
  const HostVariable& variable = kHostVariables[element->variable];
  if (!policy.allows(element->variable)) {
    return where + std::string(variable.name) + " is read-only for the host (--host-allow-write " +
           std::string(variable.name) + " allows it)";
  }
  // The value is everything after that first '=', so a second '=' reaches the value parser instead
  // of being cut off.
  const auto word =
      parse_host_value(variable.type, std::string_view(text).substr(equals + 1), &error);
  if (!word) {
    return where + std::string(variable.name) + " is " + host_type_name(variable.type) + ": " +
           error;
  }
  *write = {*at, *element, *word};
  return std::nullopt;
}

} // namespace

// CLI11 keeps references to the fields of `text` and fills them while parsing, so `text` must
// outlive the parse.
void add_host_options(CLI::App& app, HostOptionText& text) {
  // A CLI11 validator reports success with an empty string. It is needed because read_host_options
  // takes an empty path to mean that the option was not given.
  const CLI::Validator not_empty(
      [](const std::string& value) { return value.empty() ? "must not be empty" : ""; }, "",
      "not empty");
  // A vector option would otherwise go on taking the words that follow; this way each occurrence
  // takes exactly one.
  app.add_option("--host-write", text.writes,
                 "the debug host writes a variable at a virtual time: TIME:NAME=VALUE, e.g. "
                 "1s:sps_samples=5 or 2s:data_adc_1[0]=7 (repeatable)")
      ->type_name("TIME:NAME=VALUE")
      ->allow_extra_args(false);
  app.add_option("--host-allow-write", text.allow_write,
                 "let the host write these variables too: NAME[,NAME...] or all (only "
                 "sps_samples otherwise)")
      ->type_name("NAME[,NAME...]")
      ->allow_extra_args(false);
  app.add_option("--watch", text.watch,
                 "sample every host-visible variable every PERIOD of virtual time (e.g. 10ms) into "
                 "--watch-out")
      ->type_name("PERIOD");
  app.add_option("--watch-out", text.watch_out, "CSV file for --watch: t_s, then one column a word")
      ->type_name("FILE")
      ->check(not_empty);
  // The option itself is kept, since an empty dump_path cannot tell a bare --dump-vars from none
  // at all.
  text.dump = app.add_option("--dump-vars", text.dump_path,
                             "at the run's end, write every variable as 'name = value' to FILE "
                             "(--dump-vars=FILE) or stderr")
                  ->type_name("[FILE]")
                  ->expected(0, 1);
  app.add_option("--host-socket", text.socket,
                 "serve the debug host's line protocol (list, get, set, time, help) on a Unix "
                 "socket at PATH, owner-only")
      ->type_name("PATH")
      ->check(not_empty);
  app.add_flag("--allow-debugger", text.allow_debugger,
               "let a debugger of the same user attach (needed where Yama's ptrace_scope is 1)");
}

std::optional<std::string> read_host_options(const HostOptionText& text,
                                             const std::optional<Picoseconds>& duration,
                                             HostOptions* options) {
  HostOptions read;
  // Permissions come first, so --host-write may stand before the --host-allow-write it depends on.
  if (auto problem = read_allowed(text.allow_write, &read.write_policy)) {
    return problem;
  }
  for (const std::string& write_text : text.writes) {
    TimedHostWrite write;
    if (auto problem = read_write(write_text, read.write_policy, duration, &write)) {
      return problem;
    }
    read.writes.push_back(write);
  }
  if (!text.watch.empty() || !text.watch_out.empty()) {
    if (text.watch.empty()) {
      return std::string("--watch-out needs --watch PERIOD");
    }
    if (text.watch_out.empty()) {
      return std::string("--watch needs --watch-out FILE");
    }
    std::string error;
    const auto period = parse_duration(text.watch, &error);
    if (!period) {
      return "--watch: " + error;
    }
    // Each sample schedules the next one period later, so a zero period would keep asking for
    // another at the same instant. A period equal to the minimum passes.
    if (*period < kMinWatchPeriod) {
      return "--watch: the period must be at least " + format_exact(kMinWatchPeriod);
    }
    read.watch_period = period;
    read.watch_path = text.watch_out;
  }
  read.dump = text.dump != nullptr && text.dump->count() > 0;
  read.dump_path = text.dump_path;
  if (!text.socket.empty()) {
    // sun_path holds 108 bytes with its terminating NUL.
    constexpr std::size_t kMaxSocketPath = 107;
    if (text.socket.size() > kMaxSocketPath) {
      return "--host-socket: the path is longer than " + std::to_string(kMaxSocketPath) + " bytes";
    }
    read.socket_path = text.socket;
  }
  read.allow_debugger = text.allow_debugger;
  *options = read;
  return std::nullopt;
}

} // namespace tavrel::sim
