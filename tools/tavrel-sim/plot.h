// `--plot FILE.svg|FILE.png`: the node's quantities against virtual time, one panel each (the two
// converter readings, humidity, temperature, light, the rate code), with a scenario's steps marked,
// drawn by gnuplot at the run's end.
//
// Contract:
// - `start` (while the session is assembled, before the run) checks that gnuplot can be found on
//   PATH and that FILE ends in .svg or .png, resolves the host-visible variables and schedules the
//   samples; it fails with one line and touches no file.
// - Samples are timeline events every `period` of virtual time from 0, read through the debug
//   table (no virtual time spent, nothing changed), gathered into a SampleEnvelope: at most
//   kMaxSamples rows whatever the run's length, with or without a duration, and a spike between
//   rows is kept (each row pair is the least and greatest value of its stretch). The first period
//   is chosen from the run's duration (10 ms without one) and doubles as the envelope thins.
//   Memory and temporary files stay the same size however long the run (or until it is stopped).
// - `finish` writes the envelope to a temporary data file and runs gnuplot (no shell: the program
//   and its one argument, the script file, in the temporary directory, so the script names its
//   files relatively whatever TMPDIR holds) on it, then copies the picture into the session's
//   output for FILE, so FILE is written whole or the run says it could not (exit 4). The
//   temporary files are removed either way.
#pragma once

#include "board/board.h"
#include "board/debug_access.h"
#include "tools/tavrel-sim/outputs.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::sim {

// Samples of a few columns thinned as they come: at most `max_buckets` buckets, each the least
// and the greatest value of every column over a span of two sampling periods (in the order they
// were seen). When the buckets are full, neighbours merge in pairs and the period doubles, so the
// buckets always cover the whole run and a short spike survives every merge.
class SampleEnvelope {
public:
  struct Extreme {
    double value = 0;
    std::uint32_t word = 0; // the sample as the debug table holds it
    Picoseconds at = 0;
  };
  struct Bucket {
    std::int64_t index = 0; // the bucket's start is index * span
    std::vector<Extreme> low;
    std::vector<Extreme> high;
  };

  SampleEnvelope(std::size_t columns, std::size_t max_buckets, Picoseconds period);

  // A sample taken at `at` (later than the previous one): `values[i]` and its `words[i]`.
  void add(Picoseconds at, const std::vector<double>& values,
           const std::vector<std::uint32_t>& words);
  Picoseconds period() const { return period_; }
  Picoseconds span() const { return 2 * period_; }
  const std::vector<Bucket>& buckets() const { return buckets_; }

private:
  void merge_into(Bucket& into, const Bucket& from);

  std::size_t columns_;
  std::size_t max_buckets_;
  Picoseconds period_;
  std::vector<Bucket> buckets_;
};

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
  std::string script() const;

  OutputFile& output_;
  Board& board_;
  HostTable table_;
  std::vector<HostElement> elements_; // the panels' variables, in column order
  std::string format_;
  std::vector<Mark> marks_;
  std::string directory_; // temporary, holds the data, the script and gnuplot's picture
  SampleEnvelope envelope_;
  std::int64_t samples_ = 0;
};

} // namespace tavrel::sim
