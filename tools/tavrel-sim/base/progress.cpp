#include "tools/tavrel-sim/base/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace tavrel::sim {

namespace {

// Erases the line the cursor is on and returns to its start.
constexpr const char* kEraseLine = "\r\033[K";

// Whether a progress line is on the terminal now: what clear_progress_line erases. One terminal,
// one simulator thread.
bool line_drawn = false;

// A wall or virtual time as a person reads it at a glance: tenths of a second, then minutes and
// seconds, then hours and minutes.
std::string glance(double seconds) {
  char text[48];
  if (seconds < 59.95) {
    std::snprintf(text, sizeof text, "%.1fs", seconds);
  } else if (seconds < 3600) {
    const auto whole = static_cast<long long>(seconds);
    std::snprintf(text, sizeof text, "%lldmin %02llds", whole / 60, whole % 60);
  } else {
    const auto minutes = static_cast<long long>(seconds / 60);
    std::snprintf(text, sizeof text, "%lldh %02lldmin", minutes / 60, minutes % 60);
  }
  return text;
}

std::size_t terminal_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

} // namespace

bool progress_wanted(double speed, bool stdout_shows_every_serial_line) {
  const bool fast = speed == 0 || speed > 1;
  return fast && ::isatty(STDERR_FILENO) != 0 && !stdout_shows_every_serial_line;
}

std::string format_progress(Picoseconds now, const std::optional<Picoseconds>& duration,
                            double wall_seconds) {
  const double virtual_seconds = to_seconds(now);
  std::string text = "tavrel-sim: " + glance(virtual_seconds);
  if (duration && *duration > 0) {
    const auto percent =
        static_cast<int>(std::floor(100.0 * virtual_seconds / to_seconds(*duration)));
    text += " of " + format_exact(*duration) + " virtual (" + std::to_string(percent) + "%)";
  } else {
    text += " virtual";
  }
  // The first draw comes before any wall time worth dividing by.
  if (wall_seconds >= 0.01 && virtual_seconds > 0) {
    const double speed = virtual_seconds / wall_seconds;
    char factor[32];
    std::snprintf(factor, sizeof factor, speed < 10 ? "%.1fx" : "%.0fx", speed);
    text += std::string(", ") + factor + " real time";
    if (duration && *duration > now) {
      text += ", about " + glance(to_seconds(*duration - now) / speed) + " left";
    }
  }
  if (!duration) {
    text += "; Ctrl-C ends the run";
  }
  return text;
}

ProgressLine::~ProgressLine() {
  clear_progress_line();
}

void ProgressLine::update(Picoseconds now, double wall_seconds) {
  if (drawn_at_ && wall_seconds - *drawn_at_ < std::chrono::duration<double>(kRedraw).count()) {
    return;
  }
  drawn_at_ = wall_seconds;
  std::string text = format_progress(now, duration_, wall_seconds);
  // A line as wide as the terminal would move the cursor to the next one, out of reach of "\r".
  const std::size_t room = terminal_columns() - 1;
  if (text.size() > room) {
    text.resize(room);
  }
  std::fputs(kEraseLine, stderr);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  line_drawn = true;
}

bool progress_line_drawn() {
  return line_drawn;
}

void clear_progress_line() {
  if (!line_drawn) {
    return;
  }
  std::fputs(kEraseLine, stderr);
  std::fflush(stderr);
  line_drawn = false;
}

} // namespace tavrel::sim
