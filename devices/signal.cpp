/*
 * Turns the text of a setting into a signal, a function from virtual time in picoseconds to a
 * double. The word before the colon picks a parser, which checks the whole text first and then
 * returns a closure holding everything it needs, so evaluation keeps no state and times may be
 * asked for in any order. Noise alone depends on a seed, so parsing yields an UnseededSignal and
 * the seed is bound afterwards through seeded(). The raw forms try an integer first and pass other
 * text to the same parser. A failed parse returns nullopt and leaves its message in *error.
 */
#include "devices/signal.h"

#include "board/hash.h"
#include "board/quote.h"
#include "board/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

namespace tavrel::devices {

namespace {

// Used in error messages only; it has to be kept in step with the branches of
// parse_unseeded_signal.
constexpr std::string_view kKinds = "a number, sine:, ramp:, triangle:, noise: or csv:";

// The result is a view into the caller's text. Stripping '\r' lets CSV lines ending in CR LF parse
// like those ending in LF.
std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// File paths are quoted whole up to the longest path the system takes.
constexpr std::size_t kPathBytes = 4096;

std::string quoted(std::string_view text) {
  return quote_excerpt(text);
}

// (a mod b) in [0, b) for b > 0, also for negative a.
Picoseconds floor_mod(Picoseconds a, Picoseconds b) {
  // The remainder takes the sign of a, so -1 mod 10 comes out as -1 and is moved up to 9.
  const Picoseconds r = a % b;
  return r < 0 ? r + b : r;
}

// Division truncates toward zero, so an inexact negative quotient is lowered by one: -1 / 10 gives
// -1, while -10 / 10 stays -1. Plain division would put the steps on both sides of time zero under
// index 0.
Picoseconds floor_div(Picoseconds a, Picoseconds b) {
  return a / b - (a % b != 0 && a < 0 ? 1 : 0);
}

// Fraction of the period elapsed at t, in [0, 1). Integer reduction first keeps it exact for long
// runs, where t itself is far beyond a double's integer precision.
double cycle_fraction(Picoseconds t, Picoseconds period, Picoseconds phase) {
  // The phase moves the signal ahead: at t = 0 a period of 10 s with a phase of 2.5 s is already
  // at 0.25. Reducing both terms first keeps their sum below two periods.
  const Picoseconds into = floor_mod(floor_mod(t, period) + floor_mod(phase, period), period);
  return static_cast<double>(into) / static_cast<double>(period);
}

// A pure hash of seed, salt, index and lane, so a step's draw is the same however often and in
// whatever order it is asked for. Lanes give separate draws for one index. Changing any constant
// or the mixing order changes every noise signal for a given seed.
std::uint64_t noise_draw(NoiseSeed noise, std::int64_t index, std::uint64_t lane) {
  std::uint64_t h = mix64(noise.seed ^ kGoldenGamma);
  h = mix64(h ^ noise.salt);
  h = mix64(h ^ static_cast<std::uint64_t>(index));
  return mix64(h + lane * 0xD1B54A32D192ED03ULL);
}

// Uniform in [0, 1) from the top 53 bits.
double unit_interval(std::uint64_t bits) {
  // Dropping 11 bits leaves 53, which a double holds exactly; the largest result is 1 - 2^-53, so
  // 1 is never reached.
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

// Parameters of one "kind:name=value,..." text, with the checks every kind shares.
class Params {
public:
  // Fills *error and returns false on a malformed list, an unknown or a repeated name.
  bool parse(std::string_view kind, std::string_view body, std::vector<std::string_view> allowed,
             std::string* error) {
    // Both are kept for fail() without copying, so the text behind `kind` and the string behind
    // `error` must outlive this object.
    kind_ = kind;
    error_ = error;
    // A blank body counts as an empty list, so "sine: " is reported as lacking amp and not as a
    // malformed item.
    if (trim(body).empty()) {
      body = {};
    }
    while (!body.empty()) {
      const std::size_t comma = body.find(',');
      const std::string_view item = body.substr(0, comma);
      // One trailing comma leaves an empty body and ends the loop, whereas an empty item between
      // two commas fails as not name=value.
      body = comma == std::string_view::npos ? std::string_view{} : body.substr(comma + 1);
      const std::size_t equals = item.find('=');
      const std::string_view name = trim(item.substr(0, equals));
      if (equals == std::string_view::npos || name.empty()) {
        return fail(quoted(trim(item)) + " is not name=value");
      }
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
        std::string list;
        for (std::string_view a : allowed) {
          list += (list.empty() ? "" : ", ") + std::string(a);
        }
        return fail("unknown parameter " + quoted(name) + " (takes " + list + ")");
      }
      // emplace leaves an existing entry alone and reports it, which is how a repeated name is
      // found. The item is split at its first '=', so any later one belongs to the value.
      if (!values_.emplace(std::string(name), std::string(trim(item.substr(equals + 1)))).second) {
        return fail(std::string(name) + " is given twice");
      }
    }
    return true;
  }

  // On failure this records the problem and returns nullopt. Callers fetch all their parameters
  // and test failed() once before dereferencing any. A name without a fallback is a required one.
  std::optional<double> number(std::string_view name, std::optional<double> fallback) {
    const auto found = values_.find(std::string(name));
    if (found == values_.end()) {
      if (!fallback) {
        fail("needs " + std::string(name) + "=<number>");
      }
      return fallback;
    }
    const auto value = parse_number(found->second);
    if (!value) {
      fail(std::string(name) + " " + quoted(found->second) + " is not a number");
    }
    return value;
  }

  // `at_least` is in picoseconds. Periods and steps pass 1, which keeps zero out of the divisions
  // in floor_mod and floor_div; phases pass 0.
  std::optional<Picoseconds> duration(std::string_view name, std::optional<Picoseconds> fallback,
                                      Picoseconds at_least) {
    const auto found = values_.find(std::string(name));
    if (found == values_.end()) {
      if (!fallback) {
        fail("needs " + std::string(name) + "=<time, e.g. 10s>");
      }
      return fallback;
    }
    std::string problem;
    const auto value = parse_duration(found->second, &problem);
    if (!value) {
      fail(std::string(name) + ": " + problem);
      return std::nullopt;
    }
    if (*value < at_least) {
      fail(std::string(name) + (at_least == 1 ? " must be longer than 0" : " is too short"));
      return std::nullopt;
    }
    return value;
  }

  // The fallback is checked against the choices like given text, so it must be one of them.
  std::optional<std::string> word(std::string_view name, std::string fallback,
                                  std::vector<std::string_view> choices) {
    const auto found = values_.find(std::string(name));
    const std::string value = found == values_.end() ? fallback : found->second;
    std::string list;
    for (std::string_view choice : choices) {
      if (choice == value) {
        return value;
      }
      list += (list.empty() ? "" : " or ") + std::string(choice);
    }
    fail(std::string(name) + " " + quoted(value) + " is not " + list);
    return std::nullopt;
  }

  // Returns false in every case so that parse can return the call itself; the getters ignore the
  // result and leave the outcome to failed().
  bool fail(const std::string& problem) {
    // The first problem found is the one reported.
    if (!failed_) {
      *error_ = std::string(kind_) + ": " + problem;
    }
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_; }

private:
  std::string_view kind_;
  std::string* error_ = nullptr;
  std::map<std::string, std::string> values_;
  bool failed_ = false;
};

std::optional<SignalSource> make_sine(std::string_view body, std::string* error) {
  Params p;
  if (!p.parse("sine", body, {"center", "amp", "period", "phase"}, error)) {
    return std::nullopt;
  }
  const auto center = p.number("center", 0.0);
  const auto amp = p.number("amp", std::nullopt);
  const auto period = p.duration("period", std::nullopt, 1);
  const auto phase = p.duration("phase", Picoseconds{0}, 0);
  if (p.failed()) {
    return std::nullopt;
  }
  // Starts at the center and rises. With center=400, amp=90 and period=600s it gives 490 at 150 s
  // and 310 at 450 s.
  return SignalSource([c = *center, a = *amp, len = *period, d = *phase](Picoseconds t) {
    return c + a * std::sin(2.0 * std::numbers::pi * cycle_fraction(t, len, d));
  });
}

// Serves both kinds; `kind` also prefixes the error messages. A ramp climbs toward `to` and jumps
// back to `from` at each period, while a triangle reaches `to` at half the period and returns.
std::optional<SignalSource> make_ramp(std::string_view kind, std::string_view body,
                                      std::string* error) {
  Params p;
  if (!p.parse(kind, body, {"from", "to", "period", "phase"}, error)) {
    return std::nullopt;
  }
  const auto from = p.number("from", std::nullopt);
  const auto to = p.number("to", std::nullopt);
  const auto period = p.duration("period", std::nullopt, 1);
  const auto phase = p.duration("phase", Picoseconds{0}, 0);
  if (p.failed()) {
    return std::nullopt;
  }
  const bool triangle = kind == "triangle";
  return SignalSource([a = *from, b = *to, len = *period, d = *phase, triangle](Picoseconds t) {
    double x = cycle_fraction(t, len, d);
    if (triangle) {
      // Folds the second half back: with from=0 and to=10, three quarters into the period x
      // becomes 0.5 and the value 5, where a ramp would give 7.5.
      x = x < 0.5 ? 2.0 * x : 2.0 - 2.0 * x;
    }
    return a + (b - a) * x;
  });
}

// The value is held for one `step` and then redrawn. The seed is not known yet, so the result is a
// function that takes it and builds the signal.
std::optional<UnseededSignal> make_noise(std::string_view body, std::string* error) {
  Params p;
  if (!p.parse("noise", body, {"center", "amp", "step", "dist"}, error)) {
    return std::nullopt;
  }
  const auto center = p.number("center", 0.0);
  const auto amp = p.number("amp", std::nullopt);
  const auto step = p.duration("step", kMillisecond, 1);
  const auto dist = p.word("dist", "uniform", {"uniform", "gaussian"});
  // failed() is tested first because `amp` is empty when its text was missing or bad.
  if (!p.failed() && *amp < 0) {
    p.fail("amp must not be negative");
  }
  if (p.failed()) {
    return std::nullopt;
  }
  if (*dist == "uniform") {
    return UnseededSignal([c = *center, a = *amp, s = *step](NoiseSeed noise) {
      return SignalSource([c, a, s, noise](Picoseconds t) {
        const double u = unit_interval(noise_draw(noise, floor_div(t, s), 0));
        // Here amp is the half-width of the band: u = 0.75 with center 10 and amp 2 gives 11.
        return c + a * (2.0 * u - 1.0);
      });
    });
  }
  // Box–Muller from two independent draws; u1 is kept in (0, 1] so the logarithm is finite.
  return UnseededSignal([c = *center, a = *amp, s = *step](NoiseSeed noise) {
    return SignalSource([c, a, s, noise](Picoseconds t) {
      const std::int64_t k = floor_div(t, s);
      const double u1 = 1.0 - unit_interval(noise_draw(noise, k, 0));
      const double u2 = unit_interval(noise_draw(noise, k, 1));
      // Here amp is the standard deviation, so values can lie beyond center ± amp.
      return c + a * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
    });
  });
}

std::optional<Picoseconds> csv_time(std::string_view field) {
  // Exact decimal path first; exponent forms fall back to a double rounded to the picosecond.
  if (const auto exact = parse_duration(std::string(field) + "s", nullptr)) {
    return exact;
  }
  const auto seconds = parse_number(field);
  // The bound is checked before the conversion, since llround has no defined result for a value
  // too large for its type.
  if (!seconds || *seconds < 0 || *seconds > to_seconds(kLongestTime)) {
    return std::nullopt;
  }
  return std::llround(*seconds * static_cast<double>(kSecond));
}

// Reads the whole of a regular file of at most kCsvMaxBytes. Opened without blocking, so a FIFO
// without a writer is refused at once instead of waiting; devices and directories are refused
// before anything is read.
std::optional<std::string> read_csv_file(const std::string& path, std::string* error) {
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and O_NOCTTY stops a
  // terminal given as the path from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = "csv: cannot read " + quote_excerpt(path, kPathBytes) + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // Closes the descriptor on every return below, error paths included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Asks about the open descriptor and not the path, so the file checked is the file read even if
  // the path is replaced in between.
  if (::fstat(fd, &info) != 0) {
    *error = "csv: cannot read " + quote_excerpt(path, kPathBytes) + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = "csv: " + quote_excerpt(path, kPathBytes) + " is not a regular file";
    return std::nullopt;
  }
  if (info.st_size > static_cast<off_t>(kCsvMaxBytes)) {
    *error = "csv: " + quote_excerpt(path, kPathBytes) + " is larger than 16 MiB";
    return std::nullopt;
  }
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the call before any data arrived; this is not an error, so the read is
    // repeated.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      *error =
          "csv: error reading " + quote_excerpt(path, kPathBytes) + ": " + std::strerror(errno);
      return std::nullopt;
    }
    if (got == 0) {
      return content;
    }
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > kCsvMaxBytes) { // grew while being read
      *error = "csv: " + quote_excerpt(path, kPathBytes) + " is larger than 16 MiB";
      return std::nullopt;
    }
  }
}

// The file is read once, while parsing. The signal keeps the rows in shared memory, so its copies
// share one table and later changes to the file have no effect on it.
std::optional<SignalSource> make_csv(std::string_view path_text, std::string* error) {
  const std::string path(trim(path_text));
  if (path.empty()) {
    *error = "csv: needs a file path (csv:PATH)";
    return std::nullopt;
  }
  const auto content = read_csv_file(path, error);
  if (!content) {
    return std::nullopt;
  }
  struct Row {
    Picoseconds time;
    double value;
  };
  auto rows = std::make_shared<std::vector<Row>>();
  bool header_allowed = true;
  std::string_view rest = *content;
  // Blank and comment lines are counted too, so the number in a message matches the line in the
  // file.
  for (int number = 1; !rest.empty(); ++number) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    const auto fail = [&](const std::string& problem) {
      *error = "csv " + quote_excerpt(path, kPathBytes) + " line " + std::to_string(number) + ": " +
               problem;
      return std::nullopt;
    };
    std::string_view text = line;
    text = trim(text.substr(0, text.find('#')));
    if (text.empty()) {
      continue;
    }
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos) {
      return fail("expected two fields, time,value, in " + quote_excerpt(text));
    }
    const std::string_view time_field = trim(text.substr(0, comma));
    const std::string_view value_field = trim(text.substr(comma + 1));
    const auto time = csv_time(time_field);
    const auto value = parse_number(value_field);
    // One header is accepted, as the first line with content, and only if neither field is a
    // number. "time,lux" is skipped, but "-1,abc" is an error: its time is out of range yet still
    // a number.
    if (header_allowed && !time && !value && !parse_number(time_field)) {
      header_allowed = false;
      continue;
    }
    header_allowed = false;
    if (!time) {
      return fail("time " + quote_excerpt(time_field) + " is not a number of seconds from 0 to " +
                  std::to_string(kLongestTime / kSecond));
    }
    if (!value) {
      return fail("value " + quote_excerpt(value_field) + " is not a number");
    }
    // Times must strictly increase, as the binary search below relies on sorted rows; an equal
    // time is refused too.
    if (!rows->empty() && *time <= rows->back().time) {
      return fail("time " + std::string(time_field.substr(0, kExcerptBytes)) +
                  " is not after the previous row's");
    }
    rows->push_back(Row{*time, *value});
  }
  if (rows->empty()) {
    *error = "csv " + quote_excerpt(path, kPathBytes) + ": no data rows";
    return std::nullopt;
  }
  // Values are held, not interpolated: with rows at 0 s and 10 s, 9 s gives the first value and
  // exactly 10 s the second. The check above ensures there is a first row.
  return SignalSource([rows](Picoseconds t) {
    // The last row at or before t; the first row also covers the time before it.
    auto after = std::upper_bound(rows->begin(), rows->end(), t,
                                  [](Picoseconds when, const Row& row) { return when < row.time; });
    return after == rows->begin() ? rows->front().value : std::prev(after)->value;
  });
}

} // namespace

SignalSource::SignalSource() : function_([](Picoseconds) { return 0.0; }) {}

SignalSource::SignalSource(Function function) : function_(std::move(function)) {}

SignalSource SignalSource::constant(double value) {
  return SignalSource([value](Picoseconds) { return value; });
}

// Lane 0 is the draw that uniform noise uses for its step `index`.
std::uint64_t noise_bits(NoiseSeed noise, std::int64_t index) {
  return noise_draw(noise, index, 0);
}

// The same key gives the same salt, so signals sharing a seed can draw differently by having
// different keys.
std::uint64_t noise_salt(std::string_view key) {
  return fnv1a(key);
}

// Wraps a signal that needs no seed: whatever seed is given, the same source comes back.
UnseededSignal::UnseededSignal(SignalSource source)
    : seeded_([source = std::move(source)](NoiseSeed) { return source; }) {}

UnseededSignal::UnseededSignal(Seeded seeded) : seeded_(std::move(seeded)) {}

std::optional<UnseededSignal> parse_unseeded_signal(std::string_view text, std::string* error) {
  // Lifts the seedless kinds into an UnseededSignal; a nullopt passes through with *error already
  // set by the parser.
  const auto fixed = [](std::optional<SignalSource> source) -> std::optional<UnseededSignal> {
    if (!source) {
      return std::nullopt;
    }
    return UnseededSignal(std::move(*source));
  };
  text = trim(text);
  if (text.empty()) {
    *error = "empty value; expected " + std::string(kKinds);
    return std::nullopt;
  }
  // Only the first colon separates the kind, so a csv path may contain colons itself.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    if (const auto value = parse_number(text)) {
      return UnseededSignal(SignalSource::constant(*value));
    }
    *error = quoted(text) + " is not a number or a signal (" + std::string(kKinds) + ")";
    return std::nullopt;
  }
  const std::string_view kind = trim(text.substr(0, colon));
  const std::string_view body = text.substr(colon + 1);
  if (kind == "sine") {
    return fixed(make_sine(body, error));
  }
  if (kind == "ramp" || kind == "triangle") {
    return fixed(make_ramp(kind, body, error));
  }
  if (kind == "noise") {
    return make_noise(body, error);
  }
  if (kind == "csv") {
    return fixed(make_csv(body, error));
  }
  *error = "unknown signal kind " + quoted(kind) + " (expected " + std::string(kKinds) + ")";
  return std::nullopt;
}

std::optional<SignalSource> parse_signal(std::string_view text, NoiseSeed noise,
                                         std::string* error) {
  const auto unseeded = parse_unseeded_signal(text, error);
  if (!unseeded) {
    return std::nullopt;
  }
  return unseeded->seeded(noise);
}

// Returns the message, so nullopt means the text is valid. The check is a full parse: for csv it
// reads the whole file.
std::optional<std::string> signal_error(std::string_view text) {
  std::string error;
  if (parse_unseeded_signal(text, &error)) {
    return std::nullopt;
  }
  return error;
}

// Digits with an optional sign, decimal or 0x-hex: text meant as an integer, whatever its size.
static bool integer_shaped(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    text.remove_prefix(1);
  }
  // A bare "0x" has no digits after the prefix and so is not taken as hex; its 'x' then fails the
  // digit test.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex) {
    text.remove_prefix(2);
  }
  return !text.empty() && std::all_of(text.begin(), text.end(), [hex](char c) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  });
}

std::optional<UnseededSignal> parse_unseeded_raw_or_signal(std::string_view text, RawForm form,
                                                           std::string* error) {
  const auto integer = parse_integer(trim(text));
  // Integer-like text that parse_integer refuses stays here and ends in the range error, instead
  // of becoming a plain number signal. Text such as "12.5" or "sine:..." goes on to the signal
  // parser.
  if (!integer && !integer_shaped(trim(text))) {
    return parse_unseeded_signal(text, error);
  }
  if (integer && *integer >= 0 && *integer <= 0xFFFF) {
    // As a signed code the 16 bits are read as two's complement: 0xFFFF gives -1 and 0x8000 gives
    // -32768, where the other form gives 65535 and 32768.
    const double value = form == RawForm::signed_code
                             ? static_cast<double>(static_cast<std::int16_t>(*integer))
                             : static_cast<double>(*integer);
    return UnseededSignal(SignalSource::constant(value));
  }
  if (integer && form == RawForm::signed_code && *integer >= -32768 && *integer < 0) {
    return UnseededSignal(SignalSource::constant(static_cast<double>(*integer)));
  }
  *error = "raw value " + quoted(trim(text)) + " is out of range (0..0xFFFF" +
           (form == RawForm::signed_code ? ", or -32768..-1 as a signed code)" : ")");
  return std::nullopt;
}

std::optional<SignalSource> parse_raw_or_signal(std::string_view text, RawForm form,
                                                NoiseSeed noise, std::string* error) {
  const auto unseeded = parse_unseeded_raw_or_signal(text, form, error);
  if (!unseeded) {
    return std::nullopt;
  }
  return unseeded->seeded(noise);
}

std::optional<std::string> raw_or_signal_error(std::string_view text, RawForm form) {
  std::string error;
  if (parse_unseeded_raw_or_signal(text, form, &error)) {
    return std::nullopt;
  }
  return error;
}

// Rounds halves away from zero and clamps before the cast, because converting an out-of-range
// double is undefined: 12.5 gives 13, -3 gives 0 and 70000 gives 65535. NaN would pass through the
// clamp, so it is turned into 0 first.
std::uint16_t round_to_register(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  return static_cast<std::uint16_t>(std::clamp(std::round(value), 0.0, 65535.0));
}

// The signed counterpart, with the same NaN rule: -2.5 gives -3 and 40000 gives 32767.
std::int16_t round_to_code(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  return static_cast<std::int16_t>(std::clamp(std::round(value), -32768.0, 32767.0));
}

} // namespace tavrel::devices
