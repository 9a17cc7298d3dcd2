// `--plot FILE.svg|FILE.png`: the node's quantities against virtual time, one panel each (the two
// converter readings, humidity, temperature, light, the rate code), with a scenario's steps marked,
// drawn by gnuplot at the run's end.
//
// Contract:
// - `start` (while the session is assembled, before the run) checks that gnuplot can be found on
//   PATH and that FILE ends in .svg or .png, resolves the host-visible variables and schedules the
//   samples; it fails with one line and touches no file.
// - Samples are timeline events every `period` of virtual time from 0, read through the debug
//   table (no virtual time spent, nothing changed). They go to a temporary data file as the run
//   goes, so memory does not grow with the run; the period is chosen from the run's duration so a
//   plot has at most about kMaxSamples points (10 ms when the run has no duration).
// - `finish` runs gnuplot (no shell: the program and its one argument, the script file) on the
//   samples, then copies the picture into the session's output for FILE, so FILE is written whole
//   or the run says it could not (exit 4). The temporary files are removed either way.
#pragma once

#include "board/board.h"
#include "board/debug_access.h"
#include "tools/tavrel-sim/outputs.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::sim {

class Plot {
public:
  static constexpr std::int64_t kMaxSamples = 5000;

  struct Mark {
    Picoseconds at;
    std::string label;
  };

  // `output` is the session's output for FILE (declared, not yet open).
  static std::unique_ptr<Plot> start(const std::string& path, OutputFile& output, Board& board,
                                     std::optional<Picoseconds> duration, std::vector<Mark> marks,
                                     std::string* error);
  ~Plot();
  Plot(const Plot&) = delete;
  Plot& operator=(const Plot&) = delete;

  // Draws the picture into the output; false and *error when it could not.
  bool finish(std::string* error);

  // "svg" or "png" for a path ending in .svg or .png (any case), else nullopt.
  static std::optional<std::string> format_of(const std::string& path);
  // `text` as a gnuplot single-quoted string: ' doubled; nullopt for text with a line break,
  // which such a string cannot hold.
  static std::optional<std::string> gnuplot_string(const std::string& text);

private:
  Plot(OutputFile& output, Board& board, HostTable table, std::string format, Picoseconds period,
       std::vector<Mark> marks);
  void sample();
  std::string script(const std::string& data, const std::string& picture) const;

  OutputFile& output_;
  Board& board_;
  HostTable table_;
  std::vector<HostElement> elements_; // the panels' variables, in column order
  std::string format_;
  Picoseconds period_;
  std::vector<Mark> marks_;
  std::string directory_; // temporary, holds the data, the script and gnuplot's picture
  std::FILE* data_ = nullptr;
  bool data_failed_ = false;
  std::int64_t samples_ = 0;
};

} // namespace tavrel::sim
