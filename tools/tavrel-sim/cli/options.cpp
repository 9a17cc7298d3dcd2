/*
 * Turns argv into a ParseResult that tells the caller to print a text, report an error or run.
 * Values travel in two stages: CLI11 stores texts in GivenTexts, or plain paths and flags straight
 * in Options, with validators refusing bad forms, and then read_given parses those texts again
 * into typed fields. With scenario files, merge_scenarios joins each file with a copy of the
 * command line's Options and leaves the outcome in result.options or result.scenario_runs. The
 * order matters: read_given dereferences values that only the validators have tested, and merging
 * needs the Options it has filled. Helpers return nullopt for success and a message for the first
 * problem they meet.
 */
#include "tools/tavrel-sim/cli/options.h"

#include "observe/vcd.h"
#include "render/page_assets.h"
#include "render/plot.h"
#include "tools/tavrel-sim/cli/options_help.h"

#include "board/pacing.h"
#include "board/quote.h"
#include "devices/signal.h"
#include "node/node.h"
#include "node/run_report.h"
#include "platform/kernel/context.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

namespace tavrel::sim {

namespace {

// CLI11 validators return "" for a good value and a message otherwise.
std::string check_duration(const std::string& text) {
  std::string error;
  const auto value = parse_duration(text, &error);
  // read_given parses the same text later with a null error pointer, so the reason for a bad
  // duration has to be given here.
  if (!value) {
    return error;
  }
  // A text can parse as a duration and still be no length for a run, so 0s gets past the parser
  // and is refused here.
  if (*value <= 0) {
    return "the duration must be longer than 0";
  }
  return {};
}

// The parsed speed is thrown away and only success counts. read_given parses the text again and
// dereferences the result untested, so both places must use the same parser.
std::string check_speed(const std::string& text) {
  std::string error;
  return Pacer::parse_speed(text, &error) ? std::string{} : error;
}

// A seed that passes here is dereferenced untested in read_given. UINT64_MAX puts the upper limit
// 18446744073709551615 into the message.
std::string check_seed(const std::string& text) {
  return parse_seed(text) ? std::string{}
                          : quote_excerpt(text) + " is not a seed (a whole number from 0 to " +
                                std::to_string(UINT64_MAX) + ")";
}

// Only the form is judged: parsing does not touch the file system, so a pty link whose path
// already exists passes here and fails when the sink is opened.
std::string check_serial(const std::string& text) {
  std::string error;
  return parse_serial_sink(text, &error) ? std::string{} : error;
}

} // namespace

// Builds the text of --list-settings in the registry's order: a line with key and default, then an
// indented line with the meaning and, where the validator states them, its bounds in brackets.
std::string describe_settings(const SettingsRegistry& registry) {
  // Every signal input takes the same grammar: named once, at the end, rather than at each key.
  constexpr std::string_view kSignal = "SIGNAL (below)";
  std::ostringstream out;
  bool any_signal = false;
  for (const SettingDefinition* declared : registry.all()) {
    // A copy, because the loop below edits it and the registry's own text must stay as declared.
    std::string meaning = declared->meaning;
    for (std::size_t at = meaning.find(devices::kSignalSyntax); at != std::string::npos;
         at = meaning.find(devices::kSignalSyntax, at + kSignal.size())) {
      // The search goes on behind the inserted text, not behind the old one, whose length differs.
      // With a match at 10 and a replacement of 14 characters, the next search starts at 24, so a
      // second mention in the same meaning is found too.
      meaning.replace(at, devices::kSignalSyntax.size(), kSignal);
      any_signal = true;
    }
    out << declared->key;
    if (declared->default_value.empty()) {
      out << " (no default)";
    } else {
      out << " (default " << declared->default_value << ")";
    }
    out << "\n    " << meaning;
    if (!declared->validate.bounds.empty()) {
      out << " [" << declared->validate.bounds << ']';
    }
    out << '\n';
  }
  // The grammar is printed only if some meaning now points to it; otherwise "below" would refer to
  // nothing and the line would be noise.
  if (any_signal) {
    out << "\nSIGNAL: " << devices::kSignalSyntax << '\n';
  }
  return out.str();
}

namespace {

// The command line's texts as given, before they are read into Options.
struct GivenTexts {
  // Empty means no --duration, and the run then has no end of its own unless a scenario gives one.
  std::string duration;
  // CLI11 does not run validators on a default, yet read_given parses this text even when --speed
  // is absent. The default must therefore itself be a speed the parser accepts; the same goes for
  // the serial default.
  std::string speed = "realtime";
  // Left empty without --seed; read_given then does not parse it, and the seed Options starts with
  // stays.
  std::string seed;
  std::string stats;
  std::string serial = "stdout";
  std::string vcd_window;
  // Written as text so that the default takes the same path through read_vcd_options as a given
  // unit. It is therefore not empty when the option is absent, and only the option's count tells
  // whether the user gave it.
  std::string vcd_timescale = format_exact(VcdWriter::kDefaultTimescale);
  std::vector<std::string> assignments;
  std::vector<std::string> scenario_paths;
  std::string check; // --check plausible
  // Filled by add_host_options; read_host_options makes HostOptions of it once the run's duration
  // is known.
  HostOptionText host;
  bool version = false;
  bool list_settings = false;
};

// An output named by an empty path is a mistake, not a way to say "none".
CLI::Validator not_empty_path() {
  return CLI::Validator(
      [](const std::string& value) {
        // Elsewhere an empty path in Options means that the option was not given. Without this
        // check an empty name would silently write no output.
        return value.empty() ? std::string("an empty path names no file") : std::string();
      },
      "FILE", "not empty");
}

// The run's own options: its time, speed, seed and settings, and what it prints about itself.
void declare_run_options(CLI::App& app, GivenTexts& given) {
  app.add_option("--duration", given.duration,
                 "virtual time to run (ps, ns, us, ms, s, min, h; e.g. 10s); without it the node "
                 "runs until Ctrl-C")
      ->check(CLI::Validator(check_duration, "TIME", "duration"));
  app.add_option("--speed", given.speed,
                 "realtime (default), max (as fast as the host can) or a factor of real time")
      ->check(CLI::Validator(check_speed, "SPEED", "speed"));
  app.add_option("--seed", given.seed,
                 "seed of every random source: a whole number from 0 to 2^64-1 (default 1)")
      ->check(CLI::Validator(check_seed, "N", "seed"));
  // A vector option in CLI11 goes on taking the arguments that follow it. With extra arguments
  // off, each --set takes one KEY=VALUE, and a second setting needs its own --set.
  app.add_option("--set", given.assignments,
                 "a board setting, or a device's input or fault, KEY=VALUE (repeatable; "
                 "--list-settings lists the keys)")
      ->allow_extra_args(false);
  app.add_flag("--version", given.version, "print the version and how this program was built");
  app.add_flag("--list-settings", given.list_settings,
               "print every setting with its meaning and default");
  app.add_option("--stats", given.stats,
                 "print a run summary on stderr at the end; --stats=verbose adds how the "
                 "simulator ran it (ticks, skipped rounds, passes per task, host memory)")
      ->expected(0, 1)
      ->type_name("[=verbose]")
      ->check(CLI::Validator(
          [](const std::string& value) {
            // The empty value is what bare --stats gives, since the option expects zero or one
            // value, so it has to pass.
            return value.empty() || value == "verbose"
                       ? std::string()
                       : "expected --stats or --stats=verbose, not " + quote_excerpt(value);
          },
          "", "stats"));
}

// The files and streams a run writes as it goes and at its end.
void declare_output_options(CLI::App& app, GivenTexts& given, Options& options) {
  const CLI::Validator not_empty = not_empty_path();
  app.add_option("--stats-json", options.stats_json_path,
                 "write the run's figures to FILE as one JSON object at the end (the conversion "
                 "ledger, reports, latency, bus failures)")
      ->check(not_empty);
  app.add_option("--trace", options.trace_path,
                 "write the trace to FILE: one JSON object per line with t_ps and ev")
      ->check(not_empty);
  // The text goes to `given` because it must be parsed into a SerialSinkChoice; the plain paths
  // around it need no reading and go straight to `options`.
  app.add_option("--serial", given.serial,
                 "where the serial port's bytes go: stdout (default), file:PATH, none, or pty (a "
                 "pseudo-terminal, its path printed on stderr); pty:wait holds the run until a "
                 "reader opens it, pty:link=PATH also makes PATH a link to it (removed at the "
                 "end), pty:wait,link=PATH both")
      ->check(CLI::Validator(check_serial, "SINK", "serial"));
  app.add_flag("--serial-timestamps", options.serial_timestamps,
               "start each serial line (stdout or file) with the virtual time its first byte "
               "left the wire, as [1.234567890s]");
  app.add_option(
         "--vcd", options.vcd_path,
         "write the wires SCL, SDA, TX, RDY1, RDY2 as a Value Change Dump to FILE (opens in "
         "PulseView and GTKWave; about 16 MB a virtual minute, 1 GB an hour, at the "
         "default rate: --vcd-window limits it)")
      ->check(not_empty);
}

// Scenarios and what is written of their verdicts.
void declare_scenario_options(CLI::App& app, GivenTexts& given, Options& options) {
  const CLI::Validator not_empty = not_empty_path();
  // One path for each --scenario, as with --set. Whether a path is a file or a directory is
  // settled later, in list_scenario_files.
  app.add_option("--scenario", given.scenario_paths,
                 "run the scenario in FILE (YAML: run, inputs, steps at virtual times, "
                 "expectations); exit 0 when every expectation holds, 1 otherwise. Repeatable, "
                 "or a directory (every *.yaml in it, in name order): each runs in turn, one "
                 "PASS or FAIL line each")
      ->check(not_empty)
      ->allow_extra_args(false);
  app.add_option("--junit", options.junit_path,
                 "with --scenario: write the verdicts to FILE as JUnit XML (a testsuite per "
                 "scenario, a testcase per expectation), whole or not at all")
      ->check(not_empty);
  app.add_flag("-v,--verbose", options.verbose,
               "with --scenario: a scenario that passes lists every expectation with what was "
               "seen");
  app.add_option("--check", given.check,
                 "plausible: judge every reading the node publishes against the input it stands "
                 "for (tracks it, within its part's range, no jump its input did not make, never "
                 "stale, its part heard), as a scenario's plausible: true does; with --scenario "
                 "added to each, alone a scenario of its own")
      ->check(CLI::Validator(
          [](const std::string& value) {
            return value == "plausible" ? std::string()
                                        : "expected --check plausible, not " + quote_excerpt(value);
          },
          "plausible", "check"));
}

// The run's pictures and page, and the waveform's window and unit.
void declare_picture_options(CLI::App& app, GivenTexts& given, Options& options) {
  const CLI::Validator not_empty = not_empty_path();
  app.add_option("--plot", options.plot_path,
                 "draw the converter readings, humidity, temperature, light and rate code against "
                 "virtual time into FILE.svg or FILE.png (needs gnuplot)")
      ->check(not_empty);
  app.add_option("--report", options.report_path,
                 "write the run as one self-contained HTML page into FILE at the end: verdict, "
                 "expectations, zoomable charts, ledger, bus, latency, serial lines")
      ->check(not_empty);
  // No validator is attached to the window or the unit: read_vcd_options checks both, together
  // with the rule that they need --vcd.
  app.add_option("--vcd-window", given.vcd_window,
                 "only the virtual times FROM..UNTIL in the VCD (e.g. 0s..2s, 10min..)");
  app.add_option("--vcd-timescale", given.vcd_timescale,
                 "the VCD's time unit: 1ps, 10ps, ... 1us (default 100ns, on which every I2C "
                 "edge keeps its place; sigrok makes one sample a unit, so a finer unit "
                 "decodes more slowly)");
}

// Every option, in the help's groups and order; values land in `given` or straight in `options`.
void declare_options(CLI::App& app, GivenTexts& given, Options& options) {
  // Groups, metavariables and wrapped lines (options_help.h).
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_help_flag("-h,--help", "print this help and exit");
  declare_run_options(app, given);
  add_host_options(app, given.host);
  declare_output_options(app, given, options);
  declare_scenario_options(app, given, options);
  declare_picture_options(app, given, options);
}

// The waveform's window and unit; nullopt when they are good.
std::optional<std::string> read_vcd_options(const CLI::App& app, const GivenTexts& given,
                                            Options& options) {
  // The window's text is empty unless given, but the unit has a default text, so its presence has
  // to be asked of CLI11. Testing its text would demand --vcd of every run.
  if ((!given.vcd_window.empty() || app.count("--vcd-timescale") > 0) && options.vcd_path.empty()) {
    return "--vcd-window and --vcd-timescale need --vcd FILE";
  }
  std::string error;
  if (!given.vcd_window.empty()) {
    const auto window = parse_window(given.vcd_window, &error);
    if (!window) {
      return "--vcd-window: " + error;
    }
    options.vcd_from = window->from;
    options.vcd_until = window->until;
  }
  const auto unit = parse_duration(given.vcd_timescale, &error);
  // This also covers a text that did not parse: `unit` is then empty, the flag is false and the
  // loop below does not run.
  bool power_of_ten = unit && *unit >= 1 && *unit <= kMicrosecond;
  // Divides by ten until 1 is left and stops at the first remainder. 100ns is 100000 ps and goes
  // down to 1, so it passes; 50ns is 50000 ps and reaches 5, which leaves a remainder and fails.
  // 1ps passes without entering the loop.
  for (Picoseconds p = unit.value_or(0); power_of_ten && p > 1; p /= 10) {
    power_of_ten = p % 10 == 0;
  }
  if (!power_of_ten) {
    return "--vcd-timescale: " + quote_excerpt(given.vcd_timescale) +
           " is not a power of ten from 1ps to 1us (e.g. 1ns, 100ps)";
  }
  // The flag can be true only if `unit` holds a value, so the dereference is covered by the test
  // above.
  options.vcd_timescale = *unit;
  return std::nullopt;
}

// The scenario files `paths` name, a directory standing for its *.yaml in name order. *several
// is set when more than one run may follow (several paths, or any directory).
std::optional<std::string> list_scenario_files(const std::vector<std::string>& paths,
                                               std::vector<std::string>* files, bool* several) {
  *several = paths.size() > 1;
  for (const std::string& path : paths) {
    std::error_code problem;
    // With an error code the test does not throw: a path that does not exist gives false and is
    // passed on as a file, for load_scenario to deal with.
    if (!std::filesystem::is_directory(path, problem)) {
      files->push_back(path);
      continue;
    }
    *several = true;
    // A directory counts as several even if it holds one file, so the result goes into
    // scenario_runs and is listed in the same way however many files are in it.
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(path, problem)) {
      // The extension must match exactly, so a.yml and a.YAML are passed over. Subdirectories are
      // not entered, and one named like a scenario is skipped.
      if (entry.path().extension() == ".yaml" && !entry.is_directory(problem)) {
        found.push_back((std::filesystem::path(path) / entry.path().filename()).string());
      }
    }
    // A directory that cannot be opened gives an end iterator, so the loop body does not run. This
    // test must come before the one for an empty list, or the user would be told that there are no
    // files.
    if (problem) {
      return "--scenario: cannot list " + quote_excerpt(path, 80) + ": " + problem.message();
    }
    if (found.empty()) {
      return "--scenario: " + quote_excerpt(path, 80) + " holds no *.yaml file";
    }
    // The order of a directory_iterator is unspecified, so sorting makes runs repeatable. The
    // comparison is by character: s10.yaml comes before s2.yaml. Only this directory's files are
    // sorted; the order of the paths on the command line is kept.
    std::sort(found.begin(), found.end());
    files->insert(files->end(), found.begin(), found.end());
  }
  return std::nullopt;
}

// One file for several runs would be overwritten by each: refused rather than guessed at.
std::optional<std::string> refuse_shared_outputs(const Options& options, const HostOptionText& host,
                                                 std::size_t runs) {
  // Outputs that each run opens for itself. --junit is absent because one file takes the verdicts
  // of all scenarios, and serial bytes on stdout name no file. A new option that writes one file
  // per run belongs in this table.
  const std::pair<const char*, bool> single_files[] = {
      {"--trace", !options.trace_path.empty()},
      {"--vcd", !options.vcd_path.empty()},
      {"--plot", !options.plot_path.empty()},
      {"--report", !options.report_path.empty()},
      {"--stats-json", !options.stats_json_path.empty()},
      {"--serial file: or pty", options.serial.kind == SerialSinkChoice::Kind::file ||
                                    options.serial.kind == SerialSinkChoice::Kind::pty},
      {"--watch-out", !host.watch_out.empty()},
      {"--dump-vars FILE", !host.dump_path.empty()},
      {"--host-socket", !host.socket.empty()},
  };
  // The first entry in table order that was given is reported, so with both --vcd and --trace the
  // message names --trace.
  for (const auto& [option, given] : single_files) {
    if (given) {
      return std::string(option) + " names one output, and " + std::to_string(runs) +
             " scenarios would each write it: run them one at a time for it";
    }
  }
  return std::nullopt;
}

// Each scenario file read and merged with the command line: the command line's duration, seed
// and speed win over the file's, its --set follow the file's inputs. One scenario replaces
// `result.options`; several become `result.scenario_runs`.
std::optional<std::string> merge_scenarios(const CLI::App& app, const GivenTexts& given,
                                           const SettingsRegistry& registry,
                                           const std::vector<std::string>& files, bool several,
                                           ParseResult& result) {
  Options& options = result.options;
  // The write permission comes from the command line; the times of --host-write are checked
  // again below, against the duration each scenario may give.
  HostOptions host;
  if (auto problem = read_host_options(given.host, options.duration, &host)) {
    return problem;
  }
  // Each merge starts from this copy, so nothing from one scenario reaches the next. It also stays
  // intact when a single scenario replaces `options`.
  const Options common = options;
  std::string error;
  for (const std::string& path : files) {
    ScenarioContext context{&registry, host.write_policy, common.duration,
                            &node::runtime_changeable, node::RunReport::figure_names()};
    // The first file that cannot be loaded ends the merge. Since all files are read before the
    // caller gets a result, a bad last file stops the first from running as well.
    auto loaded = load_scenario(path, context, &error);
    if (!loaded) {
      return error;
    }
    // The checks have to be added while the scenario can still be changed; below it becomes a
    // shared const object.
    if (!given.check.empty()) {
      add_plausibility(*loaded, FilePlace{});
    }
    Options merged = common;
    merged.scenario = std::make_shared<const Scenario>(std::move(*loaded));
    // `loaded` has been moved from, so everything below reads the scenario through this reference.
    // The object lives on the heap and is held by `merged`.
    const Scenario& scenario = *merged.scenario;
    if (!merged.duration) {
      merged.duration = scenario.duration;
    }
    // Asked by count, because the seed in Options is a plain value that cannot show whether it was
    // given: an explicit --seed 1 must still win over the file's seed.
    if (app.count("--seed") == 0 && scenario.seed) {
      merged.seed = *scenario.seed;
    }
    // A scenario answers a question; it runs as fast as it can unless asked otherwise.
    if (app.count("--speed") == 0) {
      // options.speed already holds real time when --speed is absent, so the count decides. A file
      // with speed 10 runs at 10, a file with none gets 0, which here means as fast as possible,
      // and an explicit --speed realtime is kept.
      merged.speed = scenario.speed.value_or(0);
    }
    std::vector<SettingAssignment> assigned = scenario.inputs;
    // The order carries the precedence: with inputs A and B in the file and --set C, the list is
    // A, B, C.
    assigned.insert(assigned.end(), common.assignments.begin(), common.assignments.end());
    merged.assignments = std::move(assigned);
    // Read anew for each scenario, since `merged` may by now have its duration from the file. The
    // host options read before the loop served only for the write policy.
    if (auto problem = read_host_options(given.host, merged.duration, &merged.host)) {
      return several ? path + ": " + *problem : *problem;
    }
    if (several) {
      // In this case result.options keeps the command line's values without a scenario, and the
      // caller has to go by scenario_runs, as main does when it is not empty.
      result.scenario_runs.push_back(std::move(merged));
    } else {
      options = std::move(merged);
    }
  }
  return std::nullopt;
}

// The values the validators let through, read into `options`; nullopt when they are good.
std::optional<std::string> read_given(const CLI::App& app, const GivenTexts& given,
                                      const SettingsRegistry& registry, Options& options) {
  // The text cannot tell bare --stats from no --stats, as it is empty in both cases, so presence
  // comes from the count.
  options.stats = app.count("--stats") > 0;
  options.serial_chosen = app.count("--serial") > 0;
  options.stats_verbose = given.stats == "verbose";
  if (app.count("--seed") > 0) {
    options.seed = *parse_seed(given.seed);
  }
  if (!given.duration.empty()) {
    options.duration = parse_duration(given.duration, nullptr);
  }
  // Both were checked by their validators.
  std::string error;
  // Defaults pass through here too, which is why these two lines have no test for whether the
  // option was given.
  options.speed = *Pacer::parse_speed(given.speed, &error);
  options.serial = *parse_serial_sink(given.serial, &error);
  options.assignments.clear();
  for (const std::string& assignment : given.assignments) {
    // Settings have no validator in CLI11, because checking one needs the registry. The first bad
    // one ends the reading, and the rest are not looked at.
    auto accepted = registry.parse(assignment, &error);
    if (!accepted) {
      return "--set: " + error;
    }
    options.assignments.push_back(std::move(*accepted));
  }
  if (!options.plot_path.empty() && !Plot::format_of(options.plot_path)) {
    return "--plot: " + quote_excerpt(options.plot_path) + " must end in .svg or .png";
  }
  return read_vcd_options(app, given, options);
}

// Starts from a fresh result, so options or scenario runs that were half filled when the problem
// appeared do not reach the caller.
ParseResult failed(std::string text) {
  ParseResult result;
  result.kind = ParseResult::Kind::error;
  result.text = std::move(text);
  return result;
}

} // namespace

ParseResult parse_options(int argc, const char* const* argv, const SettingsRegistry& registry) {
  ParseResult result;
  CLI::App app{
      "tavrel-sim: runs the tavrel sensor node's firmware on a simulated board, in virtual "
      "time.",
      "tavrel-sim"};
  // CLI11 keeps references to the variables bound to its options and writes to them during
  // app.parse, so `given` and `options` must outlive that call.
  GivenTexts given;
  Options& options = result.options;
  declare_options(app, given, options);

  // Mistakes of form first, in our words; CLI11 then reads the values through our validators.
  if (auto problem = check_shape(app, argc, argv)) {
    return failed(*problem);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so it must be caught first; otherwise a request for
    // help would be reported as a mistake.
    result.kind = ParseResult::Kind::print_and_exit;
    result.text = app.help();
    return result;
  } catch (const CLI::ParseError& error) {
    return failed(explain_parse_error(app, error));
  }
  options.command_line.assign(argv, argv + argc);
  // Tested after the parse but before read_given: --version with an unknown --set key still prints
  // the version, while a bad --seed has already been refused by its validator. If --list-settings
  // is given as well, the version wins.
  if (given.version) {
    result.kind = ParseResult::Kind::print_and_exit;
    result.text = "tavrel-sim " + std::string(simulator_version()) + "\n" +
                  TAVREL_BUILD_DESCRIPTION + ", context switching with " +
                  kernel::ExecutionContext::backend() + "\n";
    return result;
  }
  if (given.list_settings) {
    result.kind = ParseResult::Kind::print_and_exit;
    result.text = describe_settings(registry);
    return result;
  }
  if (auto problem = read_given(app, given, registry, options)) {
    return failed(*problem);
  }
  if (given.scenario_paths.empty() && !given.check.empty()) {
    // The checks alone: a scenario of their own, of the command line's run.
    Scenario checks;
    // A label in place of a path: no file is read for this scenario.
    checks.path = "--check plausible";
    add_plausibility(checks, FilePlace{});
    options.scenario = std::make_shared<const Scenario>(std::move(checks));
  }
  if (given.scenario_paths.empty()) {
    // A scenario made from --check alone counts here, so --junit and --verbose work with it
    // although no file was named. If both are given without any scenario, the message speaks of
    // --verbose.
    if (!options.scenario && (!options.junit_path.empty() || options.verbose)) {
      return failed(options.verbose
                        ? "--verbose needs --scenario (it lists what a scenario's expectations saw)"
                        : "--junit needs --scenario (it records scenarios' verdicts)");
    }
    if (auto problem = read_host_options(given.host, options.duration, &options.host)) {
      return failed(*problem);
    }
    return result;
  }
  std::vector<std::string> files;
  bool several = false;
  if (auto problem = list_scenario_files(given.scenario_paths, &files, &several)) {
    return failed(*problem);
  }
  // Refused before any scenario file is loaded, so a shared output is reported even if one of the
  // files is bad too.
  if (several) {
    if (auto problem = refuse_shared_outputs(options, given.host, files.size())) {
      return failed(*problem);
    }
  }
  if (auto problem = merge_scenarios(app, given, registry, files, several, result)) {
    return failed(*problem);
  }
  return result;
}

} // namespace tavrel::sim
