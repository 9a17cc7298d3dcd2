#include "tools/tavrel-sim/host/debug_host.h"

#include "tools/tavrel-sim/host/host_protocol.h"
#include "tools/tavrel-sim/host/host_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/prctl.h>

namespace tavrel::sim {

struct DebugHost::State : HostMemory {
  State(Board& board, HostTable table, const HostOptions& options, OutputFile* watch,
        OutputFile* dump)
      : board(board), table(table), policy(options.write_policy), options(options),
        elements(all_host_elements()), watch(watch), dump(dump) {}

  std::uint32_t read(HostElement element) override { return table.read(element); }
  void write(HostElement element, std::uint32_t word) override {
    host_write(element, word, "socket");
  }
  Picoseconds now() const override { return board.now(); }

  void host_write(HostElement element, std::uint32_t word, const char* via) {
    write_host_word(board, table, element, word, via);
  }

  std::string value_text(HostElement element) const {
    return format_host_value(kHostVariables[element.variable].type, table.read(element));
  }

  void sample() {
    board.timeline().declare_inert();
    if (finished) {
      return;
    }
    if (!header_written) {
      // Written with the first sample, not at start: the file is opened only once the run is
      // sure to start.
      std::string header = "t_s";
      for (const HostElement& element : elements) {
        header += ',' + host_element_name(element);
      }
      header += '\n';
      watch->write(header);
      header_written = true;
    }
    std::string row = format_seconds_exact(board.now());
    for (const HostElement& element : elements) {
      row += ',' + value_text(element);
    }
    row += '\n';
    watch->write(row);
    board.timeline().after(*options.watch_period, [this] { sample(); });
  }

  void write_dump() {
    std::string text;
    for (const HostElement& element : elements) {
      text += host_element_name(element) + " = " + value_text(element) + '\n';
    }
    dump->write(text);
    dump->flush();
  }

  Board& board;
  const HostTable table;
  const HostWritePolicy policy;
  const HostOptions options;
  const std::vector<HostElement> elements;
  OutputFile* watch;
  OutputFile* dump;
  bool header_written = false;
  std::unique_ptr<HostSocket> socket;
  bool finished = false;
};

std::unique_ptr<DebugHost> DebugHost::start(const HostOptions& options, Board& board,
                                            const HostTable& table, OutputFile* watch,
                                            OutputFile* dump, std::string* error) {
  // Shared with the timeline's events and the board's hook, which may outlive this object.
  if ((options.watch_period && watch == nullptr) || (options.dump && dump == nullptr)) {
    *error = "the debug host's watch or dump has no output";
    return nullptr;
  }
  auto state = std::make_shared<State>(board, table, options, watch, dump);
  // The socket first: it is the likeliest to be refused, and then no file has been created.
  if (!options.socket_path.empty()) {
    state->socket = HostSocket::open(options.socket_path, kMaxRequestBytes, error);
    if (!state->socket) {
      return nullptr;
    }
  }
  if (options.allow_debugger) {
    // Yama's ptrace_scope 1 lets only ancestors attach; this lets any process of the same user.
    // Without Yama the call fails and nothing needs changing.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  }

  if (options.watch_period) {
    board.timeline().at(board.now(), [state] { state->sample(); });
  }
  if (state->socket) {
    board.add_host_hook(
        [state] {
          if (state->socket) {
            state->socket->serve([&state = *state](std::string_view line) {
              return answer_line(line, state, state.policy);
            });
          }
        },
        /*every_tick=*/true);
  }
  return std::unique_ptr<DebugHost>(new DebugHost(std::move(state)));
}

DebugHost::DebugHost(std::shared_ptr<State> state) : state_(std::move(state)) {}

DebugHost::~DebugHost() {
  // A host that never reached `finish` belongs to a start that failed: it writes nothing, and
  // only its socket is closed.
  if (!state_->finished && state_->socket) {
    state_->socket->close();
    state_->socket.reset();
  }
}

void DebugHost::finish() {
  State& state = *state_;
  if (state.finished) {
    return;
  }
  state.finished = true;
  if (state.options.dump) {
    state.write_dump();
  }
  if (state.watch != nullptr) {
    state.watch->flush();
  }
  if (state.socket) {
    state.socket->close();
    state.socket.reset();
  }
}

} // namespace tavrel::sim
