/*
 * Turns a finished run's record and the request that started it into one HTML page. `run_page`
 * joins the section strings in reading order, then passes them to `html::render` together with the
 * JSON from `page_data`. The sections hold tables and empty chart boxes, while the numbers for the
 * charts travel in the JSON, so chart ids and expectation indexes have to agree between the two.
 * `page_instants` works from a scenario instead of a record: it lists expectation times, and
 * `serial_section` shows the lines around a time only where `record.around` holds exactly that
 * instant.
 */
#include "render/run_page.h"

#include "node/schematic.h"

#include "board/host_text.h"
#include "render/html_page.h"
#include "render/page_assets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace tavrel::sim {

namespace {

// "adc1 (0x49)": converter channel `channel` as ConverterReadings counts them, from the schematic.
std::string channel_label(std::size_t channel) {
  // The channel number is used directly as an index into `kSchematic`, so the schematic's first
  // entries must be the converters in channel order. Putting another part ahead of them would put
  // the wrong name on the readings in `page_data`.
  const node::PartSite& site = node::kSchematic[channel];
  char label[48];
  std::snprintf(label, sizeof label, "%s (0x%02X)", site.name, site.address);
  return label;
}

using Json = nlohmann::ordered_json;

double seconds(Picoseconds t) {
  return to_seconds(t);
}

// Gives two parallel arrays instead of an array of pairs: `t[i]` in seconds belongs to `v[i]`.
// Points keep the order they have in the record, and an empty series gives two empty arrays.
Json series_json(const std::string& name, const std::vector<MinMaxSeries::Point>& series) {
  Json t = Json::array();
  Json v = Json::array();
  for (const MinMaxSeries::Point& point : series) {
    t.push_back(seconds(point.at));
    v.push_back(point.value);
  }
  return Json{{"name", name}, {"t", std::move(t)}, {"v", std::move(v)}};
}

// A shell word the user can paste back: quoted only when it needs to be.
std::string shell_word(const std::string& word) {
  // An empty word has to be quoted too, or it would vanish from the pasted command and shift the
  // arguments after it. Anything outside this list, such as a space, `$` or `;`, also sends the
  // word to the quoting below.
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789_-+=/.,:@%") == std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  for (char c : word) {
    // A single-quoted shell string cannot hold a quote, so each one closes the string, adds an
    // escaped quote and opens the string again: it's becomes 'it'\''s'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// Strings are returned bare because `dump` would put them in quotes and escape them. Numbers and
// booleans go through `dump`, so they read as they do in JSON: true, 0.25. The result is not
// HTML-escaped; callers do that.
std::string figure_text(const Json& value) {
  if (value.is_null()) {
    return "none";
  }
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return value.dump();
}

// A cell that shows one figure of the run report, named by its dotted path so that what a person
// reads can be checked against --stats-json.
std::string figure_cell(const Json& figures, const std::string& path, const char* tag = "td") {
  const Json* node = &figures;
  std::size_t start = 0;
  while (node != nullptr) {
    // For "latency_ms.p50" the first pass finds the dot at 10 and takes "latency_ms", then the
    // next starts at 11, finds no dot and takes "p50". In that last pass `dot - start` is a huge
    // number, which `substr` cuts to the end of the path. A key that itself contains a dot cannot
    // be reached this way.
    const std::size_t dot = path.find('.', start);
    const std::string key = path.substr(start, dot - start);
    // The `contains` test must come first, since `[]` on a const object may not be given a missing
    // key. A missing step makes `node` null, which ends the loop, and the cell then reads "none",
    // just as for a figure that is null.
    node = node->is_object() && node->contains(key) ? &(*node)[key] : nullptr;
    if (dot == std::string::npos) {
      break;
    }
    start = dot + 1;
  }
  static const Json null_value;
  const Json& value = node != nullptr ? *node : null_value;
  return std::string("<") + tag + " class=\"figure\" data-figure=\"" + html::escape(path) + "\">" +
         html::escape(figure_text(value)) + "</" + tag + ">";
}

// Reads a count for arithmetic, where `figure_cell` reads it for display. A missing key gives 0,
// and so does a number stored as a signed integer or a fraction, so counts have to be put into the
// figures as unsigned values to show up in the bars and equations.
std::uint64_t count_at(const Json& channel, const char* key) {
  return channel.contains(key) && channel[key].is_number_unsigned()
             ? channel[key].get<std::uint64_t>()
             : 0;
}

// Without `from` the answer is "end of run" whatever `until` holds. With both it is a window, and
// with `from` alone a single instant.
std::string time_text(std::optional<Picoseconds> from, std::optional<Picoseconds> until) {
  if (!from) {
    return "end of run";
  }
  if (until) {
    return format_seconds_short(*from) + " .. " + format_seconds_short(*until);
  }
  return format_seconds_short(*from);
}

// The output is meant for a `pre` block: times are right-aligned in 14 characters with
// microseconds, so the texts line up until a time needs more than seven digits before the point.
// `visible_text` runs before `escape`, so what it puts in place of unprintable bytes is escaped
// along with the rest.
void append_lines(std::string& out, const std::vector<SerialLine>& lines) {
  for (const SerialLine& line : lines) {
    char when[32];
    std::snprintf(when, sizeof when, "%14.6f", seconds(line.end));
    out += "<span class=\"t\">" + std::string(when) + " s</span>  " +
           html::escape(html::visible_text(line.text)) + "\n";
  }
}

// Serves both the chart data and the table in `charts_section`, so the two show the same windows.
// Times are given twice for that reason: as numbers in seconds to draw with and as text to print.
Json fault_windows(const RunRecord& record) {
  Json out = Json::array();
  for (const FaultWindow& window : record.faults) {
    out.push_back(Json{{"device", window.device},
                       {"fault", window.fault},
                       {"from", seconds(window.from)},
                       {"until", seconds(window.until)},
                       {"from_text", format_seconds_short(window.from)},
                       {"until_text", format_seconds_short(window.until)}});
  }
  return out;
}

// The latency histogram from the run report's 1 µs bins, gathered into at most 100 bars.
Json latency_json(const Json& figures, const std::vector<std::uint64_t>& bins) {
  // `figures` is const here, so `[]` cannot add a missing key and must not meet one: `latency_ms`
  // and its three members have to be present, even if null. With no bins these three are the whole
  // result.
  Json latency{{"p50", figures["latency_ms"]["p50"]},
               {"p99", figures["latency_ms"]["p99"]},
               {"max", figures["latency_ms"]["max"]}};
  if (!bins.empty()) {
    const std::size_t in_range = bins.size() - 1; // the last bin holds what is over the range
    // The highest bin that holds anything, so the chart ends where the data does. If no bin in
    // range was hit it stays 0, which gives a single bar with count 0.
    std::size_t last = 0;
    for (std::size_t i = 0; i < in_range; ++i) {
      if (bins[i] != 0) {
        last = i;
      }
    }
    // The added 1 keeps the width from being 0 and the bars at 100 or fewer. With `last` 99 the
    // width is 1 and there are 100 bars; with `last` 250 it is 3, and bars start at 0, 3 and so on
    // to 249, which makes 84.
    const std::size_t width = last / 100 + 1;
    Json edges = Json::array();
    Json counts = Json::array();
    for (std::size_t first = 0; first <= last; first += width) {
      std::uint64_t count = 0;
      // The last bar may reach past the range and must not take in the over-range bin. With 250
      // bins in range and `last` 249, the width is 3 and the final bar would cover 249 to 251; the
      // limit leaves it only bin 249.
      for (std::size_t i = first; i < std::min(first + width, in_range); ++i) {
        count += bins[i];
      }
      // Bin i holds ((i-1) µs, i µs]: the bar's upper edge in milliseconds.
      edges.push_back(static_cast<double>(first + width - 1) / 1000.0);
      counts.push_back(count);
    }
    latency["bin_ms"] = static_cast<double>(width) / 1000.0;
    latency["edges_ms"] = std::move(edges);
    latency["counts"] = std::move(counts);
    latency["over_range"] = bins.back();
  }
  return latency;
}

// Builds the data half of the page. The keys returned are present in any run: without a scenario
// `steps` is an empty array, and without a verdict on expectations `expectations` is one.
Json page_data(const RunRecord& record, const RunPageRequest& request) {
  const Json& figures = record.figures;
  const std::vector<ExpectationOutcome>* outcomes = record.judged ? &record.outcomes : nullptr;
  Json charts = Json::array();
  // The return type is spelled out because a plain lambda would return the vector by value and
  // copy the whole series at each use.
  const auto sampled = [&record](std::size_t index) -> const std::vector<MinMaxSeries::Point>& {
    return record.sampled[index];
  };
  // Each `id` here must have a box named "chart-" plus that id in `charts_section`, so adding or
  // renaming a chart means changing both. `Json::array` is written out because bare braces let the
  // library choose between an array and an object from what they contain.
  charts.push_back(
      Json{{"id", "converters"},
           {"title", "Converter readings (code)"},
           {"series", Json::array({series_json(channel_label(0), record.converters[0]),
                                   series_json(channel_label(1), record.converters[1])})}});
  // `kChartedVariables` and `record.sampled` are read with the same index, while the titles are
  // fixed text. Reordering the variables would therefore put a series under the wrong title: 0 is
  // taken as humidity, 1 as temperature, 2 as light, 3 and 4 as the rate codes.
  charts.push_back(
      Json{{"id", "humidity"},
           {"title", "Humidity (%RH)"},
           {"series", Json::array({series_json(std::string(kChartedVariables[0]), sampled(0))})}});
  charts.push_back(
      Json{{"id", "temperature"},
           {"title", "Temperature (\u00b0C)"},
           {"series", Json::array({series_json(std::string(kChartedVariables[1]), sampled(1))})}});
  charts.push_back(
      Json{{"id", "light"},
           {"title", "Light (reading)"},
           {"series", Json::array({series_json(std::string(kChartedVariables[2]), sampled(2))})}});
  // The fixed range leaves half a step below code 0 and above code 7, so a line at either end does
  // not lie on the chart's edge.
  charts.push_back(
      Json{{"id", "rate"},
           {"title", "Rate code"},
           {"step", true},
           {"range", Json::array({-0.5, 7.5})},
           // The code asked for under the code in force, which mostly equals it.
           {"wide", std::string(kRateCodeVariable)},
           {"series", Json::array({series_json(std::string(kChartedVariables[3]), sampled(3)),
                                   series_json(std::string(kChartedVariables[4]), sampled(4))})}});
  charts.push_back(
      Json{{"id", "reports"},
           {"title", "Reports a second"},
           {"step", true},
           {"series", Json::array({series_json("reports/s", record.reports_per_second)})}});
  charts.push_back(Json{{"id", "wire"},
                        {"title", "Wire utilisation (% of each second)"},
                        {"step", true},
                        {"series", Json::array({series_json("wire %", record.wire_utilisation)})}});

  Json steps = Json::array();
  if (request.scenario != nullptr) {
    for (const ScenarioStep& step : request.scenario->steps) {
      steps.push_back(Json{{"t", seconds(step.at)}, {"label", step_label(step)}});
    }
  }

  Json latency = latency_json(figures, record.latency_bins);

  Json expectations = Json::array();
  if (outcomes != nullptr) {
    for (const ExpectationOutcome& outcome : *outcomes) {
      // Outcomes are written in record order without skipping, because the rows in
      // `expectations_section` and the headings in `serial_section` carry the same position as
      // `data-index`. A null time marks an outcome that has no instant to show.
      expectations.push_back(
          Json{{"held", outcome.held},
               {"from", outcome.from ? Json(seconds(*outcome.from)) : Json(nullptr)},
               {"until", outcome.until ? Json(seconds(*outcome.until)) : Json(nullptr)}});
    }
  }
  return Json{{"end_s", seconds(record.end)},  {"charts", std::move(charts)},
              {"steps", std::move(steps)},     {"faults", fault_windows(record)},
              {"latency", std::move(latency)}, {"expectations", std::move(expectations)}};
}

std::string page_header(const RunRecord& record, const RunPageRequest& request) {
  using html::escape;
  const Json& figures = record.figures;
  const std::string& verdict = record.verdict;
  const std::string ended = describe(record.end_reason);
  std::string out;
  std::string command;
  for (const std::string& word : request.command_line) {
    command += (command.empty() ? "" : " ") + shell_word(word);
  }
  // Only these two verdicts get the good style. Any other text counts as bad, so a new successful
  // verdict has to be added here.
  const bool good = verdict == "passed" || verdict == "ended";
  const std::string title =
      request.scenario != nullptr ? "scenario " + request.scenario->path : std::string("run");
  out += "<header>\n<h1>tavrel-sim " + escape(title) + ": <span id=\"verdict\" class=\"verdict " +
         std::string(good ? "good" : "bad") + "\">" + escape(verdict) + "</span></h1>\n";
  out += "<table class=\"facts\">\n";
  // The button's `data-copy` holds the id of the element with the command, so the two names must
  // change together.
  out += "<tr><th>command</th><td><code id=\"command\">" + escape(command) +
         "</code> <button type=\"button\" id=\"copy-command\" class=\"copy\" "
         "data-copy=\"command\">copy</button></td></tr>\n";
  out += "<tr><th>version</th><td id=\"version\">tavrel-sim " +
         escape(std::string(simulator_version())) + "</td></tr>\n";
  out += "<tr><th>seed</th><td id=\"seed\">" + std::to_string(request.seed) + "</td></tr>\n";
  out += "<tr><th>duration</th><td>" +
         escape(request.duration ? format_exact(*request.duration) : std::string("until stopped")) +
         " asked; <span class=\"figure\" data-figure=\"virtual_s\">" +
         escape(figure_text(figures["virtual_s"])) + "</span> s of virtual time ran in " +
         "<span class=\"figure\" data-figure=\"wall_s\">" + escape(figure_text(figures["wall_s"])) +
         "</span> s</td></tr>\n";
  // The detail follows only when it is a string that is not empty. The description of the end
  // reason comes last in brackets, and is left out when it is empty or would merely repeat the
  // `ended` figure.
  out += "<tr><th>ended</th><td>" + figure_cell(figures, "ended", "span") +
         (figures["ended_detail"].is_string() && !figures["ended_detail"].get<std::string>().empty()
              ? ": " + escape(figures["ended_detail"].get<std::string>())
              : std::string()) +
         (ended.empty() || ended == figure_text(figures["ended"]) ? std::string()
                                                                  : " (" + escape(ended) + ")") +
         "</td></tr>\n";
  out += "</table>\n</header>\n";
  return out;
}

std::string expectations_section(const std::vector<ExpectationOutcome>& outcomes_list) {
  using html::escape;
  const std::vector<ExpectationOutcome>* outcomes = &outcomes_list;
  std::string out;
  {
    std::size_t failed = 0;
    for (const ExpectationOutcome& outcome : *outcomes) {
      failed += outcome.held ? 0 : 1;
    }
    out += "<section id=\"expectations\">\n<h2>Expectations: " +
           std::to_string(outcomes->size() - failed) + " held, " + std::to_string(failed) +
           " failed</h2>\n<p class=\"hint\">Click a row with a time to zoom every chart to "
           "it.</p>\n<table class=\"expectations\">\n<thead><tr><th>result</th><th>where</th>"
           "<th>expected</th><th>seen</th><th>time</th></tr></thead>\n<tbody>\n";
    for (std::size_t i = 0; i < outcomes->size(); ++i) {
      const ExpectationOutcome& outcome = (*outcomes)[i];
      // `tabindex` is given only to rows with a start time, the ones that can zoom the charts, so
      // the keyboard skips the others. The expected column falls back to the message when no
      // expected text was recorded, and the seen column is filled only for failures.
      out += "<tr class=\"expectation " + std::string(outcome.held ? "held" : "failed") +
             "\" data-index=\"" + std::to_string(i) + "\"" +
             (outcome.from ? " tabindex=\"0\"" : "") + "><td class=\"result\">" +
             (outcome.held ? "pass" : "FAIL") + "</td><td>" + escape(outcome.place) + "</td><td>" +
             escape(outcome.expected.empty() ? outcome.message : outcome.expected) + "</td><td>" +
             escape(outcome.held ? std::string() : outcome.seen) + "</td><td>" +
             escape(time_text(outcome.from, outcome.until)) + "</td></tr>\n";
    }
    out += "</tbody>\n</table>\n</section>\n";
  }
  return out;
}

std::string charts_section(const RunRecord& record, const RunPageRequest& request) {
  using html::escape;
  std::string out;
  out += "<section id=\"charts\">\n<h2>Time series</h2>\n<p class=\"hint\">Drag across a chart to "
         "zoom all of them, shift-drag to pan, double-click to see the whole run. Dashed lines "
         "are scenario steps; shaded bands are fault windows. Long runs are decimated by min "
         "and max: a spike stays visible.</p>\n";
  out += "<p id=\"window\">showing <span id=\"window-from\"></span> s to <span "
         "id=\"window-until\"></span> s <button type=\"button\" id=\"reset-zoom\">whole "
         "run</button></p>\n";
  out += "<noscript><p>The charts need the page's script; the tables do not.</p></noscript>\n";
  // These boxes stay empty in the markup. Their ids repeat the ones set in `page_data`, and their
  // order here is the order on the page.
  for (const char* id :
       {"converters", "humidity", "temperature", "light", "rate", "reports", "wire"}) {
    out += "<div class=\"chart-box\"><div class=\"chart\" id=\"chart-" + std::string(id) +
           "\"></div></div>\n";
  }
  if (request.scenario != nullptr && !request.scenario->steps.empty()) {
    out += "<h3>Scenario steps</h3>\n<table class=\"steps\"><thead><tr><th>time</th><th>step</th>"
           "</tr></thead><tbody>\n";
    for (const ScenarioStep& step : request.scenario->steps) {
      out += "<tr><td>" + escape(format_seconds_short(step.at)) + "</td><td>" +
             escape(step_label(step)) + "</td></tr>\n";
    }
    out += "</tbody></table>\n";
  }
  const Json faults = fault_windows(record);
  if (!faults.empty()) {
    out += "<h3>Fault windows</h3>\n<table class=\"faults\"><thead><tr><th>device</th>"
           "<th>fault</th><th>from</th><th>until</th></tr></thead><tbody>\n";
    for (const Json& fault : faults) {
      out += "<tr><td>" + escape(fault["device"].get<std::string>()) + "</td><td>" +
             escape(fault["fault"].get<std::string>()) + "</td><td>" +
             escape(fault["from_text"].get<std::string>()) + "</td><td>" +
             escape(fault["until_text"].get<std::string>()) + "</td></tr>\n";
    }
    out += "</tbody></table>\n";
  }
  out += "</section>\n";
  return out;
}

// Shows each channel's conversions three ways: as counts, as a bar of shares, and as two sums
// worked out again here from the counts. The heading's `ledger_balanced` is taken from the figures
// and is not derived from those sums.
std::string ledger_section(const Json& figures) {
  using html::escape;
  std::string out;
  out += "<section id=\"ledger\">\n<h2>Conversion ledger: <span class=\"figure\" "
         "data-figure=\"ledger_balanced\">" +
         escape(figure_text(figures["ledger_balanced"])) +
         "</span> (balanced)</h2>\n<table class=\"ledger\">\n<thead><tr><th>channel</th>"
         "<th>made</th><th>read</th><th>missed</th><th>unread at end</th><th>reported</th>"
         "<th>replaced</th><th>pending</th><th>where each conversion went</th></tr></thead>\n"
         "<tbody>\n";
  const Json& channels = figures["channels"];
  for (auto it = channels.begin(); it != channels.end(); ++it) {
    const std::string name = it.key();
    const Json& c = it.value();
    const std::string p = "channels." + name + ".";
    out += "<tr><th>" + escape(name) + "</th>";
    for (const char* key :
         {"made", "read", "missed", "unread_at_end", "reported", "replaced", "pending"}) {
      out += figure_cell(figures, p + key);
    }
    const std::uint64_t made = count_at(c, "made");
    out += "<td><div class=\"bar\" role=\"img\" aria-label=\"ledger of " + escape(name) + "\">";
    // "read" is left out because it is itself the sum of reported, replaced and pending. When both
    // equations below hold, these five parts add up to made and the bar is exactly full.
    for (const char* key : {"reported", "replaced", "pending", "missed", "unread_at_end"}) {
      const std::uint64_t n = count_at(c, key);
      // Skips parts with nothing to show and keeps the division below from having made as 0.
      // Otherwise 150 reported out of 200 made gives a width of 75.000 percent.
      if (n == 0 || made == 0) {
        continue;
      }
      char width[32];
      std::snprintf(width, sizeof width, "%.3f",
                    100.0 * static_cast<double>(n) / static_cast<double>(made));
      out += "<span class=\"seg seg-" + std::string(key) + "\" style=\"width:" + width +
             "%\" title=\"" + key + " " + std::to_string(n) + "\"></span>";
    }
    out += "</div></td></tr>\n";
    const std::uint64_t read = count_at(c, "read");
    const std::uint64_t missed = count_at(c, "missed");
    const std::uint64_t unread = count_at(c, "unread_at_end");
    const std::uint64_t reported = count_at(c, "reported");
    const std::uint64_t replaced = count_at(c, "replaced");
    const std::uint64_t pending = count_at(c, "pending");
    // Each conversion made must have been read, missed or left unread, and each one read must have
    // been reported, replaced or still be pending. Made 10 with read 7, missed 2 and unread 1
    // balances; with missed 1 it would not, and the row shows an unequal sign and the bad style.
    const bool first = made == read + missed + unread;
    const bool second = read == reported + replaced + pending;
    out += "<tr class=\"equations\"><td></td><td colspan=\"8\"><span class=\"equation " +
           std::string(first ? "good" : "bad") + "\">made " + std::to_string(made) +
           (first ? " = " : " \u2260 ") + "read " + std::to_string(read) + " + missed " +
           std::to_string(missed) + " + unread at end " + std::to_string(unread) + ": " +
           (first ? "balanced" : "NOT balanced") + "</span><br><span class=\"equation " +
           std::string(second ? "good" : "bad") + "\">read " + std::to_string(read) +
           (second ? " = " : " \u2260 ") + "reported " + std::to_string(reported) + " + replaced " +
           std::to_string(replaced) + " + pending " + std::to_string(pending) + ": " +
           (second ? "balanced" : "NOT balanced") + "</span></td></tr>\n";
  }
  out += "</tbody>\n</table>\n<p class=\"legend\"><span class=\"seg seg-reported\"></span> "
         "reported <span class=\"seg seg-replaced\"></span> replaced <span class=\"seg "
         "seg-pending\"></span> pending <span class=\"seg seg-missed\"></span> missed <span "
         "class=\"seg seg-unread_at_end\"></span> unread at end</p>\n</section>\n";
  return out;
}

std::string reports_and_bus_sections(const Json& figures) {
  using html::escape;
  std::string out;
  out += "<section id=\"reports-latency\">\n<h2>Reports and latency</h2>\n<table class=\"figures\">"
         "\n<tr><th>reports</th>" +
         figure_cell(figures, "reports") + "</tr>\n<tr><th>serial bytes</th>" +
         figure_cell(figures, "serial_bytes") + "</tr>\n<tr><th>wire utilisation</th>" +
         figure_cell(figures, "wire_utilisation") + "</tr>\n<tr><th>latency p50 (ms)</th>" +
         figure_cell(figures, "latency_ms.p50") + "</tr>\n<tr><th>latency p99 (ms)</th>" +
         figure_cell(figures, "latency_ms.p99") + "</tr>\n<tr><th>latency max (ms)</th>" +
         figure_cell(figures, "latency_ms.max") + "</tr>\n<tr><th>kernel heap used (bytes)</th>" +
         figure_cell(figures, "heap.used") + "</tr>\n<tr><th>kernel heap size (bytes)</th>" +
         figure_cell(figures, "heap.size") + "</tr>\n</table>\n";
  out += "<div class=\"chart-box\"><div class=\"chart\" id=\"chart-latency\"></div></div>\n"
         "</section>\n";

  // The bus.
  out += "<section id=\"bus\">\n<h2>Bus</h2>\n<table class=\"bus\">\n<thead><tr><th>address</th>"
         "<th>part</th><th>transactions</th><th>NACKs</th><th>time-outs</th></tr></thead>\n"
         "<tbody>\n";
  const Json& bus = figures["bus"];
  for (auto it = bus.begin(); it != bus.end(); ++it) {
    const std::string address = it.key();
    // The total row has no part name, and an address that matches no part in the schematic keeps
    // "(none)".
    std::string part = address == "total" ? "" : "(none)";
    for (const node::PartSite& site : node::kSchematic) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", site.address);
      // Addresses are compared as text, so the keys under `bus` must use this same form, two
      // upper-case digits after 0x: "0x4a" would not match "0x4A".
      if (address == hex) {
        part = site.name;
      }
    }
    out += "<tr" + std::string(address == "total" ? " class=\"total\"" : "") + "><th>" +
           escape(address) + "</th><td>" + escape(part) + "</td>" +
           figure_cell(figures, "bus." + address + ".transactions") +
           figure_cell(figures, "bus." + address + ".nacks") +
           figure_cell(figures, "bus." + address + ".timeouts") + "</tr>\n";
  }
  out += "</tbody>\n</table>\n</section>\n";
  return out;
}

std::string serial_section(const RunRecord& record) {
  using html::escape;
  const std::vector<ExpectationOutcome>* outcomes = record.judged ? &record.outcomes : nullptr;
  std::string out;
  out += "<section id=\"serial\">\n<h2>Serial line: " + std::to_string(record.lines) +
         " lines</h2>\n<p class=\"hint\">Each line with the time its last byte left the wire; "
         "bytes that are not printable are shown as \\xNN.</p>\n";
  if (outcomes != nullptr) {
    for (std::size_t i = 0; i < outcomes->size(); ++i) {
      const ExpectationOutcome& outcome = (*outcomes)[i];
      // Only failed expectations with a time get an excerpt; a failure without one has no instant
      // to look around.
      if (outcome.held || !outcome.from) {
        continue;
      }
      std::vector<const LinesAround*> around;
      for (const LinesAround& instant : record.around) {
        // The match is exact to the picosecond, so the record must have been given the very same
        // values as the expectation. A window can yield two excerpts, one at its start and one at
        // its end, and expectations that share an instant each show it again.
        if (instant.at == *outcome.from || (outcome.until && instant.at == *outcome.until)) {
          around.push_back(&instant);
        }
      }
      for (const LinesAround* instant : around) {
        out += "<h3 class=\"around\" data-index=\"" + std::to_string(i) + "\">Around " +
               escape(format_seconds_short(instant->at)) + " (" + escape(outcome.place) +
               ")</h3>\n<pre class=\"lines\">";
        append_lines(out, instant->before);
        out += "<span class=\"instant\">---- " + escape(format_seconds_short(instant->at)) +
               " ----</span>\n";
        append_lines(out, instant->after);
        out += "</pre>\n";
      }
    }
  }
  out += "<h3>First lines</h3>\n<pre class=\"lines\" id=\"first-lines\">";
  append_lines(out, record.first_lines);
  out += "</pre>\n<h3>Last lines</h3>\n<pre class=\"lines\" id=\"last-lines\">";
  append_lines(out, record.last_lines);
  out += "</pre>\n</section>\n";
  return out;
}

} // namespace

// The expectations section appears only for a judged run, so its absence differs from a judged run
// with 0 held and 0 failed. Scenario path and verdict also go into the page title.
std::string run_page(const RunRecord& record, const RunPageRequest& request) {
  std::string body = page_header(record, request);
  if (record.judged) {
    body += expectations_section(record.outcomes);
  }
  body += charts_section(record, request);
  body += ledger_section(record.figures);
  body += reports_and_bus_sections(record.figures);
  body += serial_section(record);
  html::Page page;
  page.kind = "run";
  page.title =
      "tavrel-sim: " + (request.scenario != nullptr ? request.scenario->path : std::string("run")) +
      " " + record.verdict;
  page.body = std::move(body);
  page.data = page_data(record, request);
  return html::render(page);
}

// Times come in the scenario's order, not sorted, and repeat when expectations share one, so a
// caller that needs them ordered or unique must see to that.
std::vector<Picoseconds> page_instants(const Scenario& scenario) {
  std::vector<Picoseconds> instants;
  for (const ScenarioExpectation& expectation : scenario.expectations) {
    switch (expectation.kind) {
    case ScenarioExpectation::Kind::variable:
    case ScenarioExpectation::Kind::variable_within:
    case ScenarioExpectation::Kind::serial_seen:
    case ScenarioExpectation::Kind::line_matches:
      instants.push_back(expectation.at);
      break;
    case ScenarioExpectation::Kind::reports:
    case ScenarioExpectation::Kind::variable_during:
      // A window from 2 s until 5 s adds both times; one with no end adds only its start.
      instants.push_back(expectation.from);
      if (expectation.until) {
        instants.push_back(*expectation.until);
      }
      break;
    default:
      break; // at the run's end, which the last lines show, or known only as the run goes
    }
  }
  return instants;
}

} // namespace tavrel::sim
