// The run server: `tavrel-sim --run-server`, how a campaign starts its runs without starting a
// program for each. One server forks a child per request from its own, already loaded process;
// the child runs the request's command line exactly as `tavrel-sim ARGS...` would. The server
// never runs the node itself, so every child starts from the program's initial state.
//
// Protocol (a private pipe between tavrel-sweep and the tavrel-sim it names; not a user interface):
// - A request on stdin: NUL-terminated fields: how many fields follow (decimal), the path of the
//   run's stderr, then the command-line arguments (without the program's name; an argument may be
//   empty). The run's stdin and stdout are /dev/null; its stderr is the path, created or
//   truncated (a child that cannot open it exits 127).
// - A reply on stdout for each request, in request order: "started PID\n" once the child exists,
//   or "failed ERRNO\n" when it could not be made.
// - "ended PID STATUS\n" when a child has been reaped; STATUS is the raw wait status.
// - Each child is the leader of its own process group, so that the client can signal a run and
//   whatever it started with kill(-PID, ...). Signals from the terminal do not reach the server:
//   it is in a process group of its own as well when the client starts it so.
// - On end of stdin the server kills every run still going (SIGKILL to its group), reaps it,
//   reports it and exits 0. A malformed request (over 1 MiB, a bad count, no stderr path) is a
//   one-line error on stderr and exit 2.
#pragma once

namespace tavrel::sim {

// The option that starts the server; it must be the only argument.
inline constexpr const char* kRunServerOption = "--run-server";

// Serves until stdin ends; returns the exit status. `run` is the program's own main body.
int serve_runs(const char* program, int (*run)(int argc, char** argv));

} // namespace tavrel::sim
