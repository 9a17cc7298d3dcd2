// The results directory's files read and judged: what comes from DIR is taken only when it is of
// the shape the engines write, else it counts as missing.
#include "tools/tavrel-sweep/results.h"

#include "board/quote.h"
#include "node/run_report.h"
#include "tools/tavrel-sweep/campaign.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <sstream>

namespace tavrel::sweep {

namespace {

// The figures the table shows the worst of: a higher value is worse, but for `reports`.
struct KeyFigure {
  const char* path;
  bool lower_is_worse;
};
// Table order is also output order: the position of a row here is the index of its slot in the
// `worst` vector that summarise sizes, note_worst fills and worst_figures reads. `reports` is the
// one row where the lowest value is kept.
constexpr KeyFigure kKeyFigures[] = {
    {"latency_ms.max", false},       {"latency_ms.p99", false},       {"reports", true},
    {"channels.adc1.missed", false}, {"channels.adc2.missed", false}, {"bus.total.nacks", false},
    {"bus.total.timeouts", false},   {"wire_utilisation", false},     {"heap.used", false},
};

// Failed runs the table lists before it refers to summary.json for the rest.
constexpr std::size_t kFailuresShown = 20;

// The order of the rows in the table and of the counts in the summary. The first four are what
// result_from_text accepts from a file; "lost" is given only by summarise, to a run without a
// usable result. A verdict accepted there but not listed here would be counted and yet shown in
// neither output.
constexpr const char* kVerdicts[] = {"passed", "failed", "timeout", "error", "lost"};

// Six significant digits, not six decimals: 0.1234567 gives 0.123457 and 1234567 gives
// 1.23457e+06.
std::string number_text(double value) {
  std::ostringstream out;
  out << std::setprecision(6) << value;
  return out.str();
}

} // namespace

// The counterpart of plan_from_json, which looks these keys up by name, so the two must change
// together. An entry's timeout_key is not written: the reader derives it again from the key and
// run_timeout_s.
nlohmann::ordered_json plan_to_json(const PlanFile& plan) {
  nlohmann::ordered_json json;
  json["format"] = kPlanFormat;
  json["campaign"] = plan.campaign;
  json["sim"] = plan.sim;
  json["sim_build"] = plan.sim_build;
  json["out"] = plan.out;
  json["product"] = plan.product;
  json["run_timeout_s"] = plan.run_timeout_s;
  nlohmann::ordered_json runs = nlohmann::ordered_json::array();
  for (const PlanEntry& entry : plan.runs) {
    runs.push_back(
        {{"index", entry.index}, {"id", entry.id}, {"key", entry.key}, {"params", entry.params}});
  }
  json["runs"] = std::move(runs);
  return json;
}

namespace {

// A result's optional fields and the JSON type each must have when it is there (null counts as
// absent).
using JsonKind = bool (nlohmann::json::*)() const noexcept;
// `is` points to one of the type tests of nlohmann::json, so that a single loop can check fields
// of different types.
struct OptionalField {
  const char* key;
  JsonKind is;
};
// One field here of another type makes result_from_text refuse the whole result, and the run then
// counts as having none. Code that starts to read a further field of a result needs a row here.
constexpr OptionalField kOptionalResultFields[] = {
    {"report", &nlohmann::json::is_object},
    {"params", &nlohmann::json::is_object},
    {"run_page", &nlohmann::json::is_string},
    {"reproducer", &nlohmann::json::is_string},
    {"scenario", &nlohmann::json::is_string},
    {"host", &nlohmann::json::is_string},
    {"sim_build", &nlohmann::json::is_string},
    {"exit_status", &nlohmann::json::is_number_integer},
    {"signal", &nlohmann::json::is_number_integer},
    {"virtual_s", &nlohmann::json::is_number},
    {"wall_s", &nlohmann::json::is_number},
    {"index", &nlohmann::json::is_number_integer},
};

// The integer test holds for signed and unsigned numbers alike, so an exit_status of 0 or -1
// passes while 1.0 does not.
bool absent_or_of_its_kind(const nlohmann::json& json, const OptionalField& field) {
  const auto found = json.find(field.key);
  return found == json.end() || found->is_null() || ((*found).*field.is)();
}

// Absent, or a list of strings.
bool is_lines(const nlohmann::json& json, const char* key) {
  // Unlike the optional fields above, null is refused here: a present key must hold an array. An
  // empty array passes.
  const auto found = json.find(key);
  if (found == json.end()) {
    return true;
  }
  if (!found->is_array()) {
    return false;
  }
  return std::all_of(found->begin(), found->end(),
                     [](const nlohmann::json& line) { return line.is_string(); });
}

// Values must be strings even where they look like numbers: {"rate": "3"} passes and {"rate": 3}
// does not. An empty object passes.
template <class Json> bool is_params(const Json& params) {
  if (!params.is_object()) {
    return false;
  }
  for (const auto& item : params.items()) {
    if (!item.value().is_string()) {
      return false;
    }
  }
  return true;
}

// The pointer leads into `json`, so it holds only while that object lives and is not changed. A
// key whose value is null gives a pointer to that null, not nullptr, which is why callers test the
// type as well.
template <class Json> const Json* field(const Json& json, const char* key) {
  const auto found = json.find(key);
  return found == json.end() ? nullptr : &*found;
}

} // namespace

// Chains two hashes: the hash of the run's key is passed on into the hash of the limit's text, so
// the result depends on both. %.17g keeps every distinct double distinct: 30 gives "timeout 30 s"
// and 0.1 gives "timeout 0.10000000000000001 s". Changing this text changes the key, and timeouts
// already recorded would no longer match.
std::string timeout_key(const std::string& key, double run_timeout_s) {
  char limit[64];
  std::snprintf(limit, sizeof limit, "timeout %.17g s\n", run_timeout_s);
  return hex64(fnv1a(limit, fnv1a(key)));
}

// Stops at the first thing wrong, writes the reason to `*error` and returns nothing; a half-read
// plan is never handed out. `error` must not be null, and it is left untouched on success. Keys
// that are not looked up here are ignored.
std::optional<PlanFile> plan_from_json(const nlohmann::ordered_json& json, std::string* error) {
  const auto refuse = [error](const std::string& what) {
    *error = what;
    return std::optional<PlanFile>();
  };
  if (!json.is_object()) {
    return refuse("not a campaign plan (a JSON object)");
  }
  const auto* format = field(json, "format");
  if (format == nullptr || !format->is_string() || *format != kPlanFormat) {
    return refuse("not a campaign plan of this version (format " + std::string(kPlanFormat) + ")");
  }
  PlanFile plan;
  for (const auto& [key, target] :
       {std::pair<const char*, std::string*>{"campaign", &plan.campaign},
        {"sim", &plan.sim},
        {"sim_build", &plan.sim_build},
        {"out", &plan.out}}) {
    const auto* value = field(json, key);
    if (value == nullptr || !value->is_string()) {
      return refuse(std::string("its ") + key + " is not a string");
    }
    *target = value->get<std::string>();
  }
  const auto* product = field(json, "product");
  // Parsed text holds a whole number as unsigned only when it has no minus sign, fraction or
  // exponent, so -1 and 3.0 are both refused.
  if (product == nullptr || !product->is_number_unsigned()) {
    return refuse("its product is not a whole number");
  }
  plan.product = product->get<std::uint64_t>();
  const auto* timeout = field(json, "run_timeout_s");
  // Written as !(x > 0) rather than x <= 0 so that a NaN, for which every comparison is false, is
  // refused too.
  if (timeout == nullptr || !timeout->is_number() || !(timeout->get<double>() > 0)) {
    return refuse("its run_timeout_s is not a number above 0");
  }
  plan.run_timeout_s = timeout->get<double>();
  const auto* runs = field(json, "runs");
  if (runs == nullptr || !runs->is_array()) {
    return refuse("its runs are not a list");
  }
  plan.runs.reserve(runs->size());
  for (const auto& run : *runs) {
    // Entries are appended only once they have been checked, so the size of plan.runs is the
    // position of the run being read. The third run must therefore carry index 2.
    const std::string where = "run " + std::to_string(plan.runs.size());
    if (!run.is_object()) {
      return refuse(where + " is not an object");
    }
    const auto* index = field(run, "index");
    const auto* id = field(run, "id");
    const auto* key = field(run, "key");
    const auto* params = field(run, "params");
    if (index == nullptr || !index->is_number_unsigned() ||
        index->get<std::uint64_t>() != plan.runs.size()) {
      return refuse(where + ": its index is not its place in the plan");
    }
    if (id == nullptr || !id->is_string() || key == nullptr || !key->is_string()) {
      return refuse(where + ": its id or key is not a string");
    }
    if (params == nullptr || !is_params(*params)) {
      return refuse(where + ": its params are not an object of strings");
    }
    PlanEntry entry;
    entry.index = index->get<std::uint64_t>();
    entry.id = id->get<std::string>();
    entry.key = key->get<std::string>();
    entry.params = *params;
    // Needs run_timeout_s, which is why the limit is read before the runs.
    entry.timeout_key = timeout_key(entry.key, plan.run_timeout_s);
    // Ids name files in DIR: only the characters the planner makes.
    if (entry.id.empty() || entry.id.size() > 64 ||
        entry.id.find_first_not_of("0123456789abcdef-") != std::string::npos) {
      // Reached by an empty id, one of 65 characters or more, or one with any other character. As
      // '/' and '.' are not allowed, "runs/" + id + ".json" is always a plain name within runs.
      return refuse("a run id that is not the planner's: " + quote_excerpt(entry.id));
    }
    plan.runs.push_back(std::move(entry));
  }
  return plan;
}

std::optional<PlanFile> plan_from_text(std::string_view text, std::string* error) {
  // Ordered: each run's parameters keep the axis order the pages and tables show them in.
  const nlohmann::ordered_json json = nlohmann::ordered_json::parse(text, nullptr, false);
  // The `false` given to parse turns its exceptions off; malformed text comes back as a discarded
  // value instead.
  if (json.is_discarded()) {
    *error = "not JSON";
    return std::nullopt;
  }
  return plan_from_json(json, error);
}

// Compares what decides whether results carry over, not the campaign's name, simulator path,
// product or output directory. The entries' timeout_key needs no look of its own, being derived
// from the key and the limit, both compared here. Runs must stand in the same order.
bool same_runs(const PlanFile& a, const PlanFile& b) {
  if (a.sim_build != b.sim_build || a.run_timeout_s != b.run_timeout_s ||
      a.runs.size() != b.runs.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.runs.size(); ++i) {
    const PlanEntry& x = a.runs[i];
    const PlanEntry& y = b.runs[i];
    if (x.index != y.index || x.id != y.id || x.key != y.key || x.params != y.params) {
      return false;
    }
  }
  return true;
}

// Decides whether a file's text counts as the result of `entry`; every refusal looks the same to
// the caller. Later code leans on these checks: summarise and print_table read the verdict and the
// failure lines as strings without testing them again.
std::optional<nlohmann::json> result_from_text(std::string_view text, const PlanEntry& entry) {
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return std::nullopt;
  }
  // A missing field and one that is not a string both become empty text, which then fails the
  // comparisons below.
  const auto text_of = [&json](const char* key) -> std::string {
    const auto* value = field(json, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
  };
  const std::string verdict = text_of("verdict");
  if (verdict != "passed" && verdict != "failed" && verdict != "timeout" && verdict != "error") {
    return std::nullopt;
  }
  // A timeout holds for the wall-time limit it had; any other verdict for its run.
  const std::string& key = verdict == "timeout" ? entry.timeout_key : entry.key;
  // A timeout recorded under a 30 s limit does not match a plan with 60 s, while a "passed"
  // matches under either. The test for an empty key matters because text_of gives empty text for a
  // missing field: without it, an entry with no key would match a file with none.
  if (text_of("format") != kRunFormat || text_of("id") != entry.id || key.empty() ||
      text_of("key") != key) {
    return std::nullopt;
  }
  // Every field the engine reads later of the type it reads it as.
  if (!is_lines(json, "failures") || !is_lines(json, "log") ||
      !std::all_of(
          std::begin(kOptionalResultFields), std::end(kOptionalResultFields),
          [&json](const OptionalField& field) { return absent_or_of_its_kind(json, field); })) {
    return std::nullopt;
  }
  return json;
}

// {"a": "1", "b": "2"} becomes "a=1 b=2". Strings are put in as they are, without quotes or
// escapes, so print_table passes the line through terminal_text.
std::string params_line(const nlohmann::ordered_json& params) {
  std::string text;
  for (const auto& [key, value] : params.items()) {
    if (!text.empty()) {
      text += ' ';
    }
    text += key + '=' + (value.is_string() ? value.get<std::string>() : value.dump());
  }
  return text;
}

// Words made only of the listed characters stay bare; the rest go in single quotes, where a shell
// expands nothing. An empty word becomes '' and so remains an argument.
std::string shell_word(const std::string& word) {
  const bool plain =
      !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                              "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789_-./=:@%+,") == std::string::npos;
  if (plain) {
    return word;
  }
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      // A single quote cannot stand inside single quotes, so the string is closed, an escaped
      // quote added and the string opened again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// A lost run is not counted under "passed", so it is enough to fail the campaign. A plan without
// runs passes once summarise has set the count to 0.
bool Summary::passed() const {
  const auto found = verdicts.find("passed");
  return found != verdicts.end() && found->second == runs;
}

namespace {

// The worst value of a key figure so far, and the run it came from.
struct Worst {
  // Empty until some report has the figure; `run` is set together with it and points into the
  // plan's runs, so the plan must outlive it.
  std::optional<double> value;
  const PlanEntry* run = nullptr;
};

// Takes a run's report into the worst values of the key figures.
void note_worst(const nlohmann::json& report, const PlanEntry& entry, std::vector<Worst>& worst) {
  for (std::size_t f = 0; f < std::size(kKeyFigures); ++f) {
    const auto value = node::figure_at(report, kKeyFigures[f].path);
    if (!value) {
      continue;
    }
    // Strict comparison, so on a tie the earlier run in plan order stays: of 12, 14 and 14 the
    // second run is kept.
    const bool worse =
        !worst[f].value ||
        (kKeyFigures[f].lower_is_worse ? *value < *worst[f].value : *value > *worst[f].value);
    if (worse) {
      worst[f] = {value, &entry};
    }
  }
}

nlohmann::ordered_json worst_figures(const std::vector<Worst>& worst) {
  nlohmann::ordered_json worst_json = nlohmann::ordered_json::array();
  for (std::size_t f = 0; f < std::size(kKeyFigures); ++f) {
    // A figure that no report had gets no row at all, since the table reads each row's value as a
    // number.
    if (worst[f].value) {
      worst_json.push_back({{"figure", kKeyFigures[f].path},
                            {"worst_is", kKeyFigures[f].lower_is_worse ? "lowest" : "highest"},
                            {"value", *worst[f].value},
                            {"run", worst[f].run->id},
                            {"params", worst[f].run->params}});
    }
  }
  return worst_json;
}

// A run that did not pass, as the summary lists it: what failed and how to run it again.
nlohmann::ordered_json failure_of(const PlanFile& plan, const PlanEntry& entry,
                                  const std::string& verdict,
                                  const std::optional<nlohmann::json>& result) {
  // Built from the plan and not from the result, so a lost run has a command too.
  const std::string reproducer = shell_word(plan.sim) + " --scenario " +
                                 shell_word(plan.out + "/scenarios/" + entry.id + ".yaml");
  nlohmann::ordered_json failure = {{"run", entry.id},
                                    {"verdict", verdict},
                                    {"params", entry.params},
                                    {"failures", nlohmann::ordered_json::array()},
                                    {"reproducer", reproducer}};
  if (result) {
    failure["failures"] = result->value("failures", nlohmann::json::array());
  }
  return failure;
}

} // namespace

// Asks `result_of` once for each run, in plan order; no value means the run is lost. A result that
// is given must hold a string "verdict", or the read below throws.
Summary summarise(const PlanFile& plan,
                  const std::function<std::optional<nlohmann::json>(const PlanEntry&)>& result_of) {
  Summary summary;
  summary.runs = plan.runs.size();
  for (const char* verdict : kVerdicts) {
    summary.verdicts[verdict] = 0;
  }
  std::vector<Worst> worst(std::size(kKeyFigures));
  nlohmann::ordered_json unbalanced = nlohmann::ordered_json::array();
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const PlanEntry& entry : plan.runs) {
    const auto result = result_of(entry);
    const std::string verdict = result ? result->at("verdict").get<std::string>() : "lost";
    ++summary.verdicts[verdict];
    results.push_back({{"run", entry.id},
                       {"index", entry.index},
                       {"verdict", verdict},
                       {"file", result ? nlohmann::ordered_json("runs/" + entry.id + ".json")
                                       : nlohmann::ordered_json()}});
    if (verdict != "passed") {
      failed.push_back(failure_of(plan, entry, verdict, result));
    }
    // By now the run is counted and, if need be, listed as failed; only the figures and the ledger
    // check are skipped. The type is tested because a null report is let through by
    // result_from_text.
    if (!result || !result->contains("report") || !(*result)["report"].is_object()) {
      continue;
    }
    const nlohmann::json& report = (*result)["report"];
    note_worst(report, entry, worst);
    // `report` is const, so operator[] must not be used on an absent key; contains goes first. A
    // report without the field is not listed as unbalanced.
    if (report.contains("ledger_balanced") && report["ledger_balanced"] == false) {
      unbalanced.push_back({{"run", entry.id},
                            {"params", entry.params},
                            {"channels", report.value("channels", nlohmann::json())}});
    }
  }
  nlohmann::ordered_json& json = summary.json;
  json["format"] = kSummaryFormat;
  json["campaign"] = plan.campaign;
  json["out"] = plan.out;
  json["sim"] = plan.sim;
  json["sim_build"] = plan.sim_build;
  json["runs"] = summary.runs;
  json["passed"] = summary.passed();
  nlohmann::ordered_json verdicts;
  for (const char* verdict : kVerdicts) {
    verdicts[verdict] = summary.verdicts[verdict];
  }
  json["verdicts"] = verdicts;
  json["worst"] = worst_figures(worst);
  json["unbalanced"] = std::move(unbalanced);
  json["failed"] = std::move(failed);
  json["results"] = std::move(results);
  return summary;
}

void print_table(std::ostream& out, const PlanFile& plan, const Summary& summary) {
  out << "campaign " << terminal_text(plan.campaign) << ": " << summary.runs << " runs, "
      << (summary.passed() ? "passed" : "FAILED") << "\n\n";
  out << "  verdict      runs\n";
  for (const char* verdict : kVerdicts) {
    out << "  " << std::left << std::setw(10) << verdict << std::right << std::setw(7)
        << summary.verdicts.at(verdict) << '\n';
  }
  // Summary is const here, so its JSON must already have "worst", "unbalanced" and "failed".
  // summarise writes all three, as empty arrays when there is nothing to list.
  const auto& worst = summary.json["worst"];
  if (!worst.empty()) {
    out << "\n  figure                  worst       run\n";
    for (const auto& row : worst) {
      out << "  " << std::left << std::setw(22) << row["figure"].get<std::string>() << std::right
          << std::setw(9) << number_text(row["value"].get<double>()) << "   "
          << row["run"].get<std::string>() << "  " << terminal_text(params_line(row["params"]))
          << '\n';
    }
  }
  const auto& unbalanced = summary.json["unbalanced"];
  out << "\n  unbalanced ledgers: " << (unbalanced.empty() ? "none" : "") << '\n';
  for (const auto& row : unbalanced) {
    out << "    " << row["run"].get<std::string>() << "  "
        << terminal_text(params_line(row["params"])) << '\n';
  }
  const auto& failed = summary.json["failed"];
  if (!failed.empty()) {
    out << "\n  runs that did not pass:\n";
    std::size_t shown = 0;
    for (const auto& row : failed) {
      // The count is compared before it is raised, so 20 failures print in full without this note,
      // and 25 print 20 and then "5 more".
      if (shown++ == kFailuresShown) {
        out << "    ... and " << failed.size() - kFailuresShown
            << " more: summary.json and junit.xml name every one with its reproducer\n";
        break;
      }
      out << "    " << row["run"].get<std::string>() << "  " << row["verdict"].get<std::string>()
          << "  " << terminal_text(params_line(row["params"])) << '\n';
      for (const auto& line : row["failures"]) {
        out << "      " << terminal_text(line.get<std::string>()) << '\n';
      }
      out << "      reproduce: " << terminal_text(row["reproducer"].get<std::string>()) << '\n';
    }
  }
}

} // namespace tavrel::sweep
