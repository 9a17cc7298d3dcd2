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
  // Not a number of seconds in [0, 3600]: NaN included, which compares false with either bound
  // (the socket does not exist, so a wait let through would never end).
  for (const auto& args :
       std::vector<std::vector<std::string>>{{},
                                             {"--wait", "-1", dir.path("s")},
                                             {"--wait", "nan", dir.path("s")},
                                             {"--wait", "NaN", dir.path("s")},
                                             {"--wait", "-nan", dir.path("s")},
                                             {"--wait", "inf", dir.path("s")},
                                             {"--wait", "1e999", dir.path("s")},
                                             {dir.path("s"), "get\nsps_samples"}}) {
    const ClientRun run = run_client(dir, args, "bad");
    EXPECT_EQ(run.exit_status, 2) << run.err;
    EXPECT_EQ(run.err.rfind("tavrel-host: error: ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  }
}

// A peer that is not the debug host: after the request, `answer` and then (when `endless`) bytes
// with no newline, until the client goes away or a bound far past the client's limit is reached.
struct Peer {
  const char* name;
  std::string answer;
  bool endless;
  int status;
  std::string out;
  std::string err;
};

class HostClientPeer : public ::testing::TestWithParam<Peer> {};

TEST_P(HostClientPeer, AnAnswerIsOneBoundedLine) {
  TempDir dir;
  const std::string socket = dir.path("peer.sock");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  std::vector<std::string> argv{TAVREL_HOST_PATH, socket, "time"};
  const pid_t child = LiveSim::spawn(argv, dir.path("out"), dir.path("err"));
  pollfd waiting{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 120'000), 1) << "the client never connected";
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  char request[64];
  ASSERT_GT(::recv(peer, request, sizeof request, 0), 0);
  // 64 MiB in all, then the peer closes: a client that kept taking them would say the connection
  // ended rather than that the line was too long. Each piece waits for room at most until the
  // guard, so a client that reads ever slower fails the test rather than hanging it.
  const std::string filler(64 * 1024, 'x');
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  const std::size_t pieces = GetParam().endless ? 1 + 1024 : 1;
  for (std::size_t sent = 0; sent < pieces; ++sent) {
    const std::string& piece = sent == 0 ? GetParam().answer : filler;
    std::size_t done = 0;
    while (done < piece.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      pollfd room{peer, POLLOUT, 0};
      if (left.count() <= 0 || ::poll(&room, 1, static_cast<int>(left.count())) != 1) {
        ADD_FAILURE() << "the client stopped taking the answer";
        sent = pieces;
        break;
      }
      const ssize_t n =
          ::send(peer, piece.data() + done, piece.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      }
      if (n < 0) {
        sent = pieces; // the client has gone
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(peer);
  ::close(listener);
  EXPECT_EQ(LiveSim::wait_for_exit(child), GetParam().status);
  EXPECT_EQ(read_file(dir.path("out")), GetParam().out);
  EXPECT_EQ(read_file(dir.path("err")), GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    HostClient, HostClientPeer,
    ::testing::Values(
        // The longest line taken is 1 MiB (1048576 bytes) before its newline.
        Peer{"ALineOfTheLongestLength", std::string(1 << 20, 'k') + "\n", false, 1,
             std::string(1 << 20, 'k') + "\n", ""},
        Peer{"AnOkAnswerAfterALongOne", "ok " + std::string(100'000, 'k') + "\nok\n", false, 0,
             "ok " + std::string(100'000, 'k') + "\n", ""},
        Peer{"ALineThatNeverEnds", "ok ", true, 3, "",
             "tavrel-host: error: an answer ran past 1048576 bytes without ending its line\n"},
        Peer{"ClosedMidLine", "ok 12", false, 3, "",
             "tavrel-host: error: the run closed the connection before answering\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tavrel::testing
