// tavrel-sim's exit statuses, the table docs/command-line.md and --help print: what a caller (a
// shell, the campaign engine) may rely on.
#pragma once

namespace tavrel::sim {

inline constexpr int kExitOk = 0;
inline constexpr int kExitCannotStart = 1;
// A scenario's expectation did not hold (the run itself went as it did).
inline constexpr int kExitScenarioFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitHalted = 3;
// An output could not be written whole (a full disk, a closed stream); stderr names it.
inline constexpr int kExitOutputFailed = 4;
// A scenario's run was interrupted before its end (Ctrl-C, SIGTERM, its stdout closed) and did
// not expect to be: what was left unrun has no verdict, and a cut-short run never passes.
inline constexpr int kExitScenarioInterrupted = 5;

} // namespace tavrel::sim
