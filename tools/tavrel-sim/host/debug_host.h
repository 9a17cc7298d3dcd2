// The debug host of one run: the watch, the final dump and the socket, all through the board's
// table of host-visible variables. The timed writes (--host-write) are the run's own
// (session::RunSpec::host_writes), made through the same table.
//
// Contract:
// - `start` runs on the simulator's thread while the board is built (virtual time 0, before any
//   task runs). It works through the run's table of globals, opens the socket (the watch
//   and dump files are the session's outputs, opened after it), schedules the watch on the
//   timeline and registers the socket's host hook. On failure it returns nullptr and a
//   one-line error: the run cannot start.
// - Watch samples are timeline events at exact virtual times, scheduled after the run's timed
//   writes (so a write is made before a sample due at the same time): as reproducible as the rest
//   of the run. Socket commands are queued by the socket
//   thread and applied on the simulator's thread at the next kernel tick (Board::poll_host), in
//   `--speed max` runs too; when that is depends on the host's timing, so it is not reproducible,
//   but it never races with the simulation.
// - Every write by the host (timed or socket) is traced as "host_write" with var, value and via.
// - `finish` runs at the run's end (duration reached, Ctrl-C/SIGTERM, halt): it writes the dump,
//   flushes the watch and closes the socket (removing its path). Idempotent. The destructor of a
//   host that never finished (its run failed to start) only closes the socket: it writes nothing.
// - Nothing here costs virtual time.
#pragma once

#include "board/board.h"
#include "io/outputs.h"
#include "tools/tavrel-sim/host/host_options.h"

#include <memory>
#include <string>

namespace tavrel::sim {

class DebugHost {
public:
  // `watch` and `dump` are the run's outputs for the watch CSV and the dump (not yet open: they
  // are written only once the run has started); each may be null when not asked for.
  // `table` is the run's table of the firmware's globals (the session's).
  static std::unique_ptr<DebugHost> start(const HostOptions& options, Board& board,
                                          const HostTable& table, OutputFile* watch,
                                          OutputFile* dump, std::string* error);
  ~DebugHost();
  DebugHost(const DebugHost&) = delete;
  DebugHost& operator=(const DebugHost&) = delete;

  void finish();

private:
  struct State;
  explicit DebugHost(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

} // namespace tavrel::sim
