/*
 * Assembles one simulated node from the parsed options, hands that assembly to the platform as a
 * factory, and ends the process with an exit status once the run is over. install keeps a copy of
 * the options in a function-local static, and both callbacks it registers read them from there.
 * build_runtime makes the board first, then the kernel, the peripherals, the serial sink and the
 * debug host, which watches all of them. The end handler finishes the UART, the trace, the sink
 * and the debug host in that order, prints the summary if asked for, and exits.
 */
#include "tools/tavrel-sim/simulator.h"

#include "board/gpio.h"
#include "board/i2c_controller.h"
#include "board/uart.h"
#include "devices/node_devices.h"
#include "tools/tavrel-sim/debug_host.h"
#include "tools/tavrel-sim/serial_sink.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>

namespace tavrel::sim {

namespace {

// Function-local: install() runs from a static initialiser, possibly before this file's own.
Options& installed_options() {
  static Options options;
  return options;
}

void on_stop_signal(int signal_number) {
  Board::request_interrupt();
  // A second signal ends the process the hard way, in case the run cannot reach a preemption point.
  std::signal(signal_number, SIG_DFL);
}

// The sink of the runtime built last: the end handler finishes it and the summary reports it.
std::weak_ptr<SerialSink>& serial_sink_slot() {
  // Weak, so this static does not keep the sink alive: the runtime's keep_alive owns it, and
  // lock() gives null once that runtime is gone.
  static std::weak_ptr<SerialSink> sink;
  return sink;
}

} // namespace

std::unique_ptr<platform::Runtime> build_runtime(const Options& options, std::string* error) {
  Settings settings(platform::settings_registry());
  for (const std::string& assignment : options.assignments) {
    if (!settings.assign(assignment, error)) {
      return nullptr;
    }
  }
  // A failure from here on returns nullptr, and the unique_ptr then destroys the half-built
  // runtime.
  auto runtime = std::make_unique<platform::Runtime>();
  runtime->board = std::make_unique<Board>(settings);
  Board& board = *runtime->board;
  board.set_seed(options.seed);
  board.pacer().configure(options.speed);
  if (!options.trace_path.empty() && !board.trace().open(options.trace_path, error)) {
    return nullptr;
  }
  if (options.duration) {
    board.end_at(*options.duration);
  }
  runtime->kernel = std::make_unique<kernel::Kernel>(
      board, static_cast<std::size_t>(settings.get_int("kernel.heap_bytes")));
  runtime->kernel->set_fast_forward(settings.get("kernel.fast_forward") == "on");
  // The port and the controller live as long as the board; the devices (kept alive below) go
  // first, so neither ever calls a destroyed device.
  board.gpio = std::make_shared<GpioPort>(board);
  board.i2c = std::make_shared<I2cController>(board);
  runtime->keep_alive.push_back(std::make_shared<devices::NodeDevices>(
      platform::wire_node_devices(board, settings, options.seed)));

  std::shared_ptr<SerialSink> sink = open_serial_sink(options.serial, options.speed != 0, error);
  if (!sink) {
    return nullptr;
  }
  board.uart = std::make_shared<Uart>(board);
  // Both callbacks hold a raw pointer to a sink that keep_alive owns, so neither may run after
  // keep_alive has been released.
  board.uart->set_sink(
      [raw = sink.get()](std::uint8_t byte, Picoseconds left_wire) { raw->put(byte, left_wire); });
  board.add_host_hook([raw = sink.get()] { raw->poll(); });
  serial_sink_slot() = sink;
  runtime->keep_alive.push_back(sink);

  // Last: it watches and serves the node that everything above assembled.
  auto host = DebugHost::start(options.host, board, error);
  if (!host) {
    return nullptr;
  }
  runtime->keep_alive.push_back(host);
  return runtime;
}

void write_summary(std::ostream& out, platform::Runtime& runtime) {
  Board& board = *runtime.board;
  kernel::Kernel& kernel = *runtime.kernel;
  const double wall = board.pacer().wall_seconds();
  const double virtual_seconds = to_seconds(board.now());
  out << "tavrel-sim summary\n";
  out << "  ended:        " << describe(board.end_reason());
  if (!board.end_detail().empty()) {
    out << ": " << board.end_detail();
  }
  out << '\n';
  out << "  virtual time: " << format_duration(board.now()) << '\n';
  out << "  wall time:    " << std::fixed << std::setprecision(3) << wall << "s\n";
  out << "  speed:        ";
  // A wall time of zero has no ratio. Example: 10 virtual seconds in 4 s of wall time print as
  // 2.5x real time.
  if (wall > 0) {
    out << std::setprecision(1) << virtual_seconds / wall << "x real time\n";
  } else {
    out << "n/a\n";
  }
  out << "  kernel ticks: " << kernel.ticks() << ", idle task entered " << kernel.idle_entries()
      << " times, " << kernel.rounds_skipped() << " quiet rounds fast-forwarded\n";
  out << "  heap:         " << kernel.heap_used() << " of " << kernel.heap_size()
      << " bytes used\n";
  out << "  context:      " << kernel::ExecutionContext::backend() << '\n';
  out << "  passes per task:\n";
  for (const auto& task : kernel.tasks()) {
    // std::left stays set on the stream, so std::right puts it back before the count. A name
    // longer than 18 characters is not cut, it only pushes its count to the right.
    out << "    " << std::left << std::setw(18) << task->name << std::right << ' ' << task->passes
        << '\n';
  }
  if (board.uart) {
    const Uart::Stats& serial = board.uart->stats();
    out << "  serial:       ";
    if (board.uart->is_open()) {
      out << board.uart->baud() << " baud, ";
    } else {
      out << "never opened, ";
    }
    out << serial.bytes_queued << " bytes queued, " << serial.bytes_sent << " sent, "
        << serial.bytes_refused << " refused (port closed); " << serial.opens_failed << " of "
        << serial.open_attempts << " opens failed; writers waited for room " << serial.writer_waits
        << " times, at most " << serial.peak_waiting << " bytes waiting\n";
  }
  if (const auto sink = serial_sink_slot().lock(); sink && !sink->summary().empty()) {
    out << "  serial sink:  " << sink->summary() << '\n';
  }
  // std::fixed would otherwise stay on the caller's stream and change how it prints later numbers.
  out.unsetf(std::ios::floatfield);
}

void install(const Options& options) {
  installed_options() = options;
  platform::set_runtime_factory([] {
    std::string error;
    auto runtime = build_runtime(installed_options(), &error);
    if (!runtime) {
      std::fprintf(stderr, "tavrel-sim: error: %s\n", error.c_str());
      std::exit(kExitCannotStart);
    }
    // The handlers go in only after the node is built, so a signal during assembly still has the
    // effect it had before.
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    return runtime;
  });
  platform::set_end_handler([](platform::Runtime& runtime) {
    Board& board = *runtime.board;
    if (board.uart) {
      // The UART goes first, so that whatever it still delivers reaches the sink before the sink
      // is finished.
      board.uart->finish();
    }
    board.trace().flush();
    if (const auto sink = serial_sink_slot().lock()) {
      sink->finish();
    }
    std::fflush(stdout);
    const bool halted = board.end_reason() == RunEnd::halted;
    if (halted) {
      std::fprintf(stderr, "tavrel-sim: processor halted: %s\n", board.end_detail().c_str());
    }
    finish_debug_host();
    if (installed_options().stats) {
      write_summary(std::cerr, runtime);
      std::cerr.flush();
    }
    // std::exit destroys no local objects, which is why the outputs are flushed and finished by
    // hand above.
    std::exit(halted ? kExitHalted : kExitOk);
  });
}

} // namespace tavrel::sim
