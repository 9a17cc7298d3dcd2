#include "tools/tavrel-sweep/results.h"

#include "board/quote.h"
#include "node/run_report.h"

#include "tools/tavrel-sim/base/outputs.h"
#include "tools/tavrel-sim/outputs/junit.h"
#include "tools/tavrel-sweep/campaign.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <sstream>

namespace tavrel::sweep {

namespace {

// The figures the table shows the worst of: a higher value is worse, but for `reports`.
struct KeyFigure {
  const char* path;
  bool lower_is_worse;
};
constexpr KeyFigure kKeyFigures[] = {
    {"latency_ms.max", false},       {"latency_ms.p99", false},       {"reports", true},
    {"channels.adc1.missed", false}, {"channels.adc2.missed", false}, {"bus.total.nacks", false},
    {"bus.total.timeouts", false},   {"wire_utilisation", false},     {"heap.used", false},
};

// Failed runs the table lists before it refers to summary.json for the rest.
constexpr std::size_t kFailuresShown = 20;

constexpr const char* kVerdicts[] = {"passed", "failed", "timeout", "error", "lost"};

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

std::string number_text(double value) {
  std::ostringstream out;
  out << std::setprecision(6) << value;
  return out.str();
}

} // namespace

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

std::optional<PlanFile> plan_from_json(const nlohmann::ordered_json& json, std::string* error) {
  try {
    if (json.value("format", "") != kPlanFormat) {
      *error = "not a campaign plan of this version (format " + std::string(kPlanFormat) + ")";
      return std::nullopt;
    }
    PlanFile plan;
    plan.campaign = json.at("campaign").get<std::string>();
    plan.sim = json.at("sim").get<std::string>();
    plan.sim_build = json.at("sim_build").get<std::string>();
    plan.out = json.at("out").get<std::string>();
    plan.product = json.at("product").get<std::uint64_t>();
    plan.run_timeout_s = json.at("run_timeout_s").get<double>();
    for (const auto& run : json.at("runs")) {
      PlanEntry entry;
      entry.index = run.at("index").get<std::uint64_t>();
      entry.id = run.at("id").get<std::string>();
      entry.key = run.at("key").get<std::string>();
      entry.params = run.at("params");
      // Ids name files in DIR: only the characters the planner makes.
      if (entry.id.empty() ||
          entry.id.find_first_not_of("0123456789abcdef-") != std::string::npos) {
        *error = "a run id that is not the planner's: " + entry.id.substr(0, 40);
        return std::nullopt;
      }
      plan.runs.push_back(std::move(entry));
    }
    return plan;
  } catch (const nlohmann::json::exception& failure) {
    *error = std::string("a malformed plan: ") + failure.what();
    return std::nullopt;
  }
}

bool write_file_atomically(const std::string& path, const std::string& content,
                           std::string* error) {
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!sim::write_all(fd, content)) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  }
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

namespace {

// Hands the file's bytes to `take` a piece at a time; false with `error` when it cannot be read
// or `take` refuses a piece (and has said why in `error`).
template <typename Take> bool read_pieces(const std::string& path, std::string* error, Take take) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      *error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) {
      break;
    }
    if (!take(std::string_view(buffer, static_cast<std::size_t>(n)))) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

} // namespace

std::optional<std::uint64_t> hash_file(const std::string& path, std::string* error) {
  std::uint64_t hash = fnv1a({});
  if (!read_pieces(path, error, [&hash](std::string_view piece) {
        hash = fnv1a(piece, hash);
        return true;
      })) {
    return std::nullopt;
  }
  return hash;
}

std::optional<std::string> read_whole_file(const std::string& path, std::string* error,
                                           std::size_t max_bytes) {
  std::string text;
  if (!read_pieces(path, error, [&](std::string_view piece) {
        if (text.size() + piece.size() > max_bytes) {
          *error = "larger than " + std::to_string(max_bytes) + " bytes";
          return false;
        }
        text.append(piece);
        return true;
      })) {
    return std::nullopt;
  }
  return text;
}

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
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::optional<nlohmann::json> read_result(const std::string& dir, const PlanEntry& entry) {
  std::string error;
  const auto text = read_whole_file(dir + "/runs/" + entry.id + ".json", &error, 16u << 20);
  if (!text) {
    return std::nullopt;
  }
  nlohmann::json json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object() || json.value("format", "") != kRunFormat ||
      json.value("key", "") != entry.key || json.value("id", "") != entry.id) {
    return std::nullopt;
  }
  const std::string verdict = json.value("verdict", "");
  if (verdict != "passed" && verdict != "failed" && verdict != "timeout" && verdict != "error") {
    return std::nullopt;
  }
  return json;
}

bool Summary::passed() const {
  const auto found = verdicts.find("passed");
  return found != verdicts.end() && found->second == runs;
}

Summary summarise(const std::string& dir, const PlanFile& plan) {
  Summary summary;
  summary.runs = plan.runs.size();
  for (const char* verdict : kVerdicts) {
    summary.verdicts[verdict] = 0;
  }
  struct Worst {
    std::optional<double> value;
    const PlanEntry* run = nullptr;
  };
  std::vector<Worst> worst(std::size(kKeyFigures));
  nlohmann::ordered_json unbalanced = nlohmann::ordered_json::array();
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const PlanEntry& entry : plan.runs) {
    const auto result = read_result(dir, entry);
    const std::string verdict = result ? result->at("verdict").get<std::string>() : "lost";
    ++summary.verdicts[verdict];
    results.push_back({{"run", entry.id},
                       {"index", entry.index},
                       {"verdict", verdict},
                       {"file", result ? nlohmann::ordered_json("runs/" + entry.id + ".json")
                                       : nlohmann::ordered_json()}});
    const std::string reproducer = shell_word(plan.sim) + " --scenario " +
                                   shell_word(plan.out + "/scenarios/" + entry.id + ".yaml");
    if (verdict != "passed") {
      nlohmann::ordered_json failure = {{"run", entry.id},
                                        {"verdict", verdict},
                                        {"params", entry.params},
                                        {"failures", nlohmann::ordered_json::array()},
                                        {"reproducer", reproducer}};
      if (result) {
        failure["failures"] = result->value("failures", nlohmann::json::array());
      }
      failed.push_back(std::move(failure));
    }
    if (!result || !result->contains("report") || !(*result)["report"].is_object()) {
      continue;
    }
    const nlohmann::json& report = (*result)["report"];
    for (std::size_t f = 0; f < std::size(kKeyFigures); ++f) {
      const auto value = node::figure_at(report, kKeyFigures[f].path);
      if (!value) {
        continue;
      }
      const bool worse =
          !worst[f].value ||
          (kKeyFigures[f].lower_is_worse ? *value < *worst[f].value : *value > *worst[f].value);
      if (worse) {
        worst[f] = {value, &entry};
      }
    }
    if (report.contains("ledger_balanced") && report["ledger_balanced"] == false) {
      unbalanced.push_back({{"run", entry.id},
                            {"params", entry.params},
                            {"channels", report.value("channels", nlohmann::json())}});
    }
  }
  nlohmann::ordered_json worst_json = nlohmann::ordered_json::array();
  for (std::size_t f = 0; f < std::size(kKeyFigures); ++f) {
    if (worst[f].value) {
      worst_json.push_back({{"figure", kKeyFigures[f].path},
                            {"worst_is", kKeyFigures[f].lower_is_worse ? "lowest" : "highest"},
                            {"value", *worst[f].value},
                            {"run", worst[f].run->id},
                            {"params", worst[f].run->params}});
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
  json["worst"] = std::move(worst_json);
  json["unbalanced"] = std::move(unbalanced);
  json["failed"] = std::move(failed);
  json["results"] = std::move(results);
  return summary;
}

bool write_summary(const std::string& dir, const PlanFile& plan, const Summary& summary,
                   std::string* error) {
  if (!write_file_atomically(dir + "/summary.json", summary.json.dump(2) + "\n", error)) {
    return false;
  }
  const auto& verdicts = summary.verdicts;
  const std::string suite = std::filesystem::path(plan.campaign).stem().string();
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<testsuites>\n  <testsuite name=\"" << sim::xml_escape(suite) << "\" tests=\""
      << summary.runs << "\" failures=\"" << verdicts.at("failed") + verdicts.at("timeout")
      << "\" errors=\"" << verdicts.at("error") + verdicts.at("lost") << "\">\n";
  std::map<std::string, std::string> params_of;
  for (const PlanEntry& entry : plan.runs) {
    params_of[entry.id] = params_line(entry.params);
  }
  std::map<std::string, const nlohmann::ordered_json*> failure_of;
  for (const auto& failure : summary.json["failed"]) {
    failure_of[failure["run"].get<std::string>()] = &failure;
  }
  for (const auto& row : summary.json["results"]) {
    const std::string id = row["run"].get<std::string>();
    const std::string& params = params_of[id];
    xml << "    <testcase classname=\"" << sim::xml_escape(suite) << "\" name=\""
        << sim::xml_escape(id + (params.empty() ? "" : " " + params)) << "\"";
    const std::string verdict = row["verdict"].get<std::string>();
    if (verdict == "passed") {
      xml << "/>\n";
      continue;
    }
    xml << ">\n";
    std::string body;
    std::string reproducer;
    if (const auto found = failure_of.find(id); found != failure_of.end()) {
      for (const auto& line : (*found->second)["failures"]) {
        body += line.get<std::string>() + "\n";
      }
      reproducer = (*found->second)["reproducer"].get<std::string>();
    }
    body += "reproduce: " + reproducer + "\n";
    const char* element = verdict == "failed" || verdict == "timeout" ? "failure" : "error";
    xml << "      <" << element << " type=\"" << verdict << "\" message=\"" << verdict << "\">"
        << sim::xml_escape(body) << "</" << element << ">\n    </testcase>\n";
  }
  xml << "  </testsuite>\n</testsuites>\n";
  return write_file_atomically(dir + "/junit.xml", xml.str(), error);
}

void print_table(std::ostream& out, const PlanFile& plan, const Summary& summary) {
  out << "campaign " << terminal_text(plan.campaign) << ": " << summary.runs << " runs, "
      << (summary.passed() ? "passed" : "FAILED") << "\n\n";
  out << "  verdict      runs\n";
  for (const char* verdict : kVerdicts) {
    out << "  " << std::left << std::setw(10) << verdict << std::right << std::setw(7)
        << summary.verdicts.at(verdict) << '\n';
  }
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
