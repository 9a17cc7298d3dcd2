/*
 * Maps each way a run ends to its two texts through one table, searched linearly by a helper that
 * both public functions share.
 */
#include "board/run_end.h"

namespace tavrel {

namespace {

struct RunEndText {
  RunEnd end;
  const char* name;
  const char* description;
};

// Rows are matched by their end field, so their order is free; an enumerator without a row still
// compiles and reads as "unknown" and "?".
constexpr RunEndText kRunEnds[] = {
    {RunEnd::running, "running", "still running"},
    {RunEnd::duration, "duration", "duration reached"},
    {RunEnd::interrupted, "interrupted", "interrupted"},
    {RunEnd::halted, "halted", "processor halted"},
    {RunEnd::idle_forever, "idle_forever", "nothing left to happen"},
    {RunEnd::output_failed, "output_failed", "an output could not be written"},
    {RunEnd::fast_forward_unsound, "fast_forward_unsound", "fast-forward verification failed"},
};

// Null means no row matched, and both callers replace it with a fallback text.
const RunEndText* text_of(RunEnd end) {
  for (const RunEndText& text : kRunEnds) {
    if (text.end == end) {
      return &text;
    }
  }
  return nullptr;
}

} // namespace

const char* describe(RunEnd end) {
  const RunEndText* text = text_of(end);
  return text != nullptr ? text->description : "unknown";
}

const char* run_end_name(RunEnd end) {
  const RunEndText* text = text_of(end);
  return text != nullptr ? text->name : "?";
}

} // namespace tavrel
