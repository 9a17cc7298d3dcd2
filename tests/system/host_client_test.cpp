// tavrel-host, the debug host's command-line client, against a live run: it prints the protocol's
// answers as they come and says by its exit status whether they were all ok, whether the run
// could not be reached and whether its own command line was bad.
#include "system/live_sim.h"
#include "system/run_sim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

struct ClientRun {
  int exit_status;
  std::string out;
  std::string err;
};

ClientRun run_client(const TempDir& dir, const std::vector<std::string>& args,
                     const std::string& name) {
  std::vector<std::string> argv{TAVREL_HOST_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t child = LiveSim::spawn(argv, dir.path(name + ".out"), dir.path(name + ".err"));
  const int status = LiveSim::wait_for_exit(child);
  return {status, read_file(dir.path(name + ".out")), read_file(dir.path(name + ".err"))};
}

TEST(HostClient, AsksARunAndSaysWhetherEveryAnswerWasOk) {
  TempDir dir;
  const std::string socket = dir.path("host.sock");
  LiveSim sim({"--speed", "realtime", "--serial", "none", "--host-socket", socket}, dir);

  // The answers of the protocol, one a line, in the order asked.
  const ClientRun asked =
      run_client(dir, {"--wait", "60", socket, "get sps_samples", "set sps_samples 5"}, "asked");
  EXPECT_EQ(asked.exit_status, 0) << asked.err;
  EXPECT_EQ(asked.out, "ok sps_samples = 3\nok sps_samples = 5\n");

  const ClientRun refused = run_client(dir, {socket, "set previous_SPS 5", "get nothing"}, "no");
  EXPECT_EQ(refused.exit_status, 1) << refused.err;
  EXPECT_EQ(refused.out.rfind("error: previous_SPS is read-only", 0), 0u) << refused.out;
  EXPECT_NE(refused.out.find("\nerror: "), std::string::npos) << refused.out;

  const SimRun run = sim.stop();
  EXPECT_EQ(run.exit_status, 0) << run.err;

  // After the run: its socket is gone, so there is nobody to ask.
  const ClientRun gone = run_client(dir, {socket, "time"}, "gone");
  EXPECT_EQ(gone.exit_status, 3);
  EXPECT_EQ(gone.out, "");
  EXPECT_NE(gone.err.find("cannot connect to " + socket), std::string::npos) << gone.err;
}

TEST(HostClient, ABadCommandLineIsOneLineAndStatus2) {
  TempDir dir;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--wait", "-1", dir.path("s")}, {dir.path("s"), "get\nsps_samples"}}) {
    const ClientRun run = run_client(dir, args, "bad");
    EXPECT_EQ(run.exit_status, 2) << run.err;
    EXPECT_EQ(run.err.rfind("tavrel-host: error: ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  }
}

} // namespace
} // namespace tavrel::testing
