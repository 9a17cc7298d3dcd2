// Signal sources and their text syntax: shapes, seeded noise, CSV playback, raw values, errors.

#include "devices/signal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavrel::devices {
namespace {

// Turns signal text into a SignalSource and samples it at chosen picosecond times, or checks the
// message that explains why the text was refused. Accepted text mostly goes through parsed(),
// which cannot use ASSERT because it returns a value: it records the failure, then hands back a
// constant NaN so that later comparisons fail as well. Refused text goes to signal_error or
// raw_or_signal_error, and the tests look for a fragment of the message. CSV cases read real files
// whose names carry the process id, which keeps parallel test processes apart. The final tests
// cover raw 16-bit values and the rounding of samples to them.
SignalSource parsed(const std::string& text, NoiseSeed noise = {}) {
  std::string error;
  auto source = parse_signal(text, noise, &error);
  EXPECT_TRUE(source) << text << ": " << error;
  return source ? *source : SignalSource::constant(NAN);
}

// A CSV file in the test temporary directory, removed again at the end of the test.
class CsvFile {
public:
  // The name is the only part that differs between files of one process, so two objects alive
  // together need different names.
  CsvFile(const std::string& name, const std::string& contents)
      : path_(::testing::TempDir() + "tavrel_signal_" + std::to_string(::getpid()) + "_" + name +
              ".csv") {
    // The stream is a temporary, destroyed at the end of this statement, so the contents are
    // flushed and closed before a parser opens the path. Binary mode keeps "\r\n" and NUL bytes
    // exactly as the test wrote them.
    std::ofstream(path_, std::ios::binary) << contents;
  }
  ~CsvFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

struct Sample {
  Picoseconds t;
  double value;
};

// The tolerance is absolute and there because sine values at quarter periods are not exact in
// floating point. A NaN from a failed parse is never near anything, so it fails here for each
// sample.
void expect_samples(const SignalSource& source, const std::vector<Sample>& samples,
                    const std::string& what) {
  for (const Sample& s : samples) {
    EXPECT_NEAR(source.value_at(s.t), s.value, 1e-9) << what << " at " << s.t << "ps";
  }
}

TEST(SignalSource, DeterministicShapes) {
  const struct {
    const char* text;
    // Phase moves the signal forward in time. With period=4s and phase=1s the sine is already a
    // quarter period in at t = 0, giving 0 + 2 × sin(90°) = 2, where the omitted center counts as
    // 0. The falling ramp with phase=5s starts halfway, at 50, and wraps to 100 at 5 s. A triangle
    // reaches `to` at half its period, so a quarter period gives the midpoint.
    std::vector<Sample> samples;
  } cases[] = {
      {"12.5", {{0, 12.5}, {kHour, 12.5}}},
      {" -3 ", {{kSecond, -3}}},
      {"sine:center=10,amp=2,period=4s",
       {{0, 10}, {kSecond, 12}, {2 * kSecond, 10}, {3 * kSecond, 8}, {4 * kSecond, 10}}},
      {"sine:amp=2,period=4s,phase=1s", {{0, 2}, {kSecond, 0}, {2 * kSecond, -2}}},
      {"sine: center = 10 , amp = 2 , period = 4s", {{kSecond, 12}}},
      // Sawtooth: from -> to over a period, then back to from.
      {"ramp:from=0,to=100,period=10s",
       {{0, 0},
        {2500 * kMillisecond, 25},
        {9 * kSecond, 90},
        {10 * kSecond, 0},
        {12 * kSecond, 20}}},
      {"ramp:from=100,to=0,period=10s,phase=5s", {{0, 50}, {5 * kSecond, 100}}},
      {"triangle:from=0,to=100,period=10s",
       {{0, 0},
        {2500 * kMillisecond, 50},
        {5 * kSecond, 100},
        {7500 * kMillisecond, 50},
        {10 * kSecond, 0}}},
      // Long runs keep full precision: 1000 h is a whole number of 4 s periods.
      {"sine:center=10,amp=2,period=4s", {{1000 * kHour + kSecond, 12}}},
  };
  for (const auto& c : cases) {
    expect_samples(parsed(c.text), c.samples, c.text);
  }
}

TEST(SignalSource, SyntaxErrorsNameTheProblem) {
  const struct {
    const char* text;
    // A fragment of the expected message. "sine:amp=banana" also lacks a period, yet the bad amp
    // must be the problem reported, so a malformed value takes precedence over a missing
    // parameter.
    const char* message;
  } cases[] = {
      {"", "empty value"},
      {"banana", "'banana' is not a number or a signal"},
      {"square:amp=1", "unknown signal kind 'square'"},
      {"sine:amp=banana,period=1s", "sine: amp 'banana' is not a number"},
      {"sine:amp=banana", "sine: amp 'banana' is not a number"},
      {"sine:amp=1", "sine: needs period="},
      {"sine:period=1s", "sine: needs amp="},
      {"sine:amp=1,period=10", "sine: period: '10' is not a time"},
      {"sine:amp=1,period=0s", "sine: period must be longer than 0"},
      {"sine:ampl=1,period=1s",
       "sine: unknown parameter 'ampl' (takes center, amp, period, phase)"},
      {"sine:amp=1,amp=2,period=1s", "sine: amp is given twice"},
      {"sine:amp,period=1s", "sine: 'amp' is not name=value"},
      {"ramp:from=0,period=1s", "ramp: needs to="},
      {"triangle:from=0,to=1,period=1s,phase=-1s", "triangle: phase: '-1s' is not a time"},
      {"noise:amp=-1", "noise: amp must not be negative"},
      {"noise:amp=1,dist=poisson", "noise: dist 'poisson' is not uniform or gaussian"},
      {"noise:amp=1,step=0ms", "noise: step must be longer than 0"},
      {"csv:", "csv: needs a file path"},
      {"csv:/nonexistent/tavrel/none.csv", "csv: cannot read '/nonexistent/tavrel/none.csv'"},
  };
  for (const auto& c : cases) {
    const auto error = signal_error(c.text);
    // Fatal, since the next line dereferences the result.
    ASSERT_TRUE(error) << "accepted: " << c.text;
    EXPECT_NE(error->find(c.message), std::string::npos)
        << "text: " << c.text << "\nerror: " << *error << "\nwanted: " << c.message;
  }
}

TEST(SignalSource, NoiseIsAPureFunctionOfSeedSaltAndTime) {
  const std::string text = "noise:center=5,amp=3,step=1ms";
  const NoiseSeed seed{42, noise_salt("adc1.code")};
  const SignalSource a = parsed(text, seed);
  const SignalSource b = parsed(text, seed);
  std::vector<Picoseconds> times;
  for (int i = 0; i < 200; ++i) {
    // 737 us is shorter than the 1 ms step and not a divisor of it, so samples land at varying
    // places within steps and some neighbours share one: 0 and 737 us both fall in step 0, 1474 us
    // in step 1.
    times.push_back(i * 737 * kMicrosecond);
  }
  // a sampled in order and twice over; b once, backwards: the values agree.
  std::vector<double> forward;
  for (Picoseconds t : times) {
    forward.push_back(a.value_at(t));
    // Exact equality is intended: asking again for the same time must not advance any generator
    // state.
    EXPECT_EQ(a.value_at(t), forward.back());
  }
  // The index is tested before it is decremented, so the body sees 199 down to 0 and the unsigned
  // value never wraps inside it. Reverse order would expose a source whose values depend on
  // earlier calls.
  for (std::size_t i = times.size(); i-- > 0;) {
    EXPECT_EQ(b.value_at(times[i]), forward[i]) << "at " << times[i];
  }
  // Another seed or another salt draws other values (nearly everywhere).
  const SignalSource other_seed = parsed(text, NoiseSeed{43, seed.salt});
  const SignalSource other_salt = parsed(text, NoiseSeed{42, noise_salt("adc2.code")});
  int same_seed_matches = 0;
  int same_salt_matches = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    same_seed_matches += other_seed.value_at(times[i]) == forward[i];
    same_salt_matches += other_salt.value_at(times[i]) == forward[i];
  }
  // A few chance matches among the 200 samples are tolerated; ignoring the seed or the salt would
  // give 200.
  EXPECT_LT(same_seed_matches, 5);
  EXPECT_LT(same_salt_matches, 5);
}

TEST(SignalSource, NoiseHoldsForAStepAndStaysInItsBand) {
  const SignalSource noise = parsed("noise:center=100,amp=10,step=2ms", NoiseSeed{7, 9});
  // Both extremes start far outside the band, so the first draw replaces them.
  double low = 1e9;
  double high = -1e9;
  for (int k = 0; k < 2000; ++k) {
    const Picoseconds start = k * 2 * kMillisecond;
    const double value = noise.value_at(start);
    // The last picosecond of step k must still return the value drawn at its start; the next
    // picosecond belongs to step k + 1.
    EXPECT_EQ(noise.value_at(start + 2 * kMillisecond - 1), value) << "step " << k;
    ASSERT_GE(value, 90.0);
    ASSERT_LE(value, 110.0);
    low = std::min(low, value);
    high = std::max(high, value);
  }
  // Uniform over [90, 110]: 2000 draws reach well into both ends.
  EXPECT_LT(low, 91.0);
  EXPECT_GT(high, 109.0);
}

TEST(SignalSource, GaussianNoiseHasTheGivenMeanAndDeviation) {
  const SignalSource noise = parsed("noise:center=-20,amp=4,step=1us,dist=gaussian", {11, 3});
  constexpr int kDraws = 20000;
  double sum = 0;
  double squares = 0;
  for (int k = 0; k < kDraws; ++k) {
    // Sampling once per 1 us step makes each value a separate draw; a finer spacing would count
    // held values more than once and upset the statistics.
    const double v = noise.value_at(k * kMicrosecond);
    ASSERT_TRUE(std::isfinite(v));
    sum += v;
    squares += v * v;
  }
  const double mean = sum / kDraws;
  // Mean of the squares minus the square of the mean: ideally 416 - 400 = 16, whose root is 4.
  const double deviation = std::sqrt(squares / kDraws - mean * mean);
  // Five standard errors: 4 / sqrt(20000) × 5 = 0.14 for the mean; about 5 % for the deviation.
  EXPECT_NEAR(mean, -20.0, 0.14);
  EXPECT_NEAR(deviation, 4.0, 0.2);
}

TEST(SignalSource, CsvPlaybackHoldsEachRowUntilTheNext) {
  // The rows mix what the reader has to tolerate: comments on their own line and after a value, a
  // header, a blank line, a CRLF ending, spaces around fields and exponent notation. Times are in
  // seconds.
  const CsvFile file("playback", "# recorded on the bench\n"
                                 "time,value\n"
                                 "\n"
                                 "0.5, 10   # first row\n"
                                 "1,20\r\n"
                                 "  2.25 ,-7.5\n"
                                 "3e0,1e3\n");
  const SignalSource csv = parsed("csv:" + file.path());
  // Samples one picosecond before a row's time and exactly on it show that the value jumps there,
  // with no interpolation between rows.
  expect_samples(csv,
                 {{0, 10}, // before the first row: the first value
                  {500 * kMillisecond, 10},
                  {kSecond - 1, 10},
                  {kSecond, 20},
                  {2250 * kMillisecond - 1, 20},
                  {2250 * kMillisecond, -7.5},
                  {3 * kSecond, 1000},
                  {kHour, 1000}}, // after the last row: the last value
                 "csv");
}

TEST(SignalSource, CsvErrorsNameTheLine) {
  const struct {
    const char* name;
    const char* contents;
    const char* message;
  } cases[] = {
      {"bad_value", "0,1\n1,abc\n", "line 2: value 'abc' is not a number"},
      {"not_increasing", "0,1\n0.5,2\n# note\n0.5,3\n", "line 4: time 0.5 is not after"},
      {"second_header", "time,value\nt,v\n", "line 2: time 't' is not a number of seconds"},
      {"negative_time", "-1,5\n", "line 1: time '-1' is not a number of seconds"},
      {"three_fields", "0,1\n1,2,3\n", "line 2: expected two fields"},
      {"one_field", "0\n", "line 1: expected two fields"},
      {"only_comments", "# nothing\n\n", "no data rows"},
      {"empty", "", "no data rows"},
  };
  for (const auto& c : cases) {
    const CsvFile file(c.name, c.contents);
    const auto error = signal_error("csv:" + file.path());
    ASSERT_TRUE(error) << c.name << " accepted";
    EXPECT_NE(error->find(file.path()), std::string::npos) << *error;
    EXPECT_NE(error->find(c.message), std::string::npos)
        << c.name << "\nerror: " << *error << "\nwanted: " << c.message;
  }
}

// What a csv: input accepts is a regular file within the stated size; anything else is refused at
// once (a FIFO without a writer must not block, a device must not be read for ever).
TEST(SignalSource, CsvTakesOnlyRegularFilesWithinTheirSize) {
  const std::string base =
      ::testing::TempDir() + "tavrel_signal_" + std::to_string(::getpid()) + "_";
  const std::string fifo = base + "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // The stream is closed by the end of its block, so the row is on disk before truncate changes
  // the size.
  const std::string large = base + "large.csv";
  { std::ofstream(large, std::ios::binary) << "0,1\n"; }
  // Extends the file to one byte over the limit without writing the data out. Its first row is
  // valid, so the size is what gets it refused.
  ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(kCsvMaxBytes) + 1), 0);
  const std::string directory = ::testing::TempDir();
  const struct {
    std::string path;
    const char* message;
  } cases[] = {
      {fifo, "is not a regular file"},        {"/dev/zero", "is not a regular file"},
      {"/dev/null", "is not a regular file"}, {directory, "is not a regular file"},
      {large, "is larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    const auto error = signal_error("csv:" + c.path);
    ASSERT_TRUE(error) << c.path << " accepted";
    EXPECT_NE(error->find(c.message), std::string::npos) << *error;
  }
  std::remove(fifo.c_str());
  std::remove(large.c_str());
}

// A bad line is named by its number and quoted by a short excerpt, control bytes escaped, so the
// message is one short line whatever the file holds.
TEST(SignalSource, CsvQuotesOnlyAnExcerptOfABadLine) {
  const struct {
    const char* name;
    // A std::string, not a C string, because one case holds a NUL byte. That case passes its
    // length, 11, explicitly; without it the contents would end at the NUL.
    std::string contents;
    const char* message;
  } cases[] = {
      {"long_value", "0,1\n1," + std::string(1'000'000, 'x') + "\n",
       "line 2: value 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'... is not a number"},
      {"nul_byte", std::string("0,1\n\n2,a\0b\n", 11), "line 3: value 'a\\x00b' is not a number"},
      {"escape", "0,\x1B[2J\n", "line 1: value '\\x1B[2J' is not a number"},
      {"long_line", std::string(100'000, ';') + "\n", "line 1: expected two fields"},
  };
  for (const auto& c : cases) {
    const CsvFile file(c.name, c.contents);
    const auto error = signal_error("csv:" + file.path());
    ASSERT_TRUE(error) << c.name << " accepted";
    EXPECT_NE(error->find(c.message), std::string::npos)
        << c.name << "\nerror: " << *error << "\nwanted: " << c.message;
    // The path is allowed for separately because the temporary directory's length varies. The 300
    // bytes left for the rest would be far exceeded if the million-character value were quoted
    // whole.
    EXPECT_LT(error->size(), file.path().size() + 300) << *error;
    EXPECT_EQ(error->find('\0'), std::string::npos);
    EXPECT_EQ(error->find('\n'), std::string::npos);
  }
}

TEST(SignalSource, RawValuesAndTheirRanges) {
  const struct {
    const char* text;
    RawForm form;
    // Under signed_code, values from 0x8000 up are read as two's complement: 0xFB2E is 64302, and
    // 64302 - 65536 = -1234. The same 0x8000 stays 32768 as a register value.
    double value;
  } accepted[] = {
      {"0x8000", RawForm::register_value, 32768},
      {"0x8000", RawForm::signed_code, -32768},
      {"0xFB2E", RawForm::signed_code, -1234},
      {"65535", RawForm::register_value, 65535},
      {"65535", RawForm::signed_code, -1},
      {"-32768", RawForm::signed_code, -32768},
      {"-1", RawForm::signed_code, -1},
      {"1000.5", RawForm::register_value, 1000.5}, // not an integer: a constant signal
      {"sine:center=7,amp=1,period=1s", RawForm::register_value, 7},
  };
  for (const auto& c : accepted) {
    std::string error;
    const auto source = parse_raw_or_signal(c.text, c.form, NoiseSeed{}, &error);
    ASSERT_TRUE(source) << c.text << ": " << error;
    // Exact comparison works for the sine as well, because at t = 0 without a phase it contributes
    // nothing to its center. The value 1000.5 comes back unrounded.
    EXPECT_EQ(source->value_at(0), c.value) << c.text;
  }
  const struct {
    const char* text;
    RawForm form;
    // The wide cases sit just past 64-bit limits: 9223372036854775808 is 2^63, and
    // 0x10000000000000000 is 2^64. They must give the range message and not fall through to being
    // read as a constant signal, as 1000.5 is.
    const char* message;
  } rejected[] = {
      {"0x10000", RawForm::register_value, "out of range (0..0xFFFF)"},
      {"-1", RawForm::register_value, "out of range (0..0xFFFF)"},
      {"0x10000", RawForm::signed_code, "out of range (0..0xFFFF, or -32768..-1"},
      {"-32769", RawForm::signed_code, "out of range"},
      // Integers beyond 64 bits are integers still, not numbers to clamp.
      {"9223372036854775808", RawForm::signed_code, "out of range"},
      {"-9223372036854775809", RawForm::signed_code, "out of range"},
      {"0x10000000000000000", RawForm::register_value, "out of range"},
      {"99999999999999999999999", RawForm::register_value, "out of range"},
      {"sine:amp=banana", RawForm::signed_code, "amp 'banana' is not a number"},
  };
  for (const auto& c : rejected) {
    const auto error = raw_or_signal_error(c.text, c.form);
    ASSERT_TRUE(error) << c.text << " accepted";
    EXPECT_NE(error->find(c.message), std::string::npos) << *error;
  }
}

// Halves round away from zero, so -0.5 becomes -1 as a code, while the register form clamps it to
// 0. 70000 stops at each type's own maximum, 65535 or 32767. NaN has to be mapped to 0 explicitly,
// since converting it to an integer is undefined in C++.
TEST(SignalSource, QuantisationRoundsToNearestAndClamps) {
  const struct {
    double value;
    std::uint16_t reg;
    std::int16_t code;
  } cases[] = {
      {0, 0, 0},
      {0.49, 0, 0},
      {0.5, 1, 1},
      {-0.5, 0, -1},
      {1234.6, 1235, 1235},
      {70000, 65535, 32767},
      {-70000, 0, -32768},
      {32767.4, 32767, 32767},
      {NAN, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_to_register(c.value), c.reg) << c.value;
    EXPECT_EQ(round_to_code(c.value), c.code) << c.value;
  }
}

} // namespace
} // namespace tavrel::devices
