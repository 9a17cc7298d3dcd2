// Where the node's serial bytes go as they leave the wire: option --serial.
//
// Contract:
// - `parse_serial_sink` accepts "stdout" (the default), "file:PATH", "pty" (optionally followed by
//   ":" and its comma-separated settings "wait" and "link=PATH", link last, since the path may hold
//   commas: "pty:wait,link=/tmp/node") and "none", and never touches the file system; anything
//   else gets a one-line reason.
// - `open_serial_sink` makes the sink: stdout and file write through `out` (the run's OutputFile,
//   opened with the run's other outputs, io/outputs.h); pty opens a
//   pseudo-terminal. On failure (a pseudo-terminal that cannot be opened) returns nullptr and sets
//   *error.
// - `put` receives each byte in wire order, on the simulator's thread. A sink never blocks the node
//   and never changes what it does: the node sends the same bytes at the same virtual times
//   whichever sink is chosen. `poll` runs at every kernel tick, `finish` once at the end of the
//   run; nothing is put after `finish`.
// - stdout is flushed at each LF when `flush_lines` is set (pacing against the wall clock, so a
//   watcher sees each line as it happens), otherwise by the stream's own buffering.
// - pty: a pseudo-terminal in raw mode (no echo, no line editing, no CR/LF translation) whose path
//   is printed on stderr as "tavrel-sim: serial port on PATH" before the run starts. It behaves as
//   the board's USB serial port does:
//   - While no program has the port open, bytes are dropped (counted as "no reader"). A program
//     that opens it receives the bytes sent from then on (noticed at the next kernel tick).
//   - What the peer sends is read and dropped at every tick (counted).
//   - A slow reader (or --speed max): bytes the pseudo-terminal cannot take at once wait in a
//     backlog of kPtyBacklogBytes; beyond that they are dropped, counted, with one warning on
//     stderr. The node is never held up.
//   - At the end of the run, closing the pseudo-terminal would discard what the reader has not read
//     yet, so `finish` keeps it open while a reader is connected and bytes remain unread, for at
//     most kPtyDrainLimit (a reader that stalls costs that much at exit; one that has gone costs
//     nothing). With `wait_for_reader`, the only places a sink reads the host clock.
//   - link=PATH: PATH is made a symbolic link to the pseudo-terminal when the sink is opened, so a
//     program can be pointed at one name run after run. An existing PATH (a file, a link, even a
//     dangling one) is never replaced: the open fails and names it. The link is removed by
//     `finish` and by the destructor (a run that could not start), and only while it is still the
//     link this sink made; a process killed outright leaves it.
//   - wait: `wait_for_reader` (called once the run is sure to start, before virtual time moves)
//     says on stderr that it waits, then returns kPtyReaderSettle after a program has opened the
//     port (time for a serial library to set the line up and flush its input, as they do), so
//     the reader receives every byte from the node's first; it returns false, at once, when
//     `stop` says so (Ctrl-C while waiting). Without wait it returns true at once.
#pragma once

#include "board/time.h"
#include "io/outputs.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::sim {

struct SerialSinkChoice {
  enum class Kind { stdout_stream, file, pty, none };
  Kind kind = Kind::stdout_stream;
  std::string path;  // file only
  bool wait = false; // pty only: hold the run until a reader has the port open
  std::string link;  // pty only: a symbolic link to make to the port, empty for none
};

std::optional<SerialSinkChoice> parse_serial_sink(std::string_view text, std::string* error);

inline constexpr std::size_t kPtyBacklogBytes = 64 * 1024;
inline constexpr std::chrono::seconds kPtyDrainLimit{5};
inline constexpr std::chrono::milliseconds kPtyReaderSettle{200};

class SerialSink {
public:
  virtual ~SerialSink() = default;
  virtual void put(std::uint8_t byte, Picoseconds left_wire) = 0;
  // The sink throws every byte away: nothing needs to be told of them.
  virtual bool discards() const { return false; }
  virtual void poll() {}
  // The run is sure to start (every output is open): a sink may now tell the user where it is.
  virtual void started() {}
  // Before virtual time starts: holds the run until the sink can take the node's first byte (a
  // reader has the pty open, with wait); false if `stop` ended the wait first.
  virtual bool wait_for_reader(const std::function<bool()>& stop) {
    (void)stop;
    return true;
  }
  virtual void finish() {}
  // What the sink did besides delivering bytes, for the run summary; empty if nothing to say.
  virtual std::string summary() const { return {}; }
};

// How stdout and file sinks show the bytes. All off: the bytes alone (a pipe, a file). On a
// terminal the run turns on `heading` (a first line naming the port and its rate) and, for a run
// faster than the eye (--speed max or above 100x), `shown_lines`: the first N lines, then one line
// saying what is not shown, and the last N at the end. `timestamps` (--serial-timestamps) starts
// every line with the virtual time its first byte left the wire.
struct SerialPresentation {
  bool heading = false;
  bool timestamps = false;
  std::size_t shown_lines = 0; // 0: every line
};

std::unique_ptr<SerialSink> open_serial_sink(const SerialSinkChoice& choice, OutputFile* out,
                                             bool flush_lines,
                                             const SerialPresentation& presentation,
                                             std::string* error);

} // namespace tavrel::sim
