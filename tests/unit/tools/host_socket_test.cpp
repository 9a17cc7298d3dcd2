// The debug host's socket: what it does with the path it is given, and that no client, however
// it behaves, can make it lose, reorder or apply lines it should not, or grow without bound.
#include "tools/tavrel-sim/host/host_socket.h"

#include "tools/tavrel-sim/host/host_protocol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrel::sim {
namespace {

class Memory : public HostMemory {
public:
  std::uint32_t read(HostElement element) override {
    return element.variable == 0 ? sps_samples : 0;
  }
  void write(HostElement element, std::uint32_t word) override {
    if (element.variable == 0) {
      sps_samples = word;
    }
  }
  Picoseconds now() const override { return 42; }
  std::uint32_t sps_samples = 3;
};

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

// Only a guard against a hang: no test depends on how long anything takes.
constexpr auto kHangGuard = std::chrono::seconds(30);

class HostSocketTest : public ::testing::Test {
protected:
  struct Client {
    int fd = -1;
    std::string received;
  };

  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tavrel-socket-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/host.sock";
  }

  void TearDown() override {
    for (Client& client : clients_) {
      if (client.fd >= 0) {
        ::close(client.fd);
      }
    }
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  void open_server() {
    std::string error;
    server_ = HostSocket::open(path_, kMaxRequestBytes, &error);
    ASSERT_TRUE(server_) << error;
  }

  // The simulator's side: the real protocol on a small memory; records what the handler saw.
  void serve() {
    server_->serve([this](std::string_view line) {
      lines_seen_.emplace_back(line);
      return answer_line(line, memory_, HostWritePolicy{});
    });
  }

  Client& connect_client() {
    Client client;
    client.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(path_);
    EXPECT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    clients_.push_back(client);
    return clients_.back();
  }

  static void send_text(Client& client, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(client.fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      sent += static_cast<std::size_t>(n);
    }
  }

  // The client's next line, serving the queue while waiting; nullopt when the server closed the
  // connection first.
  std::optional<std::string> next_line(Client& client) {
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < give_up) {
      const std::size_t newline = client.received.find('\n');
      if (newline != std::string::npos) {
        std::string line = client.received.substr(0, newline);
        client.received.erase(0, newline + 1);
        return line;
      }
      serve();
      pollfd readable{client.fd, POLLIN, 0};
      if (::poll(&readable, 1, 5) == 1) {
        char buffer[4096];
        const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          return std::nullopt;
        }
        client.received.append(buffer, static_cast<std::size_t>(n));
      }
    }
    ADD_FAILURE() << "no answer";
    return std::nullopt;
  }

  std::string dir_;
  std::string path_;
  std::unique_ptr<HostSocket> server_;
  std::deque<Client> clients_; // a deque: references to earlier clients stay valid
  Memory memory_;
  std::vector<std::string> lines_seen_;
};

TEST_F(HostSocketTest, IsCreatedForItsOwnerOnly) {
  open_server();
  struct stat info {};
  ASSERT_EQ(::lstat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());
}

struct Occupant {
  const char* what;
  std::function<void(const std::string& path, const std::string& dir)> place;
  const char* refusal;
};

class HostSocketPath : public HostSocketTest, public ::testing::WithParamInterface<Occupant> {};

TEST_P(HostSocketPath, IsNeverTakenFromSomethingElse) {
  GetParam().place(path_, dir_);
  struct stat before {};
  ASSERT_EQ(::lstat(path_.c_str(), &before), 0);
  std::string error;
  const auto server = HostSocket::open(path_, kMaxRequestBytes, &error);
  EXPECT_FALSE(server);
  EXPECT_NE(error.find(path_), std::string::npos) << error;
  EXPECT_NE(error.find(GetParam().refusal), std::string::npos) << error;
  struct stat after {};
  ASSERT_EQ(::lstat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

INSTANTIATE_TEST_SUITE_P(
    Occupants, HostSocketPath,
    ::testing::Values(Occupant{"RegularFile",
                               [](const std::string& path, const std::string&) {
                                 std::ofstream(path) << "precious\n";
                               },
                               "not a socket"},
                      Occupant{"SymlinkToAFile",
                               [](const std::string& path, const std::string& dir) {
                                 std::ofstream(dir + "/target") << "precious\n";
                                 ASSERT_EQ(::symlink((dir + "/target").c_str(), path.c_str()), 0);
                               },
                               "not a socket"},
                      Occupant{"DanglingSymlink",
                               [](const std::string& path, const std::string& dir) {
                                 ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), path.c_str()), 0);
                               },
                               "not a socket"},
                      Occupant{"Directory",
                               [](const std::string& path, const std::string&) {
                                 std::filesystem::create_directory(path);
                               },
                               "not a socket"},
                      Occupant{"SocketInUse",
                               [](const std::string& path, const std::string&) {
                                 const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                                 const sockaddr_un address = address_of(path);
                                 ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address),
                                                  sizeof address),
                                           0);
                                 ASSERT_EQ(::listen(fd, 1), 0);
                                 // Left open (and listening) for the rest of the test process.
                               },
                               "in use"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(HostSocketTest, ReplacesAStaleSocketOfItsOwner) {
  // A socket nobody listens on any more, as a crashed run leaves it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path_);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  open_server();
  Client& client = connect_client();
  send_text(client, "get sps_samples\n");
  EXPECT_EQ(next_line(client), "ok sps_samples = 3");
}

TEST_F(HostSocketTest, RefusesAPathTooLongForASocket) {
  std::string error;
  EXPECT_FALSE(HostSocket::open(dir_ + "/" + std::string(120, 's'), kMaxRequestBytes, &error));
  EXPECT_NE(error.find("bytes long"), std::string::npos) << error;
}

TEST_F(HostSocketTest, ClosingRemovesItsOwnSocketAndEndsConnections) {
  open_server();
  Client& client = connect_client();
  send_text(client, "time\n");
  EXPECT_EQ(next_line(client), "ok t_ps = 42");
  server_->close();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path_)));
  EXPECT_EQ(next_line(client), std::nullopt);
}

TEST_F(HostSocketTest, ClosingLeavesAPathSomebodyElseHasTakenSince) {
  open_server();
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  std::ofstream(path_) << "someone else's\n";
  server_->close();
  std::ifstream kept(path_);
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "someone else's");
}

struct LongLine {
  std::size_t bytes; // the line's length, without its newline
  bool refused;
  std::size_t cr_at = 0; // 1-based position of a CR in the line, 0 for none
};

class HostSocketLines : public HostSocketTest, public ::testing::WithParamInterface<LongLine> {};

TEST_P(HostSocketLines, AreBoundedAndTheConnectionGoesOn) {
  open_server();
  Client& client = connect_client();
  std::string line = "get sps_samples";
  line.resize(GetParam().bytes, ' ');
  if (GetParam().cr_at != 0) {
    line[GetParam().cr_at - 1] = '\r';
  }
  send_text(client, line + "\nget sps_samples\n");
  const auto first = next_line(client);
  ASSERT_TRUE(first);
  if (GetParam().refused) {
    EXPECT_EQ(*first, "error: line longer than 256 bytes");
  } else {
    EXPECT_EQ(*first, "ok sps_samples = 3");
  }
  EXPECT_EQ(next_line(client), "ok sps_samples = 3");
  for (const std::string& seen : lines_seen_) {
    EXPECT_LE(seen.size(), kMaxRequestBytes + 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, HostSocketLines,
                         ::testing::Values(LongLine{256, false}, LongLine{257, true},
                                           LongLine{std::size_t{1} << 20, true},
                                           // A final CR is not part of the line's 256 bytes...
                                           LongLine{257, false, 257},
                                           // ...but the limit counts the whole line, past a CR.
                                           LongLine{262, true, 257}, LongLine{258, true, 258}));

TEST_F(HostSocketTest, LinesLeftAtTheEndAreAnsweredThatTheRunEnded) {
  open_server();
  Client& client = connect_client();
  // Far more than the socket takes in while the first is served, so that most are still unread
  // in the connection when the run ends.
  constexpr int kLines = 3000;
  std::string burst;
  for (int i = 0; i < kLines; ++i) {
    burst += "get sps_samples\n";
  }
  send_text(client, burst);
  ASSERT_EQ(next_line(client), "ok sps_samples = 3");
  // The client goes on reading while the run ends, as a client does.
  std::string rest = client.received;
  int read_error = 0;
  std::thread reader([&] {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
      if (n < 0) {
        read_error = errno;
        return;
      }
      if (n == 0) {
        return;
      }
      rest.append(buffer, static_cast<std::size_t>(n));
    }
  });
  server_.reset(); // the run ends; nothing more is served
  reader.join();
  EXPECT_EQ(read_error, 0) << "the connection was reset: " << std::strerror(read_error);
  std::istringstream lines(rest);
  std::string line;
  int answered = 1;
  while (std::getline(lines, line)) {
    ++answered;
    if (line != "ok sps_samples = 3") {
      ASSERT_EQ(line, "error: the run ended before this line was applied");
    }
  }
  EXPECT_EQ(answered, kLines);
}

TEST_F(HostSocketTest, APartialLineDiesWithItsConnection) {
  open_server();
  Client& quitter = connect_client();
  send_text(quitter, "set sps_samples 5");
  ::shutdown(quitter.fd, SHUT_WR);
  // The server closes the connection without an answer once it has seen the end.
  EXPECT_EQ(next_line(quitter), std::nullopt);
  EXPECT_TRUE(lines_seen_.empty());
  Client& next = connect_client();
  send_text(next, "get sps_samples\n");
  EXPECT_EQ(next_line(next), "ok sps_samples = 3");
}

TEST_F(HostSocketTest, ServesSeveralClientsEachInItsOwnOrder) {
  open_server();
  Client& first = connect_client();
  Client& second = connect_client();
  Client& third = connect_client();
  send_text(first, "set sps_samples 5\nget sps_samples\n");
  send_text(second, "time\nbogus\n");
  send_text(third, "get nosuch\nset sps_samples 6\n");
  EXPECT_EQ(next_line(first), "ok sps_samples = 5");
  const auto second_first = next_line(second);
  EXPECT_EQ(second_first, "ok t_ps = 42");
  EXPECT_EQ(next_line(second).value_or("").rfind("error: unknown command 'bogus'", 0), 0u);
  EXPECT_EQ(next_line(third).value_or("").rfind("error: unknown variable 'nosuch'", 0), 0u);
  EXPECT_EQ(next_line(third), "ok sps_samples = 6");
  // The first client's read comes after its own write; the third's write may come before or after.
  const auto read_back = next_line(first);
  EXPECT_TRUE(read_back == "ok sps_samples = 5" || read_back == "ok sps_samples = 6")
      << read_back.value_or("(none)");
}

TEST_F(HostSocketTest, AClientThatDoesNotReadLosesNothing) {
  open_server();
  Client& client = connect_client();
  constexpr int kLines = 500; // far more than may be in flight at once
  std::string burst;
  for (int i = 0; i < kLines; ++i) {
    burst += i % 2 == 0 ? "time\n" : "get sps_samples\n";
  }
  send_text(client, burst);
  for (int i = 0; i < kLines; ++i) {
    const auto answer = next_line(client);
    ASSERT_EQ(answer, i % 2 == 0 ? "ok t_ps = 42" : "ok sps_samples = 3") << "line " << i;
  }
}

TEST_F(HostSocketTest, TurnsAwayClientsBeyondItsLimit) {
  open_server();
  for (std::size_t i = 0; i < HostSocket::kMaxClients; ++i) {
    Client& client = connect_client();
    send_text(client, "time\n");
    ASSERT_EQ(next_line(client), "ok t_ps = 42") << "client " << i;
  }
  Client& extra = connect_client();
  const auto refusal = next_line(extra);
  EXPECT_EQ(refusal.value_or("").rfind("error: too many clients", 0), 0u)
      << refusal.value_or("(none)");
  EXPECT_EQ(next_line(extra), std::nullopt);
}

} // namespace
} // namespace tavrel::sim

namespace tavrel::sim {
namespace {

// Sixteen clients that flood the socket with empty lines and never read: at the run's end each
// unread line is owed an answer, and the answers are made only as fast as a client takes them,
// so memory stays what it was (made all at once they were some hundred megabytes).
TEST_F(HostSocketTest, AFloodLeftUnreadAtTheEndDoesNotGrowMemory) {
  open_server();
  std::vector<Client*> flooding;
  for (std::size_t i = 0; i < HostSocket::kMaxClients; ++i) {
    flooding.push_back(&connect_client());
  }
  const std::string empty_lines(64 * 1024, '\n');
  const auto fill = [&] {
    for (Client* client : flooding) {
      // As much as the connection holds.
      while (::send(client->fd, empty_lines.data(), empty_lines.size(),
                    MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
      }
    }
  };
  fill();
  // Once every client is accepted and read up to its limit, the connections fill up again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fill();
  rusage before{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &before), 0);
  server_.reset(); // the run ends
  rusage after{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &after), 0);
  // ru_maxrss is in KiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);
}

} // namespace
} // namespace tavrel::sim
