// libFuzzer target: the results directory's reader, on a plan file and a run result of any bytes.
//
// The input is a plan.json and a runs/ID.json, split at the first NUL byte. Beyond not crashing
// under AddressSanitizer and UndefinedBehaviorSanitizer (and never letting an exception out),
// every input must keep the reader's promises; a broken one traps:
// - a plan is taken only when its runs are in order with ids of the planner's characters and
//   params of strings;
// - a result is taken only for its run's id and key, with a verdict of the four;
// - whatever was taken, the campaign's summary and table are made from it.
#include "tools/tavrel-sweep/results.h"

#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using namespace tavrel::sweep;
using tavrel::fuzz::require;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view plan_text = input.substr(0, split);
  const std::string_view result_text =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  std::string error;
  const auto plan = plan_from_text(plan_text, &error);
  if (!plan) {
    require(!error.empty());
    return 0;
  }
  for (std::size_t i = 0; i < plan->runs.size(); ++i) {
    const PlanEntry& entry = plan->runs[i];
    require(entry.index == i);
    require(!entry.id.empty() &&
            entry.id.find_first_not_of("0123456789abcdef-") == std::string::npos);
    require(entry.params.is_object());
  }
  // The same result text stands for every run's file.
  const auto result_of = [&](const PlanEntry& entry) {
    auto result = result_from_text(result_text, entry);
    if (result) {
      const std::string verdict = (*result)["verdict"].get<std::string>();
      require(verdict == "passed" || verdict == "failed" || verdict == "timeout" ||
              verdict == "error");
      require((*result)["id"] == entry.id);
    }
    return result;
  };
  const Summary summary = summarise(*plan, result_of);
  require(summary.runs == plan->runs.size());
  std::uint64_t counted = 0;
  for (const auto& [verdict, runs] : summary.verdicts) {
    counted += runs;
  }
  require(counted == summary.runs);
  std::ostringstream table;
  print_table(table, *plan, summary);
  (void)summary.json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
