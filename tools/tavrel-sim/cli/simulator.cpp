#include "tools/tavrel-sim/cli/simulator.h"

#include "board/debug_access.h"
#include "board/host_text.h"
#include "board/uart.h"
#include "session/record.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iomanip>
#include <iostream>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::sim {

namespace {
// Faster than this, serial text scrolls past a terminal faster than anyone reads it.
constexpr double kReadableSpeed = 100;
constexpr std::size_t kLinesShownOfAFastRun = 8;

// Both descriptors are the same terminal (stdout and stderr of an interactive shell).
bool same_terminal(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::isatty(a) != 0 && ::isatty(b) != 0 && ::fstat(a, &first) == 0 &&
         ::fstat(b, &second) == 0 && first.st_rdev == second.st_rdev;
}
} // namespace

namespace {

// The outputs a run writes, declared in its session's OutputSet before anything is opened.
struct Declared {
  OutputFile* trace = nullptr;
  OutputFile* serial = nullptr;
  OutputFile* watch = nullptr;
  OutputFile* dump = nullptr;
  OutputFile* vcd = nullptr;
  OutputFile* plot = nullptr;
  OutputFile* page = nullptr;
};

// Every output and every input no output may overwrite; nullopt (and *error) when two name the
// same file.
std::optional<Declared> declare_outputs(const Options& options, Session& session,
                                        std::string* error) {
  // Every output, declared before anything is opened.
  OutputSet& outputs = session.outputs;
  Declared declared;
  declared.trace =
      options.trace_path.empty() ? nullptr : &outputs.declare("--trace", options.trace_path);
  if (options.serial.kind == SerialSinkChoice::Kind::file) {
    declared.serial = &outputs.declare("--serial", options.serial.path);
  } else if (options.serial.kind == SerialSinkChoice::Kind::stdout_stream) {
    declared.serial = &outputs.standard_output("--serial");
  }
  declared.watch = options.host.watch_period
                       ? &outputs.declare("--watch-out", options.host.watch_path)
                       : nullptr;
  declared.dump = nullptr;
  if (options.host.dump) {
    declared.dump = options.host.dump_path.empty()
                        ? &outputs.standard_error("--dump-vars")
                        : &outputs.declare("--dump-vars", options.host.dump_path);
  }
  declared.vcd = options.vcd_path.empty() ? nullptr : &outputs.declare("--vcd", options.vcd_path);
  declared.plot =
      options.plot_path.empty() ? nullptr : &outputs.declare("--plot", options.plot_path);
  if (!options.stats_json_path.empty()) {
    session.stats_json = &outputs.declare("--stats-json", options.stats_json_path);
  }
  declared.page = options.report_path.empty()
                      ? nullptr
                      : &outputs.declare_whole("--report", options.report_path);
  if (!options.junit_path.empty()) {
    session.junit = &outputs.declare_whole("--junit", options.junit_path);
  }
  declare_run_inputs(options, outputs);
  if (options.scenario) {
    // The verdict goes to stderr.
    outputs.claim_standard_error("--scenario");
  }
  if (options.stats) {
    outputs.claim_standard_error("--stats");
  }
  if (options.serial.kind == SerialSinkChoice::Kind::pty) {
    outputs.claim_standard_error("--serial pty");
    if (!options.serial.link.empty()) {
      outputs.declare_link("--serial pty:link", options.serial.link);
    }
  }
  if (!outputs.check_distinct(error)) {
    return std::nullopt;
  }
  return declared;
}

// The trace's stream and the waveform's writer, which the node is built with.
void make_writers(const Options& options, const Declared& declared, Session& session,
                  session::Attachments& attachments) {
  attachments.speed = options.speed;
  if (declared.vcd != nullptr) {
    session.vcd = std::make_unique<VcdWriter>(
        *declared.vcd,
        VcdWriter::Options{options.vcd_timescale, options.vcd_from, options.vcd_until});
  }
  if (declared.trace != nullptr) {
    session.trace_buffer = std::make_unique<OutputStreambuf>(*declared.trace);
    session.trace_stream = std::make_unique<std::ostream>(session.trace_buffer.get());
    attachments.trace_out = session.trace_stream.get();
    attachments.trace_out_is_file = true;
  }
}

// On a terminal a person reads the port: say what it is, and keep a fast run from flooding.
SerialPresentation presentation_of(const Options& options) {
  SerialPresentation presentation;
  presentation.timestamps = options.serial_timestamps;
  if (options.serial.kind == SerialSinkChoice::Kind::stdout_stream &&
      ::isatty(STDOUT_FILENO) != 0) {
    presentation.heading = true;
    if (!options.serial_chosen && (options.speed == 0 || options.speed > kReadableSpeed)) {
      presentation.shown_lines = kLinesShownOfAFastRun;
    }
  }
  return presentation;
}

// The wire's first listeners, before the scenario's: the sink, then the waveform. Bytes nobody
// takes cost nothing: --serial none subscribes no sink.
bool hear_wire_first(node::Node& node, Session& session) {
  if (Uart* uart = node.uart()) {
    if (!session.sink->discards()) {
      uart->sent().subscribe(
          [](void* context, const Uart::WireByte& wire) {
            Session& session = *static_cast<Session*>(context);
            if (session.serial_attached) {
              session.sink->put(wire.byte, wire.left_wire);
            }
          },
          &session);
    }
    if (session.vcd) {
      session.vcd->attach_serial(*uart);
    }
  }
  return true;
}

// The hooks that poll the sink and draw the progress line.
void add_host_hooks(const Options& options, const SerialPresentation& presentation,
                    node::Node& node, Session& session) {
  SerialSink* sink = session.sink.get();
  node.board().add_host_hook([sink] { sink->poll(); });
  const bool every_line_on_the_terminal =
      options.serial.kind == SerialSinkChoice::Kind::stdout_stream &&
      presentation.shown_lines == 0 && same_terminal(STDOUT_FILENO, STDERR_FILENO);
  if (progress_wanted(options.speed, every_line_on_the_terminal)) {
    session.progress = std::make_unique<ProgressLine>(options.duration);
    ProgressLine* progress = session.progress.get();
    Board* board = &node.board();
    board->add_host_hook(
        [progress, board] { progress->update(board->now(), board->pacer().wall_seconds()); });
  }
}

// The recorder the plot and the run page are drawn from, and the plot's drawing.
bool attach_pictures(const Options& options, const Declared& declared, node::Node& node,
                     node::RunReport& report, ScenarioRun* scenario, Session& session,
                     std::string* error) {
  if (declared.plot != nullptr) {
    session.plot = Plot::start(options.plot_path, error);
    if (!session.plot) {
      return false;
    }
    session.plot_file = declared.plot;
  }
  session.page = declared.page;
  if (declared.plot == nullptr && declared.page == nullptr) {
    return true;
  }
  session.recorder =
      RunRecorder::attach(node, report, {options.duration, declared.page != nullptr}, error);
  if (!session.recorder) {
    return false;
  }
  if (declared.page != nullptr && scenario != nullptr) {
    RunRecorder* recorder = session.recorder.get();
    for (const Picoseconds at : page_instants(*options.scenario)) {
      recorder->note_instant(at);
    }
    scenario->on_first_seen(
        [recorder](std::size_t, Picoseconds at) { recorder->note_instant(at); });
  }
  return true;
}

// The library's session with the tool's listeners: the sink and the waveform on the wire before
// the scenario, then after the run report the waveform's other signals, the host hooks and the
// recorder (session/session.h gives the order).
bool start_node(const Options& options, const Declared& declared, int (*firmware_main)(),
                Session& session, std::string* error) {
  session::Attachments attachments;
  make_writers(options, declared, session, attachments);
  const SerialPresentation presentation = presentation_of(options);
  session.sink =
      open_serial_sink(options.serial, declared.serial, options.speed != 0, presentation, error);
  if (!session.sink) {
    return false;
  }
  Session* self = &session;
  attachments.serial_reader = [self](bool attach) { self->serial_attached = attach; };
  attachments.first_listeners = [self](node::Node& node, std::string*) {
    return hear_wire_first(node, *self);
  };
  attachments.later_listeners = [&](node::Node& node, node::RunReport& report,
                                    ScenarioRun* scenario, std::string* failure) {
    if (self->vcd) {
      self->vcd->attach(node);
    }
    add_host_hooks(options, presentation, node, *self);
    return attach_pictures(options, declared, node, report, scenario, *self, failure);
  };
  session.run_of_node =
      session::Session::create(run_spec_of(options), firmware_main, error, attachments);
  return session.run_of_node != nullptr;
}

// The outputs made from the run's record: --stats-json, the run page, JUnit and the plot. False
// when one of them could not be made (a line on stderr says why).
bool write_record_outputs(Session& session, const RunRecord& record) {
  const Options& options = session.options;
  const Scenario* scenario = options.scenario ? &*options.scenario : nullptr;
  if (session.stats_json != nullptr) {
    nlohmann::ordered_json figures = record.figures;
    // The simulator's own bookkeeping beside the node's figures, as wall_s is: how much work
    // fast-forward saved (0 with kernel.fast_forward=off).
    figures["fast_forward_rounds"] = session.node().kernel().rounds_skipped();
    session.stats_json->write(figures.dump(2) + "\n");
  }
  if (session.page != nullptr) {
    session.page->write(
        run_page(record, {options.command_line, options.seed, options.duration, scenario}));
  }
  if (scenario != nullptr) {
    session.record = record_of(*scenario, record.outcomes, record.cut_short, record.end);
    if (session.junit != nullptr) {
      session.junit->write(junit_xml({*session.record}));
    }
  }
  if (session.plot) {
    std::string error;
    const PlotContent content =
        plot_content(record, scenario, options.host.writes, session.plot->format());
    if (!session.plot->draw(content, record.samples, *session.plot_file, &error)) {
      std::fprintf(stderr, "tavrel-sim: error: %s\n", error.c_str());
      return false;
    }
  }
  return true;
}

} // namespace

void declare_run_inputs(const Options& options, OutputSet& outputs) {
  const auto csv_input = [&outputs](const std::string& option, std::string_view value) {
    constexpr std::string_view kCsv = "csv:";
    if (value.starts_with(kCsv)) {
      outputs.declare_input(option, std::string(value.substr(kCsv.size())));
    }
  };
  for (const SettingAssignment& assignment : options.assignments) {
    csv_input("--set " + assignment.key, assignment.value.text);
  }
  if (options.scenario) {
    outputs.declare_input("--scenario", options.scenario->path);
    for (const ScenarioStep& step : options.scenario->steps) {
      if (step.kind == ScenarioStep::Kind::set) {
        csv_input("--scenario's step " + step.key, step.value.text);
      }
    }
  }
}

session::RunSpec run_spec_of(const Options& options) {
  session::RunSpec run_spec;
  run_spec.seed = options.seed;
  run_spec.duration = options.duration;
  for (const SettingAssignment& assignment : options.assignments) {
    run_spec.settings.assign(assignment);
  }
  run_spec.host_writes = options.host.writes;
  run_spec.scenario = options.scenario;
  return run_spec;
}

std::unique_ptr<Session> start_session(const Options& options, int (*firmware_main)(),
                                       std::string* error, int* status) {
  *status = kExitCannotStart;
  auto session = std::make_unique<Session>();
  session->options = options;
  const auto declared = declare_outputs(options, *session, error);
  if (!declared) {
    *status = kExitUsage;
    return nullptr;
  }
  if (!start_node(options, *declared, firmware_main, *session, error)) {
    return nullptr;
  }
  node::Node& node = session->node();
  OutputSet& outputs = session->outputs;
  SerialSink* sink = session->sink.get();
  // It watches and serves the node that everything above assembled; its socket is the last thing
  // that may be refused before the files are created.
  session->host = DebugHost::start(options.host, node.board(), session->run_of_node->host_table(),
                                   declared->watch, declared->dump, error);
  if (!session->host) {
    return nullptr;
  }
  if (!outputs.open_all(error)) {
    return nullptr;
  }
  sink->started();
  // An output that fails ends the run at the next poll common to every stepping: a file fails
  // after the same bytes whatever the stepping, so the run ends at a virtual time that depends
  // only on the options. What the others hold is completed.
  Board* board = &node.board();
  board->add_host_hook([board, &outputs] {
    if (board->ending() || !board->poll_is_common()) {
      return;
    }
    if (const OutputFile* failed = outputs.first_failure()) {
      board->request_end(RunEnd::output_failed, failed->error());
    } else if (const OutputFile* closed = outputs.broken_pipe()) {
      board->request_end(RunEnd::interrupted,
                         closed->kind() == OutputFile::Kind::standard_output
                             ? "stdout was closed"
                             : "the reader of '" + closed->path() + "' went away");
    }
  });
  *status = kExitOk;
  return session;
}

void run_session(Session& session) {
  if (!session.sink->wait_for_reader([] { return Board::interrupt_requested(); })) {
    session.node().board().request_end(RunEnd::interrupted);
  }
  session.run_of_node->run();
  session.run_wall_seconds = session.node().board().pacer().wall_seconds();
  session.report().finish(session.run_wall_seconds);
}

int finish_session(Session& session) {
  // Whatever comes next on the terminal starts a line of its own.
  clear_progress_line();
  Board& board = session.node().board();
  session.report().finish(session.run_wall_seconds); // no-op after run_session
  session.sink->finish();
  session.host->finish();
  if (session.vcd) {
    session.vcd->finish();
  }
  // The figures only for what is made from them.
  const RunRecord& record = session.run_of_node->record(
      session.recorder.get(), session.stats_json != nullptr || session.page != nullptr);
  bool all_written = write_record_outputs(session, record);
  for (OutputFile& output : session.outputs.files()) {
    output.close();
    if (output.failed() && !output.broken_pipe()) {
      std::fprintf(stderr, "tavrel-sim: error: %s\n", output.error().c_str());
      all_written = false;
    }
  }
  const bool halted = board.end_reason() == RunEnd::halted;
  if (halted) {
    std::fprintf(stderr, "tavrel-sim: processor halted: %s\n", board.end_detail().c_str());
  }
  // Not a verdict on the node: the simulator's own check failed, whatever a scenario expected.
  const bool unsound = board.end_reason() == RunEnd::fast_forward_unsound;
  if (unsound) {
    std::fprintf(stderr, "tavrel-sim: fast-forward verification failed %s\n",
                 board.end_detail().c_str());
  }
  if (session.options.stats) {
    write_summary(std::cerr, session);
    std::cerr.flush();
    // The summary is an output like the others: lost, it is a run not written whole (stderr
    // cannot say so itself).
    all_written = all_written && static_cast<bool>(std::cerr);
  }
  if (unsound) {
    return kExitHalted;
  }
  if (ScenarioRun* scenario = session.scenario()) {
    // The scenario judges the run, its end included: a halt it expected is a pass.
    const ScenarioRun::Verdict verdict =
        scenario->write_verdict(record.outcomes, board.end_reason(), board.end_detail(),
                                board.now(), std::cerr, {session.options.verbose, session.listing});
    std::cerr.flush();
    if (verdict == ScenarioRun::Verdict::failed) {
      return kExitScenarioFailed;
    }
    if (verdict == ScenarioRun::Verdict::interrupted) {
      return kExitScenarioInterrupted;
    }
    return all_written && std::cerr ? kExitOk : kExitOutputFailed;
  }
  if (halted) {
    return kExitHalted;
  }
  return all_written ? kExitOk : kExitOutputFailed;
}

namespace {

// The node's measurements as the host reads them at the end: what the run was for.
void write_readings(std::ostream& out, const HostTable& table) {
  out << "  readings:    ";
  const char* separator = " ";
  for (const std::string_view name : kReadingVariables) {
    const auto variable = find_host_variable(name);
    if (!variable) {
      continue;
    }
    const HostVariable& declared = kHostVariables[*variable];
    out << separator << name << " = "
        << format_host_value(declared.type,
                             table.read(HostElement{static_cast<std::uint8_t>(*variable), 0}));
    separator = ", ";
  }
  out << " (at the end)\n";
}

} // namespace

void write_summary(std::ostream& out, Session& session) {
  Board& board = session.node().board();
  kernel::Kernel& kernel = session.node().kernel();
  const double wall = session.run_wall_seconds;
  const double virtual_seconds = to_seconds(board.now());
  // What the run was and what the node did, in the node's terms; then, with --stats=verbose, how
  // the simulator ran it.
  out << "tavrel-sim summary\n";
  out << "  ended:        " << describe(board.end_reason());
  if (!board.end_detail().empty()) {
    out << ": " << board.end_detail();
  }
  out << '\n';
  out << "  virtual time: " << format_duration(board.now()) << '\n';
  out << "  wall time:    " << std::fixed << std::setprecision(3) << wall << "s\n";
  out << "  speed:        ";
  if (wall > 0) {
    out << std::setprecision(1) << virtual_seconds / wall << "x real time\n";
  } else {
    out << "n/a\n";
  }
  out.unsetf(std::ios::floatfield);
  write_readings(out, session.run_of_node->host_table());
  if (const Uart* uart = session.node().uart()) {
    const Uart::Stats& serial = uart->stats();
    out << "  serial:       ";
    if (uart->is_open()) {
      out << uart->baud() << " baud, ";
    } else {
      out << "never opened, ";
    }
    out << serial.bytes_queued << " bytes queued, " << serial.bytes_sent << " sent, "
        << serial.bytes_refused << " refused (port closed); " << serial.opens_failed << " of "
        << serial.open_attempts << " opens failed; writers waited for room " << serial.writer_waits
        << " times, at most " << serial.peak_waiting << " bytes waiting\n";
  }
  if (session.sink && !session.sink->summary().empty()) {
    out << "  serial sink:  " << session.sink->summary() << '\n';
  }
  session.report().write_text(out);
  if (!session.options.stats_verbose) {
    return;
  }
  out << "  simulator:\n";
  out << "  kernel ticks: " << kernel.ticks() << ", idle task entered " << kernel.idle_entries()
      << " times, " << kernel.rounds_skipped() << " quiet rounds fast-forwarded\n";
  out << "  heap:         " << kernel.heap_used() << " of " << kernel.heap_size()
      << " bytes used\n";
  out << "  context:      " << kernel::ExecutionContext::backend() << '\n';
  // The simulator's own memory, not the node's: what a long run must not grow.
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    out << "  host memory:  " << std::setprecision(1) << std::fixed
        << static_cast<double>(usage.ru_maxrss) / 1024.0 << " MiB peak resident\n";
    out.unsetf(std::ios::floatfield);
  }
  out << "  passes per task:\n";
  for (const auto& task : kernel.tasks()) {
    out << "    " << std::left << std::setw(18) << task->name << std::right << ' ' << task->passes
        << '\n';
  }
}

} // namespace tavrel::sim
