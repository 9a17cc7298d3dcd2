// Signal sources: a device input (a temperature, a light level, a converter's input code) as a
// function of virtual time, and the one text syntax every device input setting uses.
//
// Contract:
// - A SignalSource is a pure function of virtual time. `value_at(t)` depends only on t and on what
//   the source was built from (text, seed, salt); never on how often or in which order it is
//   sampled, never on the host clock. Copies share the same immutable state.
// - Text syntax (spaces around names and values are ignored):
//     NUMBER                                     a constant
//     sine:center=C,amp=A,period=P[,phase=D]     C + A·sin(2π(t + D)/P); center defaults to 0
//     ramp:from=A,to=B,period=P[,phase=D]        sawtooth: A rises linearly to B over P, then
//                                                jumps back to A
//     triangle:from=A,to=B,period=P[,phase=D]    A to B over the first half of P, back over the
//     second noise:[center=C,]amp=A[,step=S][,dist=uniform|gaussian]
//                                                sample-and-hold noise with a fresh draw every S
//                                                (default 1ms): uniform over [C − A, C + A], or
//                                                gaussian with mean C and standard deviation A
//     csv:PATH                                   step-hold playback of "seconds,value" rows
//   Durations (period, phase, step) carry a unit: ps, ns, us, ms, s, min or h.
// - Noise draw k (the one holding over [k·S, (k+1)·S)) is a hash of (seed, salt, k). The same
//   text, seed and salt give the same values on every run; another seed or salt gives others.
// - CSV files: a regular file of at most kCsvMaxBytes (devices, FIFOs and directories are refused
//   without waiting for them), one "time,value" row a line, time in seconds (at least 0, strictly
//   increasing),
//   '#' starts a comment, blank lines are skipped, and the first row may be a header whose fields
//   are both non-numeric. The value holds from a row's time until the next row's; before the first
//   row the first value holds, after the last row the last value holds. Errors name the file and
//   line and quote at most 40 bytes of the bad field or line, bytes other than printable ASCII
//   as \xNN. PATH is
//   opened as given (relative paths from the working directory) when the text is parsed, never
//   afterwards.
// - Parsing never throws on bad input: it returns nullopt and an error text naming the problem.
#pragma once

#include "board/time.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::devices {

inline constexpr std::size_t kCsvMaxBytes = 16u << 20;

// One line for settings meanings: the grammar above, abbreviated.
inline constexpr std::string_view kSignalSyntax =
    "NUMBER | sine:center=,amp=,period=[,phase=] | ramp:from=,to=,period=[,phase=] (sawtooth) | "
    "triangle:from=,to=,period=[,phase=] | noise:[center=,]amp=[,step=1ms][,dist=uniform|gaussian]"
    " | csv:PATH (rows seconds,value; step-hold; a regular file of at most 16 MiB); times at most "
    "1000h";

class SignalSource {
public:
  using Function = std::function<double(Picoseconds)>;

  // The constant 0.
  SignalSource();
  // `function` must be a pure function of its argument (the contract above).
  explicit SignalSource(Function function);
  static SignalSource constant(double value);

  double value_at(Picoseconds t) const { return function_(t); }

private:
  Function function_;
};

// What makes one noise source differ from another: the run's seed and a per-input salt.
struct NoiseSeed {
  std::uint64_t seed = 0;
  std::uint64_t salt = 0;
};

// A salt derived from a setting key (64-bit FNV-1a), so that two inputs given the same noise text
// still draw different values.
std::uint64_t noise_salt(std::string_view key);

// Draw `index` of the stream that `noise` names: 64 well-mixed bits, a pure function of
// (seed, salt, index). The noise signals draw from it; other seeded choices (fault overlays) too.
std::uint64_t noise_bits(NoiseSeed noise, std::int64_t index);

// A signal as its text describes it, before its noise is seeded: what a setting parses into once
// (a CSV file read then), and what every run seeds with its own seed. The same signal seeded with
// the same NoiseSeed gives the same source; copies share the same immutable state.
class UnseededSignal {
public:
  using Seeded = std::function<SignalSource(NoiseSeed)>;

  // A signal that draws no noise: every seed gives `source`.
  explicit UnseededSignal(SignalSource source);
  explicit UnseededSignal(Seeded seeded);

  SignalSource seeded(NoiseSeed noise) const { return seeded_(noise); }

private:
  Seeded seeded_;
};

std::optional<UnseededSignal> parse_unseeded_signal(std::string_view text, std::string* error);
std::optional<SignalSource> parse_signal(std::string_view text, NoiseSeed noise,
                                         std::string* error);
// The validator's view: nullopt when `text` parses (including reading a CSV file), else the error.
std::optional<std::string> signal_error(std::string_view text);

// Inputs that may also be given as a raw 16-bit register value.
enum class RawForm {
  // An integer 0..0xFFFF is the register value; the source yields register units.
  register_value,
  // An integer 0..0xFFFF is a register value read as two's complement, and −32768..−1 is a
  // signed code directly; the source yields signed code units.
  signed_code,
};

// An integer text is a raw value as `form` describes (other integers are rejected); any other text
// is a signal in the same units as the raw value.
std::optional<UnseededSignal> parse_unseeded_raw_or_signal(std::string_view text, RawForm form,
                                                           std::string* error);
std::optional<SignalSource> parse_raw_or_signal(std::string_view text, RawForm form,
                                                NoiseSeed noise, std::string* error);
std::optional<std::string> raw_or_signal_error(std::string_view text, RawForm form);

// Quantisation of a source's value, rounding to nearest (halves away from zero) and clamping.
// A NaN quantises to 0.
std::uint16_t round_to_register(double value); // 0..65535
std::int16_t round_to_code(double value);      // −32768..32767

} // namespace tavrel::devices
