// A Unix-domain stream socket on which clients send lines and read one answer line for each.
//
// Contract:
// - `open` creates the socket at `path`, owner-only (mode 0600), and starts the socket thread.
//   A path that exists already is replaced only when it is a socket of this user that nobody
//   listens on any more (left behind by a run that crashed); a file, a link, a directory, a socket
//   in use or another user's socket is refused with a one-line error. Clients whose peer
//   credentials are not this user's (or root's) are turned away.
// - The socket thread accepts up to kMaxClients clients at once and splits what they send into
//   lines. A line keeps at most `max_line + 2` bytes: the rest of a longer line is dropped as it
//   arrives (memory stays bounded whatever a client sends), so the handler still sees that it was
//   too long, also after taking a final CR off it (the limit counts the whole line). A client that
//   disconnects mid-line loses only that partial line. A client that does not read its answers is
//   not read from until it does (at most kMaxInFlight lines and kMaxPendingOutput bytes of answers
//   per client).
// - `serve` runs on the simulator's thread. It hands every line queued so far to `answer`, in
//   arrival order (per client, lines are answered in the order sent), and sends each answer back,
//   followed by a newline, to its client. With nothing queued it costs one atomic load; it never
//   waits for a client.
// - `close` (and the destructor) stops the thread, answers every line a client sent and did not
//   get an answer for (queued, or still unread in the connection, up to kEndDrainBytes) with
//   "error: the run ended before this line was applied", waits at most kEndWait for the answers
//   to leave, closes every connection and removes the path, but only while the path is still
//   the socket that `open` created. The thread never touches the node: only `serve`'s caller does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tavrel::sim {

class HostSocket {
public:
  static constexpr std::size_t kMaxClients = 16;
  static constexpr std::size_t kMaxInFlight = 32;
  static constexpr std::size_t kMaxPendingOutput = 16 * 1024;
  // At the end of the run: how much unread input is still answered, and how long (wall time) the
  // answers may wait for a client to take them.
  static constexpr std::size_t kEndDrainBytes = 1 << 20;
  static constexpr std::chrono::milliseconds kEndWait{1000};

  // Returns nullptr and sets *error (one line, naming the path) on failure.
  static std::unique_ptr<HostSocket> open(const std::string& path, std::size_t max_line,
                                          std::string* error);
  ~HostSocket();
  HostSocket(const HostSocket&) = delete;
  HostSocket& operator=(const HostSocket&) = delete;

  void serve(const std::function<std::string(std::string_view line)>& answer);
  void close();

private:
  struct Line {
    std::uint64_t client;
    std::string text;
  };
  struct Answer {
    std::uint64_t client;
    std::string text;
  };
  struct Client;

  HostSocket(std::string path, std::size_t max_line, int listener, int wake, dev_t device,
             ino_t inode);
  void run();
  void wake();
  void accept_client(std::vector<Client>& clients);
  // Reads what the client sent; false when the connection is to be closed now.
  bool read_client(Client& client);
  // Sends what is pending; false when the connection is to be closed now.
  static bool write_client(Client& client);
  // One client after a poll that asked `asked` and got `got`; false when it is to be closed now.
  bool serve_client(Client& client, short asked, short got);
  // After the run's end: every line the client sent and did not see answered gets an answer that
  // says so, sent until `give_up` at the latest; then the connection is closed.
  static void answer_at_end(Client& client, std::chrono::steady_clock::time_point give_up);
  void take_answers(std::vector<Client>& clients);
  void remove_path();

  const std::string path_;
  const std::size_t max_line_;
  const int listener_;
  const int wake_;
  const dev_t device_;
  const ino_t inode_;
  std::uint64_t next_client_ = 1;

  std::mutex mutex_; // guards inbox_ and outbox_
  std::deque<Line> inbox_;
  std::vector<Answer> outbox_;
  std::atomic<bool> pending_{false};
  std::atomic<bool> stopping_{false};
  bool closed_ = false;
  std::thread thread_;
};

} // namespace tavrel::sim
