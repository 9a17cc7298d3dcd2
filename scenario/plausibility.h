// Plausibility of the node's published readings: whether a global tracks the simulated quantity
// it stands for (node/readings.h), stays within what its part can give, moves no more than its
// input did, does not grow old while its input moves, and whether its part keeps being heard.
// The judge of a scenario's `tracks` and `plausible` expectations, fed by scenario_run.cpp; it
// knows nothing of a node, so a test feeds it directly.
//
// Contract:
// - A PartHistory is one part's inputs over the run: for each input a reading follows, the
//   signals in force, each from the instant the part took it (`took`: at the run's start, and at
//   each setting change of the input, from the node's setting_changes), and the instants at
//   which the part sampled (`sampled`). Signals are pure functions of absolute virtual time, so an
//   input's value at any past instant is the signal then in force at that instant. It keeps what
//   lies within `keep` of the latest instant it was told of (and the signal in force before).
// - The candidates of a window [from, until] are the values the input had then, in the global's
//   units (the reading's conversion of the input clamped to its range): at every millisecond of
//   absolute time in the window, at its ends and at the instants the part sampled (conversion
//   ends, write ends: there exactly what it took, whatever the signal does between milliseconds);
//   a value between two neighbouring ones counts too (the input passed through it; where a signal
//   jumps within a millisecond, as a ramp's sawtooth or noise does, the values it jumps over count
//   there as well), but not across a change of signal, where both signals count.
// - A value `meets` a window when a candidate lies within the tolerance (absolute + relative ×
//   |value|) of it. No candidate (the part sampled nothing) meets nothing.
// - A PlausibilityCheck judges one expectation: `observe(now, value)` at every point where a
//   change of the global can first be seen (the kernel's observe_changes), `heard(at)` when the
//   part's reading reached the firmware (or its report), `finish(now)` at the run's end. It keeps
//   the first failure with its instant and a message in the node's terms ("tempC_g published
//   32.1875 at 5.664000s; hdc1010.temperature_c was 21.875 throughout the 3s before"), and counts
//   what it judged for the message of a check that held.
// - Deterministic: a pure function of what it was fed.
#pragma once

#include "board/debug_access.h"
#include "board/time.h"
#include "devices/signal.h"
#include "node/readings.h"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrel::sim {

class PartHistory {
public:
  // `part` names the part in messages; `samples` says which instants it samples at.
  PartHistory(std::string part, node::ReadingSamples samples);

  // The input `field` is, from `at` on, `source` (nullopt: absent). Call in time order.
  void took(std::string_view field, Picoseconds at, std::optional<devices::SignalSource> source);
  // The part sampled its inputs at `at` (time order).
  void sampled(Picoseconds at);
  // How far back from the latest instant the history must reach.
  void keep(Picoseconds span) { keep_ = std::max(keep_, span); }

  const std::string& part() const { return part_; }
  node::ReadingSamples samples() const { return samples_; }
  // Whether `took` was told of `field`.
  bool follows(std::string_view field) const { return find(field) != nullptr; }

  // What a reading's input gave over a window: the lowest and highest candidate, and whether
  // `value` met one.
  struct Spread {
    bool any = false;
    double lowest = 0; // in the global's units
    double highest = 0;
    double input_lowest = 0; // in the input's
    double input_highest = 0;
    bool met = false;
  };
  // `input`: the index of the reading's input followed, or -1 for the first one present at each
  // instant (as the model takes them).
  Spread spread(const node::Reading& reading, int input, Picoseconds from, Picoseconds until,
                double value, double tolerance, double relative) const;
  // The input's name at `at` as the messages give it ("hdc1010.temperature_c").
  std::string input_name(const node::Reading& reading, int input, Picoseconds at) const;

private:
  struct Candidate {
    double input;   // the input's value, clamped to its range
    double reading; // what the firmware makes of it
  };
  struct Piece {
    Picoseconds from = 0;
    std::optional<devices::SignalSource> source;
  };
  struct Input {
    std::string field;
    std::vector<Piece> pieces; // in time order
  };
  const Input* find(std::string_view field) const;
  // An input a reading follows, looked up once a window: its history, its row and its range.
  struct Followed {
    const Input* history = nullptr;
    const node::ReadingInput* input = nullptr;
    devices::InputRange range;
  };
  // The inputs followed (`input` as spread takes it) that have a history, in the model's order.
  std::size_t follow(const node::Reading& reading, int input, std::array<Followed, 2>& out) const;
  // The reading's value at `at` from `piece` of the input's history, or nullopt when the input
  // is absent then.
  std::optional<Candidate> value_of(const Followed& followed, const Piece& piece,
                                    Picoseconds at) const;
  // The candidate values at `at`: one, or two where a signal changes there.
  void candidates_at(std::span<const Followed> followed, Picoseconds at,
                     std::vector<Candidate>& out) const;
  void prune(Picoseconds latest);
  // The candidates at the grid's millisecond `ms` for `reading` and `input`, remembered: windows
  // of successive checks overlap, and several checks look at the same reading.
  std::span<const Candidate> at_grid(const node::Reading& reading, int input,
                                     std::span<const Followed> followed, std::int64_t ms) const;

  // A reading's candidates at the last milliseconds looked at, a ring indexed by the
  // millisecond; forgotten whenever an input changes.
  struct Memo {
    const node::Reading* reading = nullptr;
    int input = -1;
    std::vector<std::int64_t> tags; // the millisecond a slot holds, -1: none
    std::vector<std::array<Candidate, 2>> values;
    std::vector<std::uint8_t> counts;
  };

  std::string part_;
  node::ReadingSamples samples_;
  std::vector<Input> inputs_;
  std::deque<Picoseconds> instants_;
  Picoseconds keep_ = 0;
  mutable std::vector<Memo> memos_;
};

// One expectation about one reading (or, for `heard`, its part).
struct PlausibilityTerms {
  enum class Kind { tracks, in_range, no_jump, fresh, heard };
  Kind kind = Kind::tracks;
  const node::Reading* reading = nullptr;
  HostType type = HostType::float32; // the global's
  int input = -1;                    // the input followed, or -1 as the model takes them
  double tolerance = 0;
  double relative = 0;
  Picoseconds lag = 0;   // tracks, no_jump: how late a published value may follow its input
  Picoseconds after = 0; // judged from then on
  bool periodic = false; // tracks: also judged every lag / 2 while unchanged (a file's `tracks`)
  Picoseconds limit = 0; // fresh: the age a value may reach; heard: the longest silence
  double low = 0;        // in_range: what the part can give, in the global's units
  double high = 0;
};

// The terms of one of a reading's checks as `plausible` makes it: from its row (node/readings.h)
// and its part's table of inputs (the range of its last input).
PlausibilityTerms plausible_terms(PlausibilityTerms::Kind kind, const node::Reading& reading);

class PlausibilityCheck {
public:
  PlausibilityCheck(PlausibilityTerms terms, const PartHistory& history);

  // The global holds `word` now (its value `value`).
  void observe(Picoseconds now, std::uint32_t word, double value);
  void heard(Picoseconds at);
  void finish(Picoseconds now);

  const PlausibilityTerms& terms() const { return terms_; }
  std::optional<Picoseconds> failed_at() const { return failed_at_; }
  // The first failure's message, or what was judged when it held.
  std::string seen(Picoseconds now) const;

private:
  void published(Picoseconds now, std::uint32_t word, double value);
  void periodic(Picoseconds now);
  void fail(Picoseconds at, std::string message);
  // heard: the silence since the part was last heard, up to `now`.
  void silence_until(Picoseconds now);
  // no_jump: takes in what the input did up to `now`.
  void extend_envelope(Picoseconds now);
  double allowed(double value) const;
  PartHistory::Spread spread(Picoseconds from, Picoseconds until, double value) const;
  // "hdc1010.temperature_c was 21.875 throughout the 3s before `at`".
  std::string input_said(const PartHistory::Spread& spread, Picoseconds at,
                         Picoseconds window) const;
  std::string global() const;

  PlausibilityTerms terms_;
  const PartHistory& history_;
  bool started_ = false;
  bool ever_changed_ = false; // the start value (never published) is not a publication
  std::uint32_t last_word_ = 0;
  double last_ = 0;
  Picoseconds last_change_ = 0;
  Picoseconds next_check_ = 0;
  Picoseconds last_heard_ = 0;
  // no_jump: what the input gave from `lag` before the last publication up to envelope_until_.
  PartHistory::Spread envelope_;
  Picoseconds envelope_until_ = 0;
  std::optional<Picoseconds> silence_end_; // heard: the failed silence's end, once known
  Picoseconds silence_start_ = 0;
  std::uint64_t judged_ = 0;
  Picoseconds longest_gap_ = 0;
  std::optional<Picoseconds> failed_at_;
  std::string failure_;
};

// What a failed check's message ends with, in brackets: "tracks within 0.2".
std::string plausibility_summary(const PlausibilityTerms& terms);
// The expectation as a whole, for JUnit and the verbose list: "tempC_g tracks
// hdc1010.temperature_c within 0.2, at most 2s late, from 2s".
std::string describe_plausibility(const PlausibilityTerms& terms);

} // namespace tavrel::sim
