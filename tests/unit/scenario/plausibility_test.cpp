// The plausibility checks on their own, fed as a scenario run feeds them: a reading's part with
// its inputs and sampling instants, the global's values where a change shows, the reads that
// reached the firmware. Each case is a way a published reading goes wrong (or does not), with the
// message it must get; the values come from the parts' register formulas and the sketch's
// conversions.
#include "devices/signal.h"
#include "node/readings.h"
#include "scenario/plausibility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::sim {
namespace {

using Kind = PlausibilityTerms::Kind;

struct Event {
  enum class What { sample, value, heard, set };
  double seconds;
  What what;
  double value = 0;
  std::string text = {}; // set: the input's new signal
};

Event sample(double seconds) {
  return {seconds, Event::What::sample};
}
Event value(double seconds, double published) {
  return {seconds, Event::What::value, published};
}
Event heard(double seconds) {
  return {seconds, Event::What::heard};
}
Event set(double seconds, std::string text) {
  return {seconds, Event::What::set, 0, std::move(text)};
}
// Samples every `step` seconds from `from` to `until`.
std::vector<Event> samples(double from, double until, double step) {
  std::vector<Event> events;
  for (double at = from; at <= until + 1e-12; at += step) {
    events.push_back(sample(at));
  }
  return events;
}

struct Case {
  std::string name;
  std::string global;
  std::string field;  // the input given
  std::string signal; // its signal from 0
  Kind kind;
  std::vector<std::vector<Event>> events;
  double end_seconds;
  std::string message; // empty: the check holds
};

Picoseconds at_seconds(double seconds) {
  return static_cast<Picoseconds>(seconds * 1e12 + 0.5);
}

std::uint32_t word_of(HostType type, double value) {
  if (type == HostType::float32) {
    return std::bit_cast<std::uint32_t>(static_cast<float>(value));
  }
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
}

devices::SignalSource signal_of(const std::string& text) {
  std::string error;
  const auto source = devices::parse_signal(text, devices::NoiseSeed{}, &error);
  EXPECT_TRUE(source) << error;
  return source.value_or(devices::SignalSource());
}

class PlausibilityCase : public ::testing::TestWithParam<Case> {};

// Runs the case as a scenario run would: events in time order, and the global observed every
// 10 ms besides (where the kernel would look at it).
TEST_P(PlausibilityCase, GetsItsMessage) {
  const Case& c = GetParam();
  const node::Reading& reading = *node::find_reading(c.global);
  PartHistory history(std::string(reading.part), reading.samples);
  const PlausibilityTerms terms = plausible_terms(c.kind, reading);
  history.keep(std::max(terms.lag, terms.limit) + reading.cycle);
  for (std::size_t i = 0; i < node::input_count(reading); ++i) {
    const std::string_view field = reading.inputs[i].field;
    history.took(field, 0,
                 field == c.field ? std::optional(signal_of(c.signal))
                                  : std::optional<devices::SignalSource>());
  }
  PlausibilityCheck check(terms, history);

  std::vector<Event> events;
  for (const std::vector<Event>& group : c.events) {
    events.insert(events.end(), group.begin(), group.end());
  }
  const std::size_t ticks = static_cast<std::size_t>(c.end_seconds * 100);
  for (std::size_t tick = 0; tick <= ticks; ++tick) {
    events.push_back({static_cast<double>(tick) / 100, Event::What::value,
                      std::numeric_limits<double>::quiet_NaN()});
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.seconds < b.seconds; });
  double current = 0;
  for (const Event& event : events) {
    const Picoseconds at = at_seconds(event.seconds);
    switch (event.what) {
    case Event::What::sample:
      history.sampled(at);
      break;
    case Event::What::heard:
      check.heard(at);
      break;
    case Event::What::set:
      history.took(c.field, at, signal_of(event.text));
      break;
    case Event::What::value:
      if (!std::isnan(event.value)) {
        current = event.value;
      }
      check.observe(at, word_of(terms.type, current),
                    terms.type == HostType::float32 ? static_cast<float>(current) : current);
      break;
    }
  }
  const Picoseconds end = at_seconds(c.end_seconds);
  check.finish(end);
  if (c.message.empty()) {
    EXPECT_FALSE(check.failed_at()) << check.seen(end);
  } else {
    EXPECT_TRUE(check.failed_at());
    EXPECT_EQ(check.seen(end), c.message);
  }
}

// The HDC1010's registers: temperature = raw / 65536 x 165 - 40, so 0x6000 is 21.875 degrees and
// the humidity register 0x7000 taken as a temperature is 32.1875. The converter's configuration
// word 0xC460 taken as a result is -15264 (two's complement).
INSTANTIATE_TEST_SUITE_P(
    Cases, PlausibilityCase,
    ::testing::Values(
        Case{"humidity_read_as_temperature",
             "tempC_g",
             "temperature_c",
             "21.875",
             Kind::tracks,
             {samples(1, 9, 1.5), {value(1.3, 21.875), value(4.2, 32.1875)}},
             9,
             "tempC_g published 32.1875 at 4.200000s; hdc1010.temperature_c was 21.875 "
             "throughout the 3s before"},
        Case{"humidity_read_as_temperature_is_a_jump",
             "tempC_g",
             "temperature_c",
             "21.875",
             Kind::no_jump,
             {samples(1, 9, 1.5), {value(1.3, 21.875), value(2.8, 21.875), value(4.2, 32.1875)}},
             9,
             "tempC_g went from 21.875 to 32.1875 at 4.200000s; hdc1010.temperature_c moved it "
             "by at most 0 since 0.000000s"},
        Case{"a_reading_that_follows_its_input_late_holds",
             "tempC_g",
             "temperature_c",
             "ramp:from=20,to=30,period=40s",
             Kind::tracks,
             // Sampled at 1 s (20.25) and 2.5 s (20.625), published a second later each.
             {samples(1, 9, 1.5), {value(2, 20.25), value(3.5, 20.625), value(5, 21)}},
             6,
             ""},
        Case{"a_value_older_than_the_lag_fails",
             "tempC_g",
             "temperature_c",
             "ramp:from=20,to=30,period=40s",
             Kind::tracks,
             // 20.25 was the temperature at 1 s; published at 4.5 s it is 3.5 s old (lag 3 s),
             // and from 1.5 s to 4.5 s the input went from 20.375 to 21.125.
             {samples(1, 9, 1.5), {value(4.5, 20.25)}},
             6,
             "tempC_g published 20.25 at 4.500000s; hdc1010.temperature_c went from 20.375 to "
             "21.125 in the 3s before"},
        Case{"a_frozen_reading_is_stale",
             "tempC_g",
             "temperature_c",
             "ramp:from=20,to=30,period=40s",
             Kind::fresh,
             // Frozen from 2 s on while the input rises 0.25 degrees a second; judged every
             // 1.5 s from 2 s, and at 9.5 s first more than 6 s old: from 3.5 s the input went
             // from 20.875 to 22.375.
             {samples(1, 12, 1.5), {value(2, 20.5)}},
             12,
             "tempC_g was 20.5 from 2.000000s to 9.500000s; hdc1010.temperature_c went from "
             "20.875 to 22.375 in the 6s before"},
        Case{"an_unchanged_reading_of_an_unchanged_input_is_not_stale",
             "humidity_g",
             "humidity_pct",
             "50",
             Kind::fresh,
             {samples(1, 20, 1.5), {value(1.3, 50)}},
             20,
             ""},
        Case{"a_converter_stuck_at_its_configuration_word",
             "raw_adc_1",
             "code",
             "4660",
             Kind::tracks,
             {samples(0.7, 4, 1.0 / 64), {value(0.9, 4660), value(3, -15264)}},
             4,
             "raw_adc_1 published -15264 at 3.000000s; adc1.code was 4660 throughout the 250ms "
             "before"},
        Case{"a_converter_reading_its_input_never_came_near",
             "raw_adc_1",
             "code",
             "ramp:from=0,to=6400,period=4s",
             Kind::tracks,
             // 1600 codes a second: from 1.76 s to 2.01 s the input swept 2816 to 3216.
             {samples(0, 4, 1.0 / 64), {value(2.01, 5000)}},
             3,
             "raw_adc_1 published 5000 at 2.010000s; adc1.code went from 2816 to 3216 in the "
             "250ms before"},
        Case{"a_value_the_input_passed_through_between_milliseconds",
             "raw_adc_1",
             "code",
             "ramp:from=0,to=6400,period=4s",
             Kind::tracks,
             // 1.6 codes a millisecond: 3000.8 lies between the values at 1.875 s (3000, a
             // conversion's too) and 1.876 s (3001.6), more than half a code from either.
             {samples(0, 4, 1.0 / 64), {value(2.01, 3000.8)}},
             3,
             ""},
        Case{"a_value_across_a_change_of_signal_is_not_passed_through",
             "humidity_g",
             "humidity_pct",
             "50",
             Kind::tracks,
             // From 50 to 60 at 5 s: 55 was never the humidity.
             {samples(1, 9, 1.5), {set(5, "60"), value(2.3, 50), value(6.5, 55)}},
             9,
             "humidity_g published 55 at 6.500000s; hdc1010.humidity_pct went from 50 to 60 in "
             "the 3s before"},
        Case{"a_silent_channel",
             "humidity_g",
             "humidity_pct",
             "45",
             Kind::heard,
             {{heard(1.3), heard(2.5)}},
             10,
             "hdc1010 gave no reading from 2.500000s to 10.000000s"},
        Case{"a_channel_heard_every_cycle",
             "humidity_g",
             "humidity_pct",
             "45",
             Kind::heard,
             {{heard(1.3), heard(2.8), heard(4.3), heard(5.8), heard(7.3), heard(8.8)}},
             10,
             ""},
        Case{"a_converter_channel_out_of_reports",
             "raw_adc_2",
             "code",
             "0",
             Kind::heard,
             {{heard(1), heard(2), heard(2.4), heard(3.1)}},
             4,
             "adc2 went into no report from 2.400000s to 3.100000s"},
        Case{"humidity_outside_what_the_part_gives",
             "humidity_g",
             "humidity_pct",
             "45",
             Kind::in_range,
             {{value(2.5, 45), value(4, 104)}},
             5,
             "humidity_g published 104 at 4.000000s; hdc1010 gives 0 to 100"},
        Case{"a_temperature_at_the_bottom_of_the_range_is_within_it",
             "tempC_g",
             "temperature_c",
             "-50", // the register clamps at 0: -40 degrees
             Kind::tracks,
             {samples(1, 5, 1.5), {value(2.5, -40)}},
             5,
             ""},
        Case{"an_input_set_while_the_run_goes_on",
             "humidity_g",
             "humidity_pct",
             "50",
             Kind::tracks,
             // 60 from 5 s on: the sample at 5.5 s takes it, published at 6.5 s.
             {samples(1, 9, 1.5), {set(5, "60"), value(2.3, 50), value(6.5, 60)}},
             9,
             ""},
        Case{"light_between_the_instants_looked_at",
             "light_reading",
             "lux",
             "sine:center=400,amp=200,period=1s",
             Kind::tracks,
             // Any instant counts for the OPT3001: 700 units (448 lux) was passed at some
             // instant of every half second, 937 units (600 lux, the top) too.
             {{value(1.8, 700), value(2.9, 937)}},
             4,
             ""},
        Case{"light_in_another_unit_says_both",
             "light_reading",
             "lux",
             "400",
             Kind::tracks,
             // 400 lux is 625 in the driver's scaling (x 100 / 64); 400 is not.
             {{value(1.8, 625), value(2.9, 400)}},
             4,
             "light_reading published 400 at 2.900000s; opt3001.lux was 400 throughout the 2s "
             "before (625 as light_reading)"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(PlausibleTerms, TakesTheReadingsRowAndItsPartsRange) {
  const node::Reading& temperature = *node::find_reading("tempF_g");
  const PlausibilityTerms range = plausible_terms(Kind::in_range, temperature);
  // -40..125 degrees Celsius in Fahrenheit.
  EXPECT_DOUBLE_EQ(range.low, -40);
  EXPECT_DOUBLE_EQ(range.high, 257);
  EXPECT_EQ(range.after, 2 * kSecond);
  EXPECT_EQ(plausible_terms(Kind::tracks, temperature).lag, 3 * kSecond);
  EXPECT_EQ(plausible_terms(Kind::fresh, temperature).limit, 6 * kSecond);
  const PlausibilityTerms light =
      plausible_terms(Kind::in_range, *node::find_reading("light_reading"));
  // Full scale, 83865.6 lux, is mantissa 4095 at exponent 11: 4095 << 5 in the driver's scaling.
  EXPECT_DOUBLE_EQ(light.high, 131040);
  EXPECT_EQ(plausibility_summary(plausible_terms(Kind::tracks, *node::find_reading("raw_adc_1"))),
            "tracks within 0.5");
}

TEST(ReadingConversion, FollowsTheSketch) {
  using namespace node::reading_conversion;
  EXPECT_DOUBLE_EQ(temperature_of_register(0x6000), 21.875);
  EXPECT_DOUBLE_EQ(humidity_of_register(0x8000), 50);
  EXPECT_DOUBLE_EQ(fahrenheit(100), 212);
  // Exponent 1, mantissa 0x9C9 = 2505: 2505 >> 5 = 78 (the driver rounds down); exponent 7:
  // 0x123 << 1; exponent 12 and above unscaled.
  EXPECT_DOUBLE_EQ(light_of_register(0x19C9), 78);
  EXPECT_DOUBLE_EQ(light_of_register(0x7123), 0x123 << 1);
  EXPECT_DOUBLE_EQ(light_of_register(0xC123), 0x123);
}

} // namespace
} // namespace tavrel::sim
