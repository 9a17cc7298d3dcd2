#include "tools/tavrel-sim/base/serial_sink.h"

#include "board/quote.h"
#include "observe/serial_lines.h"
#include "tools/tavrel-sim/base/progress.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <thread>

namespace tavrel::sim {

namespace {

constexpr std::string_view kFilePrefix = "file:";
constexpr std::string_view kPtyPrefix = "pty:";

// stdout or a file: the bytes go through the run's OutputFile, which reports any failure. By
// default the bytes alone; SerialPresentation adds a heading, time stamps or the flood guard.
class OutputSink final : public SerialSink {
public:
  OutputSink(OutputFile& out, bool flush_lines, const SerialPresentation& presentation)
      : out_(out), flush_lines_(flush_lines), presentation_(presentation) {}

  void put(std::uint8_t byte, Picoseconds left_wire) override {
    if (!started_) {
      started_ = true;
      if (presentation_.heading) {
        write("-- the node's serial port (eUSCI_A0, 115200 baud) --\n");
      }
    }
    if (lines_.partial().empty()) {
      line_began_ = left_wire;
    }
    if (lines_.put(byte)) {
      end_line();
    }
  }
  void finish() override {
    if (!lines_.partial().empty()) {
      lines_.end_partial();
      end_line();
    }
    if (hidden_ > 0) {
      const std::uint64_t skipped = hidden_ - last_lines_.size();
      if (skipped > 0) {
        write("-- " + std::to_string(skipped) + " more lines not shown; the last " +
              std::to_string(last_lines_.size()) + " --\n");
      }
      for (const std::string& line : last_lines_) {
        write(line);
      }
    }
    flush();
  }

private:
  void write(const std::string& text) {
    for (const char c : text) {
      out_.put(c);
    }
  }
  // On a terminal, the run's progress line may be on the same screen: the text starts a line.
  void flush() {
    if (presentation_.heading) {
      clear_progress_line();
    }
    out_.flush();
  }
  // The line just ended, stamped with the time its first byte left the wire when asked.
  void end_line() {
    line_.clear();
    if (presentation_.timestamps) {
      char stamp[40];
      std::snprintf(stamp, sizeof stamp, "[%s] ", format_duration(line_began_).c_str());
      line_ = stamp;
    }
    line_ += lines_.line();
    const std::size_t limit = presentation_.shown_lines;
    if (limit == 0 || shown_ < limit) {
      ++shown_;
      write(line_);
      if (flush_lines_ && line_.back() == '\n') {
        flush();
      }
      return;
    }
    if (hidden_ == 0) {
      write("-- a fast run on a terminal: the serial port's other lines are not shown, but for the "
            "last " +
            std::to_string(limit) +
            " at the end (--serial stdout shows all, --serial file:PATH "
            "keeps them) --\n");
      flush();
    }
    ++hidden_;
    last_lines_.push_back(line_);
    if (last_lines_.size() > limit) {
      last_lines_.pop_front();
    }
  }

  OutputFile& out_;
  bool flush_lines_;
  SerialPresentation presentation_;
  bool started_ = false;
  SerialLines lines_{std::numeric_limits<std::size_t>::max(), SerialLines::Ends::kept};
  Picoseconds line_began_ = 0;
  std::string line_; // as written: the stamp and the line's bytes
  std::uint64_t shown_ = 0;
  std::uint64_t hidden_ = 0;
  std::deque<std::string> last_lines_;
};

class NoneSink final : public SerialSink {
public:
  void put(std::uint8_t, Picoseconds) override {}
  bool discards() const override { return true; }
};

class PtySink final : public SerialSink {
public:
  // `link`, when not empty, is the link open_pty made to `path`; the sink removes it.
  PtySink(int master, std::string path, std::string link, bool wait)
      : master_(master), path_(std::move(path)), link_(std::move(link)), wait_(wait) {}
  ~PtySink() override {
    close_master();
    remove_link();
  }

  void started() override {
    std::fprintf(stderr, "tavrel-sim: serial port on %s\n", path_.c_str());
  }

  bool wait_for_reader(const std::function<bool()>& stop) override {
    if (!wait_) {
      return true;
    }
    const std::string name = link_.empty() ? path_ : link_ + " (the link to " + path_ + ")";
    std::fprintf(stderr, "tavrel-sim: waiting for a reader to open %s; Ctrl-C ends the run\n",
                 name.c_str());
    std::fflush(stderr);
    // The master reports POLLHUP at once while no program has the port open, so poll() cannot
    // wait for the open itself: look again every few milliseconds.
    for (;;) {
      refresh_connection();
      if (connected_) {
        // A serial library discards what arrived while it was opening the port (pyserial
        // flushes the input once it has set the line up): give it time to finish first.
        std::this_thread::sleep_for(kPtyReaderSettle);
        return true;
      }
      if (stop()) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void put(std::uint8_t byte, Picoseconds) override {
    if (!connected_) {
      ++dropped_no_reader_;
      return;
    }
    if (backlog_.size() - sent_ >= kPtyBacklogBytes) {
      if (dropped_slow_ == 0) {
        clear_progress_line();
        std::fprintf(stderr,
                     "tavrel-sim: warning: the serial port's reader is slower than the node; "
                     "dropping bytes (counted in --stats)\n");
      }
      ++dropped_slow_;
      return;
    }
    backlog_.push_back(static_cast<char>(byte));
    if (byte == '\n') {
      pump();
    }
  }

  void poll() override {
    refresh_connection();
    drain_input();
    pump();
  }

  void finish() override {
    // The pseudo-terminal's own buffers hide how much a reader has taken, so there is no progress
    // to watch: wait while it is connected and something is unread, within the limit. Bytes just
    // written reach the reader's side a moment later (the kernel hands them over from a work
    // queue), so that side is seen empty twice, a pause apart, before it counts as read; closing
    // the port would discard them.
    const auto began = std::chrono::steady_clock::now();
    const auto give_up = began + kPtyDrainLimit;
    int seen_empty = 0;
    for (;;) {
      poll();
      const bool empty = backlog_.size() == sent_ && unread_by_peer() == 0;
      seen_empty = empty ? seen_empty + 1 : 0;
      if (!connected_ || seen_empty == 2 || std::chrono::steady_clock::now() > give_up) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // What the wait could not deliver is lost with the pseudo-terminal: the backlog not yet
    // written, and what the terminal holds that the reader has not read.
    if (connected_) {
      dropped_at_end_ = backlog_.size() - sent_ + unread_by_peer();
    }
    end_wait_seconds_ =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    close_master();
    remove_link();
  }

  std::string summary() const override {
    char waited[32];
    std::snprintf(waited, sizeof waited, "%.3f", end_wait_seconds_);
    return "pty " + path_ + ": " + std::to_string(dropped_no_reader_) +
           " bytes dropped with no reader, " + std::to_string(dropped_at_end_) +
           " undelivered when the end-of-run wait (" + waited + "s) was over, " +
           std::to_string(dropped_slow_) + " dropped for a slow reader, " +
           std::to_string(from_peer_) + " bytes from the peer discarded";
  }

private:
  void refresh_connection() {
    if (master_ < 0) {
      connected_ = false;
      return;
    }
    // POLLHUP on the master means no program has the slave side open.
    pollfd check{master_, POLLOUT, 0};
    ::poll(&check, 1, 0);
    const bool connected = (check.revents & POLLHUP) == 0;
    if (!connected && connected_) {
      lose_backlog();
    }
    connected_ = connected;
  }

  // Bytes the peer's side holds that no one has read yet.
  std::size_t unread_by_peer() const {
    const int slave = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave < 0) {
      return 0;
    }
    int unread = 0;
    if (::ioctl(slave, FIONREAD, &unread) != 0) {
      unread = 0;
    }
    ::close(slave);
    return static_cast<std::size_t>(unread);
  }

  void drain_input() {
    char discard[512];
    for (;;) {
      const ssize_t n = ::read(master_, discard, sizeof discard);
      if (n <= 0) {
        return; // EAGAIN: nothing more; EIO: no peer
      }
      from_peer_ += static_cast<std::uint64_t>(n);
    }
  }

  void pump() {
    while (sent_ < backlog_.size()) {
      const ssize_t n = ::write(master_, backlog_.data() + sent_, backlog_.size() - sent_);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        if (errno != EAGAIN) {
          lose_backlog();
        }
        break;
      }
      sent_ += static_cast<std::size_t>(n);
    }
    if (sent_ == backlog_.size()) {
      backlog_.clear();
      sent_ = 0;
    } else if (sent_ >= kPtyBacklogBytes) {
      backlog_.erase(0, sent_);
      sent_ = 0;
    }
  }

  void lose_backlog() {
    dropped_no_reader_ += backlog_.size() - sent_;
    backlog_.clear();
    sent_ = 0;
  }

  void close_master() {
    if (master_ >= 0) {
      ::close(master_);
      master_ = -1;
    }
  }

  // Only the link this sink made: one that someone has since replaced is theirs.
  void remove_link() {
    if (link_.empty()) {
      return;
    }
    char target[256];
    const ssize_t n = ::readlink(link_.c_str(), target, sizeof target);
    if (n >= 0 && std::string_view(target, static_cast<std::size_t>(n)) == path_) {
      ::unlink(link_.c_str());
    }
    link_.clear();
  }

  int master_;
  std::string path_;
  std::string link_;
  bool wait_;
  bool connected_ = false;
  std::string backlog_;
  std::size_t sent_ = 0; // bytes of backlog_ already written
  std::uint64_t dropped_no_reader_ = 0;
  std::uint64_t dropped_slow_ = 0;
  std::uint64_t dropped_at_end_ = 0;
  double end_wait_seconds_ = 0;
  std::uint64_t from_peer_ = 0;
};

std::unique_ptr<SerialSink> open_pty(const SerialSinkChoice& choice, std::string* error) {
  const auto fail = [error](const char* step) -> std::unique_ptr<SerialSink> {
    *error = std::string("cannot create the serial pseudo-terminal (") + step +
             "): " + std::strerror(errno);
    return nullptr;
  };
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) {
    return fail("posix_openpt");
  }
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    ::close(master);
    return fail("unlockpt");
  }
  const int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(master);
    return fail("fcntl");
  }
  // Raw mode is set on the slave side, where the line discipline lives; it stays set after the
  // slave is closed. Opening and closing it once also makes the master report POLLHUP from now on
  // while no program has the port open, which a never-opened pseudo-terminal does not.
  const int slave = ::open(name, O_RDWR | O_NOCTTY);
  if (slave < 0) {
    ::close(master);
    return fail("open");
  }
  termios mode{};
  const bool configured = ::tcgetattr(slave, &mode) == 0 && (::cfmakeraw(&mode), true) &&
                          ::cfsetspeed(&mode, B115200) == 0 &&
                          ::tcsetattr(slave, TCSANOW, &mode) == 0;
  ::close(slave);
  if (!configured) {
    ::close(master);
    return fail("tcsetattr");
  }
  // symlink() never replaces what is there: an existing PATH is refused, untouched.
  if (!choice.link.empty() && ::symlink(name, choice.link.c_str()) != 0) {
    const int failure = errno;
    ::close(master);
    *error = "--serial pty:link: cannot make " + quote_excerpt(choice.link, 80) +
             " a link to the serial port: " +
             (failure == EEXIST ? std::string("it exists already (tavrel-sim never replaces a "
                                              "file; remove it or name another path)")
                                : std::string(std::strerror(failure)));
    return nullptr;
  }
  return std::make_unique<PtySink>(master, name, choice.link, choice.wait);
}

// The settings after "pty:": "wait" and "link=PATH", comma-separated, link last.
bool parse_pty_settings(std::string_view settings, SerialSinkChoice* choice, std::string* error) {
  constexpr std::string_view kLink = "link=";
  const std::string usage = " (pty:wait, pty:link=PATH or pty:wait,link=PATH)";
  if (settings.empty()) {
    *error = "'pty:' needs a setting" + usage;
    return false;
  }
  while (!settings.empty()) {
    if (settings.starts_with(kLink)) {
      choice->link = std::string(settings.substr(kLink.size()));
      if (choice->link.empty()) {
        *error = "'link=' needs a path, e.g. pty:link=/tmp/tavrel-serial";
        return false;
      }
      return true;
    }
    const std::size_t comma = settings.find(',');
    const std::string_view setting = settings.substr(0, comma);
    if (setting != "wait") {
      *error = quote_excerpt(setting) + " is not a pty setting" + usage;
      return false;
    }
    if (choice->wait) {
      *error = "'wait' given twice; give it once";
      return false;
    }
    choice->wait = true;
    if (comma == std::string_view::npos) {
      break;
    }
    settings.remove_prefix(comma + 1);
    if (settings.empty()) {
      *error = "a ',' with no setting after it" + usage;
      return false;
    }
  }
  return true;
}

} // namespace

std::optional<SerialSinkChoice> parse_serial_sink(std::string_view text, std::string* error) {
  SerialSinkChoice choice;
  if (text == "stdout") {
    choice.kind = SerialSinkChoice::Kind::stdout_stream;
  } else if (text == "pty") {
    choice.kind = SerialSinkChoice::Kind::pty;
  } else if (text.starts_with(kPtyPrefix)) {
    choice.kind = SerialSinkChoice::Kind::pty;
    if (!parse_pty_settings(text.substr(kPtyPrefix.size()), &choice, error)) {
      return std::nullopt;
    }
  } else if (text == "none") {
    choice.kind = SerialSinkChoice::Kind::none;
  } else if (text.starts_with(kFilePrefix)) {
    choice.kind = SerialSinkChoice::Kind::file;
    choice.path = std::string(text.substr(kFilePrefix.size()));
    if (choice.path.empty()) {
      *error = "'file:' needs a path, e.g. file:out.bin";
      return std::nullopt;
    }
  } else {
    *error = quote_excerpt(text) +
             " is not a serial sink (stdout, file:PATH, pty, pty:SETTINGS or none)";
    return std::nullopt;
  }
  return choice;
}

std::unique_ptr<SerialSink> open_serial_sink(const SerialSinkChoice& choice, OutputFile* out,
                                             bool flush_lines,
                                             const SerialPresentation& presentation,
                                             std::string* error) {
  switch (choice.kind) {
  case SerialSinkChoice::Kind::stdout_stream:
  case SerialSinkChoice::Kind::file:
    if (out == nullptr) {
      *error = "the serial sink has no output";
      return nullptr;
    }
    return std::make_unique<OutputSink>(*out, flush_lines, presentation);
  case SerialSinkChoice::Kind::none:
    return std::make_unique<NoneSink>();
  case SerialSinkChoice::Kind::pty:
    return open_pty(choice, error);
  }
  *error = "unknown serial sink";
  return nullptr;
}

} // namespace tavrel::sim
