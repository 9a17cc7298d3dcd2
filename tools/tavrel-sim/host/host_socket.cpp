#include "tools/tavrel-sim/host/host_socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrel::sim {

struct HostSocket::Client {
  int fd = -1;
  std::uint64_t id = 0;
  std::string partial;       // the line being received, at most max_line + 1 bytes
  std::string out;           // answers not yet sent
  std::size_t in_flight = 0; // lines queued and not answered yet
  bool eof = false;          // the client will send nothing more
};

namespace {

std::string describe_errno(int number) {
  return std::strerror(number);
}

void send_best_effort(int fd, std::string_view text) {
  // Non-blocking and without SIGPIPE: a client that is gone or not reading loses the text.
  [[maybe_unused]] const ssize_t sent =
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool fill_address(const std::string& path, sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) {
    return false;
  }
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// Decides what may be done with something already at `path`; removes it only when it is a stale
// socket of ours. Returns false with *error when the path must be left alone.
bool clear_stale_socket(const std::string& path, const sockaddr_un& address, std::string* error) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) != 0) {
    if (errno == ENOENT) {
      return true;
    }
    *error = "host socket '" + path + "': " + describe_errno(errno);
    return false;
  }
  if (!S_ISSOCK(existing.st_mode)) {
    *error = "host socket '" + path + "' exists and is not a socket; not replacing it";
    return false;
  }
  if (existing.st_uid != ::geteuid()) {
    *error = "host socket '" + path + "' belongs to another user; not replacing it";
    return false;
  }
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    *error = "host socket: " + describe_errno(errno);
    return false;
  }
  const int connected =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int connect_errno = errno;
  ::close(probe);
  if (connected == 0) {
    *error = "host socket '" + path + "' is in use by a running program";
    return false;
  }
  if (connect_errno != ECONNREFUSED) {
    *error =
        "host socket '" + path + "' exists and cannot be checked: " + describe_errno(connect_errno);
    return false;
  }
  // Nobody listens: a socket left behind by a run that ended without cleaning up.
  if (::unlink(path.c_str()) != 0) {
    *error = "host socket '" + path + "': cannot remove the stale socket: " + describe_errno(errno);
    return false;
  }
  return true;
}

} // namespace

std::unique_ptr<HostSocket> HostSocket::open(const std::string& path, std::size_t max_line,
                                             std::string* error) {
  sockaddr_un address{};
  if (!fill_address(path, &address)) {
    *error = "host socket path must be 1 to " + std::to_string(sizeof address.sun_path - 1) +
             " bytes long";
    return nullptr;
  }
  if (!clear_stale_socket(path, address, error)) {
    return nullptr;
  }
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) {
    *error = "host socket: " + describe_errno(errno);
    return nullptr;
  }
  // The socket file is created owner-only from the start: no moment at which others could
  // connect. bind never follows or replaces an existing path.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(listener);
    *error = "cannot create host socket '" + path + "': " + describe_errno(bind_errno);
    return nullptr;
  }
  struct stat created {};
  if (::lstat(path.c_str(), &created) != 0 || !S_ISSOCK(created.st_mode) ||
      (created.st_mode & 0777) != 0600 || ::listen(listener, 8) != 0) {
    const int failure = errno;
    ::close(listener);
    ::unlink(path.c_str());
    *error = "cannot set up host socket '" + path + "': " + describe_errno(failure);
    return nullptr;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int failure = errno;
    ::close(listener);
    ::unlink(path.c_str());
    *error = "host socket: " + describe_errno(failure);
    return nullptr;
  }
  std::unique_ptr<HostSocket> server(
      new HostSocket(path, max_line, listener, wake, created.st_dev, created.st_ino));
  // Ctrl-C, SIGTERM and SIGHUP belong to the simulator's thread, whose handler ends the run.
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  server->thread_ = std::thread([raw = server.get()] { raw->run(); });
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return server;
}

HostSocket::HostSocket(std::string path, std::size_t max_line, int listener, int wake, dev_t device,
                       ino_t inode)
    : path_(std::move(path)), max_line_(max_line), listener_(listener), wake_(wake),
      device_(device), inode_(inode) {}

HostSocket::~HostSocket() {
  close();
}

void HostSocket::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

void HostSocket::serve(const std::function<std::string(std::string_view line)>& answer) {
  if (!pending_.load(std::memory_order_acquire)) {
    return;
  }
  std::deque<Line> lines;
  {
    const std::lock_guard lock(mutex_);
    lines.swap(inbox_);
    pending_.store(false, std::memory_order_relaxed);
  }
  std::vector<Answer> answers;
  answers.reserve(lines.size());
  for (Line& line : lines) {
    std::string text = answer(line.text);
    // One answer is one line, whatever the handler produced.
    for (char& c : text) {
      if (c == '\n' || c == '\r') {
        c = ' ';
      }
    }
    answers.push_back({line.client, std::move(text)});
  }
  {
    const std::lock_guard lock(mutex_);
    for (Answer& answer_line : answers) {
      outbox_.push_back(std::move(answer_line));
    }
  }
  wake();
}

void HostSocket::close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  stopping_.store(true);
  wake();
  if (thread_.joinable()) {
    thread_.join();
  }
  ::close(listener_);
  ::close(wake_);
  remove_path();
}

void HostSocket::remove_path() {
  // Only the socket this server created: if something else has taken the path since, it stays.
  struct stat current {};
  if (::lstat(path_.c_str(), &current) == 0 && S_ISSOCK(current.st_mode) &&
      current.st_dev == device_ && current.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

void HostSocket::accept_client(std::vector<Client>& clients) {
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    return;
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      (peer.uid != ::geteuid() && peer.uid != 0)) {
    send_best_effort(fd, "error: this socket serves its owner only\n");
    ::close(fd);
    return;
  }
  if (clients.size() >= kMaxClients) {
    send_best_effort(fd, "error: too many clients at once (" + std::to_string(kMaxClients) +
                             "); try again later\n");
    ::close(fd);
    return;
  }
  Client client;
  client.fd = fd;
  client.id = next_client_++;
  clients.push_back(std::move(client));
}

bool HostSocket::read_client(Client& client) {
  char buffer[4096];
  const ssize_t received = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (received < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
  if (received == 0) {
    // A line without its newline is dropped with the connection.
    client.eof = true;
    client.partial.clear();
    return true;
  }
  std::vector<Line> lines;
  for (ssize_t i = 0; i < received; ++i) {
    const char c = buffer[i];
    if (c == '\n') {
      lines.push_back({client.id, std::move(client.partial)});
      client.partial.clear();
    } else if (client.partial.size() < max_line_ + 2) {
      // Two bytes past the limit are kept, so that a longer line still reads as too long once
      // the handler has taken a final CR off it.
      client.partial += c;
    }
  }
  if (!lines.empty()) {
    client.in_flight += lines.size();
    const std::lock_guard lock(mutex_);
    for (Line& line : lines) {
      inbox_.push_back(std::move(line));
    }
    pending_.store(true, std::memory_order_release);
  }
  return true;
}

bool HostSocket::write_client(Client& client) {
  while (!client.out.empty()) {
    const ssize_t sent =
        ::send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    client.out.erase(0, static_cast<std::size_t>(sent));
  }
  return true;
}

void HostSocket::take_answers(std::vector<Client>& clients) {
  std::vector<Answer> answers;
  {
    const std::lock_guard lock(mutex_);
    answers.swap(outbox_);
  }
  for (Answer& answer : answers) {
    for (Client& client : clients) {
      if (client.id == answer.client) {
        client.out += answer.text;
        client.out += '\n';
        --client.in_flight;
        break;
      }
    }
    // Answers for a client that has gone are dropped.
  }
}

bool HostSocket::serve_client(Client& client, short asked, short got) {
  bool keep = (got & (POLLERR | POLLNVAL)) == 0;
  if (keep && (got & (POLLIN | POLLHUP)) != 0) {
    // A hang-up while this client is not being read (it has too much unanswered) ends it:
    // nobody is left to read the answers.
    keep = (asked & POLLIN) != 0 ? read_client(client) : false;
  }
  if (keep) {
    keep = write_client(client);
  }
  if (keep && client.eof && client.in_flight == 0 && client.out.empty()) {
    keep = false;
  }
  return keep;
}

void HostSocket::run() {
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  while (!stopping_.load()) {
    fds.clear();
    fds.push_back({wake_, POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});
    for (const Client& client : clients) {
      const bool reading =
          !client.eof && client.in_flight < kMaxInFlight && client.out.size() < kMaxPendingOutput;
      const short events =
          static_cast<short>((reading ? POLLIN : 0) | (client.out.empty() ? 0 : POLLOUT));
      fds.push_back({client.fd, events, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t drained = ::read(wake_, &count, sizeof count);
    }
    take_answers(clients);
    std::vector<Client> kept;
    kept.reserve(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& client = clients[i];
      if (serve_client(client, fds[2 + i].events, fds[2 + i].revents)) {
        kept.push_back(std::move(client));
      } else {
        ::close(client.fd);
      }
    }
    clients.swap(kept);
    if ((fds[1].revents & POLLIN) != 0) {
      accept_client(clients);
    }
  }
  // The run has ended: lines not applied get an answer that says so, those queued here and those
  // still waiting in the connection (closing on unread bytes would reset it and lose the
  // answers).
  take_answers(clients);
  const auto give_up = std::chrono::steady_clock::now() + kEndWait;
  for (Client& client : clients) {
    answer_at_end(client, give_up);
  }
}

void HostSocket::answer_at_end(Client& client, std::chrono::steady_clock::time_point give_up) {
  std::size_t unread = 0;
  char buffer[4096];
  for (std::size_t taken = 0; !client.eof && taken < kEndDrainBytes;) {
    const ssize_t received = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (received <= 0) {
      break;
    }
    taken += static_cast<std::size_t>(received);
    unread += static_cast<std::size_t>(std::count(buffer, buffer + received, '\n'));
  }
  // The answers are made as the client takes them, a few at a time: what waits in memory is
  // bounded by kMaxPendingOutput per client however many lines a flood left unread.
  static constexpr std::string_view kEnded = "error: the run ended before this line was applied\n";
  std::size_t owed = client.in_flight + unread;
  const auto top_up = [&] {
    while (owed > 0 && client.out.size() + kEnded.size() <= kMaxPendingOutput) {
      client.out += kEnded;
      --owed;
    }
  };
  top_up();
  // A bounded wait for a slow reader: the run's end is not held up by a client that never
  // reads.
  while (!client.out.empty() && write_client(client)) {
    top_up();
    if (client.out.empty()) {
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    pollfd writable{client.fd, POLLOUT, 0};
    if (left.count() <= 0 || ::poll(&writable, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
  }
  ::shutdown(client.fd, SHUT_WR);
  ::close(client.fd);
}

} // namespace tavrel::sim
