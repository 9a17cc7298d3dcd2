/*
 * Answers whether a published value could have come from its part's input, by replaying the
 * input's signals instead of recording its values. PartHistory keeps the signals and sampling
 * instants it is told of, and `spread` evaluates them over a window into the lowest and highest
 * candidate and whether a given value was met. PlausibilityCheck feeds each change and periodic
 * look through `spread` with its terms' tolerances and latches the first failure. Instants must
 * arrive in time order, since the searches rely on sorted pieces and samples; `finish` comes
 * before `seen`, so that a silence lasting to the end is counted. The terms are built from a
 * reading's row and also worded here.
 */
#include "scenario/plausibility.h"

#include "board/host_text.h"
#include "scenario/scenario.h"

#include <algorithm>
#include <cmath>

namespace tavrel::sim {

namespace {

// The input is looked at every millisecond of absolute time (and between neighbours, as it
// passed through), and at the instants the part sampled.
constexpr Picoseconds kGrid = kMillisecond;

} // namespace

PartHistory::PartHistory(std::string part, node::ReadingSamples samples)
    : part_(std::move(part)), samples_(samples) {}

// The pointer goes into `inputs_`, so it holds until `took` adds another input. Null means the
// field was never taken.
const PartHistory::Input* PartHistory::find(std::string_view field) const {
  for (const Input& input : inputs_) {
    if (input.field == field) {
      return &input;
    }
  }
  return nullptr;
}

// Appends without sorting, so a call out of time order would break the binary searches over the
// pieces. Two calls for one field at the same instant leave two pieces with equal `from`: the
// later one is in force from then on, the earlier one counts as the signal just before.
void PartHistory::took(std::string_view field, Picoseconds at,
                       std::optional<devices::SignalSource> source) {
  auto found = std::find_if(inputs_.begin(), inputs_.end(),
                            [&](const Input& input) { return input.field == field; });
  if (found == inputs_.end()) {
    inputs_.push_back({std::string(field), {}});
    // The insertion may have moved the vector's storage, so the iterator is taken afresh.
    found = inputs_.end() - 1;
  }
  found->pieces.push_back({at, std::move(source)});
  memos_.clear(); // what an input gives from `at` on has changed
  prune(at);
}

void PartHistory::sampled(Picoseconds at) {
  instants_.push_back(at);
  prune(at);
}

void PartHistory::prune(Picoseconds latest) {
  // `keep_` must cover the longest window a check will ask for: `lag` for tracks and no_jump,
  // `limit` for fresh. Anything older is gone for good, and raising `keep_` later doesn't bring it
  // back.
  const Picoseconds oldest = latest - keep_;
  while (!instants_.empty() && instants_.front() < oldest) {
    instants_.pop_front();
  }
  for (Input& input : inputs_) {
    // The piece in force at `oldest` stays; those it followed go.
    std::size_t first = 0;
    // With `oldest` at 7s and pieces from 0s, 5s, 7s and 9s, `first` stops at 2: the pieces from
    // 0s and 5s go, and the one from 7s stays because it is in force at `oldest`. An input's last
    // piece is kept however old it is.
    while (first + 1 < input.pieces.size() && input.pieces[first + 1].from <= oldest) {
      ++first;
    }
    input.pieces.erase(input.pieces.begin(), input.pieces.begin() + static_cast<long>(first));
  }
}

std::optional<PartHistory::Candidate>
PartHistory::value_of(const Followed& followed, const Piece& piece, Picoseconds at) const {
  if (!piece.source) {
    return std::nullopt;
  }
  double value = piece.source->value_at(at);
  if (std::isnan(value)) {
    value = 0; // the models quantise a NaN to 0
  }
  // The NaN has to be replaced before this, because clamp hands a NaN back unchanged. The 0 is
  // then clamped too: with a range of 10 to 50 a NaN counts as 10.
  value = std::clamp(value, followed.range.low, followed.range.high);
  return Candidate{value, followed.input->to_reading(value)};
}

// Resolves the fields once per window, so that the lookups by name aren't repeated at each
// millisecond. `out` has room for two, so a reading may follow at most two inputs with a history.
// Their order is the reading's own, which `candidates_at` takes as precedence.
std::size_t PartHistory::follow(const node::Reading& reading, int input,
                                std::array<Followed, 2>& out) const {
  std::size_t count = 0;
  for (std::size_t i = 0; i < node::input_count(reading); ++i) {
    if (input >= 0 && static_cast<std::size_t>(input) != i) {
      continue;
    }
    const Input* history = find(reading.inputs[i].field);
    if (history != nullptr && !history->pieces.empty()) {
      out[count++] = {history, &reading.inputs[i],
                      *node::input_row(reading, reading.inputs[i].field)->range};
    }
  }
  return count;
}

// Appends at most one value per pass, so at most two, which is what a memo slot can hold. With
// pieces from 0s and 5s, the instant 5s gives the first signal's value at 5s and then the
// second's; 6s gives the second's alone.
void PartHistory::candidates_at(std::span<const Followed> followed, Picoseconds at,
                                std::vector<Candidate>& out) const {
  // The signal in force just before `at` (where one changed then) and the one from `at` on, in
  // that order.
  for (const bool before : {true, false}) {
    for (const Followed& one : followed) {
      const std::vector<Piece>& pieces = one.history->pieces;
      // Finds the first piece starting after `at`, so the one before it is in force. A piece that
      // starts exactly at `at` is already in force.
      auto piece = std::upper_bound(pieces.begin(), pieces.end(), at,
                                    [](Picoseconds t, const Piece& p) { return t < p.from; });
      if (piece == pieces.begin()) {
        continue; // before anything was taken
      }
      --piece;
      if (before) {
        if (piece->from != at || piece == pieces.begin()) {
          continue;
        }
        --piece;
      }
      // An absent input gives no value, and the search goes on to the next input followed.
      if (const auto value = value_of(one, *piece, at)) {
        out.push_back(*value);
        break; // the first input present is the one the model takes
      }
    }
  }
}

// Memos are keyed by the reading's address, so checks share them when they hold the same Reading
// object. The span returned points into the slot and must be used before another millisecond
// overwrites it.
std::span<const PartHistory::Candidate> PartHistory::at_grid(const node::Reading& reading,
                                                             int input,
                                                             std::span<const Followed> followed,
                                                             std::int64_t ms) const {
  auto memo = std::find_if(memos_.begin(), memos_.end(), [&](const Memo& m) {
    return m.reading == &reading && m.input == input;
  });
  if (memo == memos_.end()) {
    // A window of `keep_` touches at most `keep_` / `kGrid` + 1 grid points, so none of them share
    // a slot. With 3s kept there are 3002 slots, and millisecond 5000 lands in slot 1998.
    const std::size_t slots = static_cast<std::size_t>(keep_ / kGrid) + 2;
    memos_.push_back({&reading, input, std::vector<std::int64_t>(slots, -1),
                      std::vector<std::array<Candidate, 2>>(slots),
                      std::vector<std::uint8_t>(slots, 0)});
    memo = memos_.end() - 1;
  }
  const std::size_t slot = static_cast<std::size_t>(ms) % memo->tags.size();
  // The tag tells a remembered millisecond from an older one in the same slot. A millisecond at
  // which no input was present is remembered as well, with a count of 0.
  if (memo->tags[slot] != ms) {
    std::vector<Candidate> values;
    candidates_at(followed, ms * kGrid, values);
    memo->tags[slot] = ms;
    memo->counts[slot] = static_cast<std::uint8_t>(values.size());
    std::copy(values.begin(), values.end(), memo->values[slot].begin());
  }
  return {memo->values[slot].data(), memo->counts[slot]};
}

// Merges three sources of instants in time order: the window's ends, the millisecond grid and the
// part's samples. `value` and the tolerances affect `met` alone, so a caller interested in the
// extremes may pass any value.
PartHistory::Spread PartHistory::spread(const node::Reading& reading, int input, Picoseconds from,
                                        Picoseconds until, double value, double tolerance,
                                        double relative) const {
  Spread spread;
  const double allowed = tolerance + relative * std::fabs(value);
  std::vector<Candidate> values;
  std::array<Followed, 2> resolved;
  const std::span<const Followed> followed(resolved.data(), follow(reading, input, resolved));
  const auto take = [&](const Candidate& candidate) {
    const double reading_value = candidate.reading;
    spread.lowest = spread.any ? std::min(spread.lowest, reading_value) : reading_value;
    spread.highest = spread.any ? std::max(spread.highest, reading_value) : reading_value;
    spread.input_lowest =
        spread.any ? std::min(spread.input_lowest, candidate.input) : candidate.input;
    spread.input_highest =
        spread.any ? std::max(spread.input_highest, candidate.input) : candidate.input;
    // Set after the extremes, which read it to tell the first candidate from later ones; otherwise
    // the initial zeros would count as values.
    spread.any = true;
    spread.met = spread.met || std::fabs(reading_value - value) <= allowed;
  };
  // Every millisecond of the window, its ends and the instants the part sampled at, in time
  // order; a value between two neighbours counts (the input passed through it), but not across a
  // change of signal.
  std::optional<double> previous;
  const auto judge = [&](std::span<const Candidate> candidates) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Candidate& candidate = candidates[i];
      take(candidate);
      // Lets a value be met between two neighbours when neither is close enough itself. With 20
      // then 23 and 0.2 allowed, 21 is met because it lies within 19.8 to 23.2. The second
      // candidate of an instant is left out, as it belongs to the new signal.
      if (i == 0 && previous && std::min(*previous, candidate.reading) - allowed <= value &&
          value <= std::max(*previous, candidate.reading) + allowed) {
        spread.met = true;
      }
      previous = candidate.reading;
    }
  };
  const auto step = [&](Picoseconds at) {
    values.clear();
    candidates_at(followed, at, values);
    judge(values);
  };
  auto instant = std::lower_bound(instants_.begin(), instants_.end(), from);
  const auto sampled_before = [&](Picoseconds at) {
    // `instant` is shared by the calls, so it moves through the samples once per window. The
    // comparison is strict: a sample at `until` is left to the final step.
    for (; instant != instants_.end() && *instant < at; ++instant) {
      if (*instant > from) {
        step(*instant);
      }
    }
  };
  step(from);
  // Starts at the first whole millisecond after `from`, which has been judged already: both 2ms
  // and 2.3ms lead to 3ms. `from` must not be negative, as the division rounds towards zero.
  for (Picoseconds at = (from / kGrid + 1) * kGrid; at < until; at += kGrid) {
    sampled_before(at);
    judge(at_grid(reading, input, followed, at / kGrid));
  }
  sampled_before(until);
  step(until);
  return spread;
}

// A given `input` is named even while it is absent. With -1 the first input present at `at` is
// named, and the last one if none is, so a message has a name in either case. The reading needs at
// least one input.
std::string PartHistory::input_name(const node::Reading& reading, int input, Picoseconds at) const {
  const std::size_t count = node::input_count(reading);
  for (std::size_t i = 0; i < count; ++i) {
    if (input >= 0 && static_cast<std::size_t>(input) != i) {
      continue;
    }
    const Input* history = find(reading.inputs[i].field);
    if (history == nullptr) {
      continue;
    }
    auto piece = std::upper_bound(history->pieces.begin(), history->pieces.end(), at,
                                  [](Picoseconds t, const Piece& p) { return t < p.from; });
    if (input >= 0 || (piece != history->pieces.begin() && std::prev(piece)->source)) {
      return part_ + '.' + std::string(reading.inputs[i].field);
    }
  }
  return part_ + '.' + std::string(reading.inputs[count - 1].field);
}

// The terms keep a pointer to `reading`, which must outlive them. `input` stays -1 and `periodic`
// false; a caller wanting otherwise sets them afterwards.
PlausibilityTerms plausible_terms(PlausibilityTerms::Kind kind, const node::Reading& reading) {
  using Kind = PlausibilityTerms::Kind;
  PlausibilityTerms terms;
  terms.kind = kind;
  terms.reading = &reading;
  terms.type = kHostVariables[*find_host_variable(reading.global)].type;
  const std::size_t count = node::input_count(reading);
  for (std::size_t i = 0; i < count; ++i) {
    // Either input may drive the global while `input` is -1, so the widest tolerance among them
    // applies.
    terms.tolerance = std::max(terms.tolerance, reading.inputs[i].tolerance);
    terms.relative = std::max(terms.relative, reading.inputs[i].relative);
  }
  const node::ReadingInput& physical = reading.inputs[count - 1];
  const devices::InputRange range = *node::input_row(reading, physical.field)->range;
  // The range's ends are converted separately and not sorted, so the conversion must rise with its
  // input for `low` to be the smaller.
  terms.low = physical.to_reading(range.low);
  terms.high = physical.to_reading(range.high);
  terms.lag = node::kLagCycles * reading.cycle;
  terms.after = reading.first_by;
  terms.limit = (kind == Kind::heard ? node::kSilentCycles : node::kStaleCycles) * reading.cycle;
  return terms;
}

// Keeps a reference to the history, which must outlive the check. Starting `last_heard_` at
// `after` keeps the time before it out of the first silence.
PlausibilityCheck::PlausibilityCheck(PlausibilityTerms terms, const PartHistory& history)
    : terms_(terms), history_(history), last_heard_(terms.after) {}

std::string PlausibilityCheck::global() const {
  return std::string(terms_.reading->global);
}

double PlausibilityCheck::allowed(double value) const {
  return terms_.tolerance + terms_.relative * std::fabs(value);
}

PartHistory::Spread PlausibilityCheck::spread(Picoseconds from, Picoseconds until,
                                              double value) const {
  // Cuts off the part of a window before time 0: at 1s with a lag of 3s, the window is 0s to 1s.
  // This also keeps negative milliseconds away from the grid, where -1 marks an empty slot.
  return history_.spread(*terms_.reading, terms_.input, std::max<Picoseconds>(from, 0), until,
                         value, terms_.tolerance, terms_.relative);
}

void PlausibilityCheck::fail(Picoseconds at, std::string message) {
  if (!failed_at_) {
    failed_at_ = at;
    failure_ = std::move(message);
  }
}

void PlausibilityCheck::observe(Picoseconds now, std::uint32_t word, double value) {
  using Kind = PlausibilityTerms::Kind;
  if (terms_.kind == Kind::heard) {
    silence_until(now);
    return;
  }
  if (failed_at_) {
    return; // the first failure is the one said
  }
  if (!started_ && now < terms_.after) {
    // `last_word_` begins as 0, so a global still holding 0 counts as never changed, and its first
    // real value isn't taken for a jump.
    ever_changed_ = ever_changed_ || word != last_word_;
    last_word_ = word;
    last_ = value;
    return;
  }
  if (!started_) {
    // Judged from `after` on; what it holds then was published at the latest then.
    ever_changed_ = ever_changed_ || word != last_word_;
    started_ = true;
    last_word_ = word;
    last_ = value;
    // A value's age counts from `after`, not from its unknown publication. With `after` at 2s and
    // a limit of 10s, an unchanged value can't be called old until past 12s.
    last_change_ = terms_.after;
    next_check_ = now;
    envelope_ = spread(now - terms_.lag, now, value);
    envelope_until_ = now;
  } else if (word != last_word_) {
    published(now, word, value);
  }
  if (now >= next_check_) {
    periodic(now);
  }
}

void PlausibilityCheck::published(Picoseconds now, std::uint32_t word, double value) {
  using Kind = PlausibilityTerms::Kind;
  // Made only for a message: a converter's value may change hundreds of times a second.
  const auto shown_at = [&] {
    return format_host_value(terms_.type, word) + " at " + format_seconds_fixed(now);
  };
  ++judged_;
  if (terms_.kind == Kind::tracks) {
    const PartHistory::Spread input = spread(now - terms_.lag, now, value);
    if (!input.met) {
      fail(now, global() + " published " + shown_at() + "; " + input_said(input, now, terms_.lag));
    }
  } else if (terms_.kind == Kind::in_range) {
    // Written as a negation so that a NaN, for which both comparisons are false, fails. The jump
    // test below does the same.
    if (!(value >= terms_.low - allowed(value) && value <= terms_.high + allowed(value))) {
      fail(now, global() + " published " + shown_at() + "; " + history_.part() + " gives " +
                    format_number(terms_.low) + " to " + format_number(terms_.high));
    }
  } else if (terms_.kind == Kind::no_jump) {
    // Must come before the comparison: the envelope may end at the last periodic look, and the
    // input's movement since then has to count.
    extend_envelope(now);
    const double moved = envelope_.any ? envelope_.highest - envelope_.lowest : 0;
    const double jump = std::fabs(value - last_);
    // Both values may be off by their tolerance, so both are added. From 20 to 22 with the input
    // moving 1.5 and 0.2 allowed on each, the jump of 2 exceeds 1.9 and fails.
    if (ever_changed_ && !(jump <= moved + allowed(value) + allowed(last_))) {
      fail(now, global() + " went from " + format_host_value(terms_.type, last_word_) + " to " +
                    shown_at() + "; " + history_.input_name(*terms_.reading, terms_.input, now) +
                    " moved it by at most " + format_number(moved) + " since " +
                    format_seconds_fixed(std::max<Picoseconds>(last_change_ - terms_.lag, 0)));
    }
    // The next jump is measured against what the input did from `lag` before this publication.
    envelope_ = spread(now - terms_.lag, now, value);
    envelope_until_ = now;
  }
  ever_changed_ = true;
  last_word_ = word;
  last_ = value;
  last_change_ = now;
}

void PlausibilityCheck::periodic(Picoseconds now) {
  using Kind = PlausibilityTerms::Kind;
  const auto shown = [&] { return format_host_value(terms_.type, last_word_); };
  if (terms_.kind == Kind::tracks && terms_.periodic) {
    // The next look falls at the first `observe` at or after this instant. The minimum of 1 keeps
    // it ahead of `now` even when the lag is 0.
    next_check_ = now + std::max<Picoseconds>(terms_.lag / 2, 1);
    ++judged_;
    const PartHistory::Spread input = spread(now - terms_.lag, now, last_);
    if (!input.met) {
      fail(now, global() + " was " + shown() + " at " + format_seconds_fixed(now) +
                    ", unchanged since " + format_seconds_fixed(last_change_) + "; " +
                    input_said(input, now, terms_.lag));
    }
  } else if (terms_.kind == Kind::fresh) {
    next_check_ = now + std::max<Picoseconds>(terms_.limit / 4, 1);
    ++judged_;
    // Age alone is no failure. At 16s, a value of 21.9 unchanged since 5s with a limit of 10s
    // holds if the input came near 21.9 between 6s and 16s, and fails if it stayed between 25 and
    // 27.
    if (now - last_change_ > terms_.limit) {
      const PartHistory::Spread input = spread(now - terms_.limit, now, last_);
      if (!input.met) {
        fail(now, global() + " was " + shown() + " from " + format_seconds_fixed(last_change_) +
                      " to " + format_seconds_fixed(now) + "; " +
                      input_said(input, now, terms_.limit));
      }
    }
  } else if (terms_.kind == Kind::no_jump) {
    // Kept up as the run goes: the history keeps only a few cycles.
    next_check_ = now + std::max<Picoseconds>(terms_.reading->cycle / 2, 1);
    extend_envelope(now);
  } else {
    // in_range, and tracks without `periodic`, are judged on changes alone, so no further look is
    // scheduled.
    next_check_ = INT64_MAX;
  }
}

void PlausibilityCheck::extend_envelope(Picoseconds now) {
  // Begins at the instant already covered, so no stretch is left out. `last_` merely fills the
  // parameter, since `met` isn't used here.
  const PartHistory::Spread more = spread(envelope_until_, now, last_);
  if (more.any) {
    envelope_.lowest = envelope_.any ? std::min(envelope_.lowest, more.lowest) : more.lowest;
    envelope_.highest = envelope_.any ? std::max(envelope_.highest, more.highest) : more.highest;
    envelope_.any = true;
  }
  envelope_until_ = now;
}

void PlausibilityCheck::silence_until(Picoseconds now) {
  longest_gap_ = std::max(longest_gap_, now - last_heard_);
  if (!failed_at_ && now - last_heard_ > terms_.limit) {
    silence_start_ = last_heard_;
    // The failure is dated when the limit ran out, not when it was noticed: last heard at 4s with
    // a limit of 3s, it is 7s even if `now` is 9s. The message stays empty because the silence's
    // end isn't known yet; `seen` words it.
    fail(last_heard_ + terms_.limit, {});
  }
}

void PlausibilityCheck::heard(Picoseconds at) {
  ++judged_;
  if (at < last_heard_) {
    return; // before `after`
  }
  // Comes before the end is recorded, so a silence first noticed by this very call also gets its
  // end here.
  silence_until(at);
  if (failed_at_ && !silence_end_) {
    silence_end_ = at;
  }
  // A silence counts from `after` on, however early the part was heard before.
  last_heard_ = std::max(at, terms_.after);
}

void PlausibilityCheck::finish(Picoseconds now) {
  if (terms_.kind == PlausibilityTerms::Kind::heard) {
    // Without this, a silence still running at the end could go unnoticed, as it is otherwise
    // measured when something is observed or heard.
    silence_until(now);
  }
}

std::string PlausibilityCheck::input_said(const PartHistory::Spread& spread, Picoseconds at,
                                          Picoseconds window) const {
  const std::string before = " the " + format_exact(window) + " before";
  if (!spread.any) {
    return history_.part() + " sampled nothing in" + before;
  }
  const auto range = [](double low, double high) {
    return low == high ? "was " + format_number(low) + " throughout"
                       : "went from " + format_number(low) + " to " + format_number(high) + " in";
  };
  std::string said = history_.input_name(*terms_.reading, terms_.input, at) + ' ' +
                     range(spread.input_lowest, spread.input_highest) + before;
  if (spread.input_lowest != spread.lowest || spread.input_highest != spread.highest) {
    // Another unit than the global's: say it in the global's as well.
    const std::string as = spread.lowest == spread.highest ? format_number(spread.lowest)
                                                           : format_number(spread.lowest) + " to " +
                                                                 format_number(spread.highest);
    said += " (" + as + " as " + global() + ")";
  }
  return said;
}

std::string PlausibilityCheck::seen(Picoseconds now) const {
  using Kind = PlausibilityTerms::Kind;
  if (terms_.kind == Kind::heard) {
    const std::string part = std::string(terms_.reading->part);
    if (failed_at_) {
      const std::string what = terms_.reading->heard == node::ReadingHeard::reported
                                   ? " went into no report from "
                                   : " gave no reading from ";
      // A silence that never ended is shown as lasting up to `now`.
      return part + what + format_seconds_fixed(silence_start_) + " to " +
             format_seconds_fixed(silence_end_.value_or(now));
    }
    return "heard " + count_of(judged_, "time", "times") + ", at most " +
           format_seconds_fixed(longest_gap_) + " apart";
  }
  if (failed_at_) {
    return failure_;
  }
  return count_of(judged_, "value", "values") + " judged";
}

std::string plausibility_summary(const PlausibilityTerms& terms) {
  using Kind = PlausibilityTerms::Kind;
  switch (terms.kind) {
  case Kind::tracks:
    return "tracks within " + format_number(terms.tolerance) +
           (terms.relative > 0 ? " and " + format_number(terms.relative) + " of the value" : "");
  case Kind::in_range:
    return "within " + format_number(terms.low) + ".." + format_number(terms.high);
  case Kind::no_jump:
    return "no jump beyond its input's";
  case Kind::fresh:
    return "at most " + format_exact(terms.limit) + " old while its input moves";
  case Kind::heard:
    return "heard at least every " + format_exact(terms.limit);
  }
  return {};
}

std::string describe_plausibility(const PlausibilityTerms& terms) {
  using Kind = PlausibilityTerms::Kind;
  const node::Reading& reading = *terms.reading;
  const std::string global(reading.global);
  // With -1 the last input is named, the same one whose range `plausible_terms` uses.
  const std::size_t input =
      terms.input >= 0 ? static_cast<std::size_t>(terms.input) : node::input_count(reading) - 1;
  const std::string input_name =
      std::string(reading.part) + '.' + std::string(reading.inputs[input].field);
  const std::string from = ", from " + format_exact(terms.after);
  switch (terms.kind) {
  case Kind::tracks:
    // The 6 is the length of "tracks", so the input's name goes right after that word: "tracks
    // within 0.2" becomes "tracks hdc1010.temperature_c within 0.2". The summary must keep
    // starting with it.
    return global + ' ' + plausibility_summary(terms).insert(6, " " + input_name) + ", at most " +
           format_exact(terms.lag) + " late" + from;
  case Kind::in_range:
    return global + " within what " + std::string(reading.part) + " gives, " +
           format_number(terms.low) + ".." + format_number(terms.high) + from;
  case Kind::no_jump:
    return global + " jumps no further than " + input_name + " moved" + from;
  case Kind::fresh:
    return global + " at most " + format_exact(terms.limit) + " old while " + input_name +
           " moves" + from;
  case Kind::heard:
    return std::string(reading.part) +
           (reading.heard == node::ReadingHeard::reported ? " in a report" : " read") +
           " at least every " + format_exact(terms.limit) + from;
  }
  return {};
}

} // namespace tavrel::sim
