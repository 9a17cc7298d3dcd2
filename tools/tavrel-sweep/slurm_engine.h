// The Slurm engine: the plan's runs cut into blocks, one block an array task of one `sbatch
// --array` job; each task runs `tavrel-sweep run --shard I/N` (the local engine on its block).
//
// Contract:
// - The cluster is whichever `sbatch` on the PATH reaches: SLURM_CONF and the user's Slurm setup
//   are honoured. The programs, the campaign and the results directory must be on a filesystem
//   every node sees at the same paths.
// - The batch script is written to OUT/slurm/submit.sh before it is submitted, whole and readable:
//   `sbatch OUT/slurm/submit.sh` resubmits the whole campaign from any directory. Tasks log to
//   OUT/slurm/task-JOB_TASK.out.
// - Everything put into the script is checked first and refused with one line (exit status 2):
//   partition and account names, the time limit, extra sbatch options (each one `--NAME[=VALUE]`
//   of printable characters without spaces, and none of the options the engine sets itself, nor
//   a prefix of one, which sbatch takes for it, nor its short form), and paths without whitespace
//   or control characters (the results directory without a backslash, which would turn off the
//   log file pattern). Then each is written for where it goes: in a comment escaped to one line,
//   in an `#SBATCH` line with sbatch's own escapes (and '%' doubled in a file name pattern), on
//   the command line the tasks run quoted for the shell.
// - Only blocks with a run still missing are submitted (a resume resubmits what a cancelled
//   task lost); none missing, nothing is submitted.
// - Waiting polls squeue once a second until no task of the job is left, and every tenth of a
//   second once every awaited run has a result written since the submission (the tasks are then
//   only ending: the results directory is looked at, not the controller); SIGINT, SIGTERM or
//   SIGHUP meanwhile cancels the job (scancel) and stops waiting. Slurm's commands failing
//   (a cluster that cannot be reached, a refused submission) is `error` with their own message.
#pragma once

#include "tools/tavrel-sweep/results.h"

#include <optional>
#include <string>
#include <vector>

namespace tavrel::sweep {

struct SlurmOptions {
  std::string sweep;    // this program, as the tasks run it
  std::string campaign; // the campaign file, as the tasks read it
  std::string cwd;      // the directory the tasks run in (the one `run` was started in)
  std::vector<std::string> plan_arguments; // what else makes the same plan: --sample, --timeout
  unsigned blocks = 0;   // array tasks; 0: about 500 runs a task, at most 1000 tasks
  unsigned throttle = 0; // at most this many tasks at once (%K); 0: no limit
  unsigned cpus = 1;     // processors a task asks for, and its local engine's jobs
  std::string partition;
  std::string account;
  std::string time;               // the tasks' time limit, in Slurm's format
  std::vector<std::string> extra; // more sbatch options, `--NAME[=VALUE]`
  bool detach = false;
};

// nullopt when the options are fit to put into a batch script, else the one-line reason.
std::optional<std::string> check_slurm_options(const SlurmOptions& options,
                                               const std::string& out_absolute);

// The blocks of `runs` runs cut into `blocks`: block i is [block_begin(i), block_begin(i + 1)).
std::uint64_t block_begin(std::uint64_t runs, std::uint64_t blocks, std::uint64_t i);
// The number of blocks the engine cuts `runs` runs into when asked for `requested` (0: default).
std::uint64_t block_count(std::uint64_t runs, std::uint64_t requested);

struct SlurmOutcome {
  enum class Kind { done, detached, interrupted, error };
  Kind kind = Kind::done;
  std::string job;
  std::string error;
};

// Writes the script, submits the blocks in `blocks_to_run` and, unless detached, waits for them.
// `awaited` are the runs without a result (all in those blocks).
SlurmOutcome run_slurm(const PlanFile& plan, const SlurmOptions& options,
                       const std::vector<std::uint64_t>& blocks_to_run, std::uint64_t blocks,
                       const std::vector<const PlanEntry*>& awaited);

} // namespace tavrel::sweep
