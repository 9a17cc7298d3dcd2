// The run server's protocol: how a campaign asks `tavrel-sim --run-server` for runs and hears of
// their ends. The client (tavrel-sweep's local engine) and the server (tools/tavrel-sim/cli/
// run_server.h) both speak it from here, and nothing else of either is shared.
//
// Protocol (a private pipe between tavrel-sweep and the tavrel-sim it names; not a user interface):
// - A request on stdin: NUL-terminated fields: how many fields follow (decimal), the path of the
//   run's stderr, then the command-line arguments (without the program's name; an argument may be
//   empty). The run's stdin and stdout are /dev/null; its stderr is the path, a new file (a run
//   whose stderr cannot be created, because something is there already, a symlink above all, ends
//   with exit status 127, as a child that cannot open it did).
// - A reply on stdout for each request, in request order: "started PID\n" once a worker has the
//   run, or "failed ERRNO\n" when no worker could be made. PID is the worker's: the process that
//   runs it, and the leader of a process group of its own, so that the client can end a run and
//   whatever it started with kill(-PID, SIGKILL).
// - "ended PID STATUS\n" when the run has ended; STATUS is a raw wait status: the run's exit
//   status as exit() would give it, or the signal that ended the worker while it ran. The run's
//   stderr and every output it names are complete, flushed and closed before its "ended" is
//   written.
// - A request goes to an idle worker when there is one, else to a new worker. A worker runs one
//   request at a time, so a PID has at most one run going; the same PID carries
//   several runs one after another, and the "ended" of one always comes before the "started" of
//   the next in the same worker. A client that reads the replies in order therefore never
//   confuses them; one that kills PID after its run's "ended" may end an idle worker, which is
//   replaced, or (after a later "started PID") that later run.
// - A worker ended while it runs (a kill for a time-out, a signal from outside, a crash, a run
//   that calls exit()) reports its run ended with its wait status; the worker is not reused and
//   the next request gets a new one. The other workers and their runs go on.
// - A worker is replaced, too, after a run that may have left the process other than it found
//   it: an exit status other than 0, 1 or 2, a node that did not end at its duration (a halt
//   leaves the firmware's stacks without unwinding them; an interrupted run was cut short), a
//   stop request still pending, a descriptor, thread or child process left behind, a standard
//   stream replaced; and after kRunsPerWorker runs. Before every run a worker puts back the
//   firmware's writable data from the image captured before any run (the `prepare` hook), and
//   the signal dispositions and mask, the umask, the standard descriptors and the stdio and
//   iostream state as the worker had them before its first run.
// - Signals from the terminal do not reach the server or its workers: each is in a process group
//   of its own when the client starts the server so.
// - On end of stdin the server kills every worker (SIGKILL to its group), reaps it, reports each
//   run still going as ended, and exits 0. A malformed request (over 1 MiB, a bad count, no
//   stderr path) is a one-line error on stderr and exit 2.
#pragma once

#include <string>
#include <vector>

namespace tavrel::sim {

// The option that starts the server; it must be the only argument.
inline constexpr const char* kRunServerOption = "--run-server";

// Runs a worker serves before it is replaced: a bound on whatever a run leaks (memory above all).
inline constexpr int kRunsPerWorker = 1000;

// A request as the protocol above frames it: `fields` are the run's stderr path, then its
// arguments.
std::string encode_request(const std::vector<std::string>& fields);

} // namespace tavrel::sim
