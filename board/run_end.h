// How a run ends, and its two spellings, from one table: `describe` for people ("duration
// reached": the summary's `ended:`, the run report's `ended`), `run_end_name` for a scenario's
// `ends:` and a page's verdict ("duration").
#pragma once

namespace tavrel {

enum class RunEnd {
  running,
  duration,
  interrupted,
  halted,
  idle_forever,
  output_failed,
  fast_forward_unsound, // kernel.fast_forward=verify found a change nobody announced
};

const char* describe(RunEnd end);
const char* run_end_name(RunEnd end);

} // namespace tavrel
