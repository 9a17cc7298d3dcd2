// The progress line of a run faster than real time, on stderr when stderr is a terminal:
//
//   tavrel-sim: 12.3s of 60s virtual (20%), 850x real time, about 0.1s left
//   tavrel-sim: 12.3s virtual, 850x real time; Ctrl-C ends the run
//
// Contract:
// - `progress_wanted` decides once, before the run: stderr is a terminal, the run is faster than
//   real time (--speed max or a factor above 1), and stdout is not that same terminal carrying
//   every serial line (the port's text then shows the run going, and the two would fight over the
//   line). A pipe or a file on stderr never gets it.
// - `ProgressLine::update`, called at the host's polls, draws the line at its first call and then
// at
//   most once every kRedraw of wall time, always as "\r\033[K" and the text, never a line end, cut
//   to the terminal's width so that it never wraps. It reads the virtual time and the wall clock
//   only: the node runs the same with it or without it (same bytes at the same virtual times).
// - `clear_progress_line` erases the line if one is drawn ("\r\033[K") and leaves the cursor at the
//   start of the empty line; anything that writes to the terminal while a run may show the line
//   calls it first (the summary, a warning, the serial port's text on the same terminal). It costs
//   nothing when no line is drawn. Single-threaded: the simulator's thread only.
// - `format_progress` is the text alone, without the escape codes.
#pragma once

#include "board/time.h"

#include <chrono>
#include <optional>
#include <string>

namespace tavrel::sim {

bool progress_wanted(double speed, bool stdout_shows_every_serial_line);

std::string format_progress(Picoseconds now, const std::optional<Picoseconds>& duration,
                            double wall_seconds);

class ProgressLine {
public:
  static constexpr std::chrono::milliseconds kRedraw{250};

  explicit ProgressLine(std::optional<Picoseconds> duration) : duration_(duration) {}
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // `wall_seconds`: wall time since the run started.
  void update(Picoseconds now, double wall_seconds);

private:
  std::optional<Picoseconds> duration_;
  std::optional<double> drawn_at_; // wall seconds of the last draw
};

void clear_progress_line();
// Whether a progress line is on the terminal now (what clear_progress_line would erase).
bool progress_line_drawn();

} // namespace tavrel::sim
