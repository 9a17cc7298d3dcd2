// tavrel-host: a client of tavrel-sim's debug-host socket (--host-socket PATH).
//
//   tavrel-host PATH 'get raw_adc_1' 'set sps_samples 5'   each request in turn, each answer a line
//   tavrel-host PATH                                       requests from stdin, one a line
//
// Contract: one request a line, one answer a line, in order; nothing is added or changed on either
// side, so what it prints is what the protocol answers. `--wait SECONDS` waits that long for the
// socket to appear and accept (a run just started in the background). Exit status: 0 every answer
// began with `ok`, 1 some answer was an error, 2 a bad command line, 3 no connection, the
// connection ended before an answer came (the run ended) or an answer ran past kMaxAnswerBytes
// without its newline (not the protocol). Every failure is one line on stderr.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitErrorAnswer = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoConnection = 3;

// The longest answer line taken, its newline not counted: the protocol's longest (list) is a few
// KiB, so a line past this is a peer that is not the debug host, and is refused rather than held.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

class Connection {
public:
  ~Connection() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // Connects to the socket at `path`, trying until `wait` has passed; *error says why not.
  bool open(const std::string& path, std::chrono::duration<double> wait, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
      *error = "socket path longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes";
      return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto give_up = std::chrono::steady_clock::now() + wait;
    for (;;) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
      }
      if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
      }
      const int problem = errno;
      ::close(fd_);
      fd_ = -1;
      if (std::chrono::steady_clock::now() >= give_up ||
          (problem != ENOENT && problem != ECONNREFUSED)) {
        *error = "cannot connect to " + path + ": " + std::strerror(problem);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool send_line(const std::string& line) {
    const std::string data = line + "\n";
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next answer line without its newline; nullopt, *error saying why, when the connection
  // ends first or the line runs past kMaxAnswerBytes.
  std::optional<std::string> read_line(std::string* error) {
    for (;;) {
      // Only what came since the last look: the bytes before it hold no newline.
      const std::size_t newline = pending_.find('\n', searched_);
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        searched_ = 0;
        return line;
      }
      searched_ = pending_.size();
      if (pending_.size() > kMaxAnswerBytes) {
        *error = "an answer ran past " + std::to_string(kMaxAnswerBytes) +
                 " bytes without ending its line";
        return std::nullopt;
      }
      char buffer[16384];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        *error = "the run closed the connection before answering";
        return std::nullopt;
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

private:
  int fd_ = -1;
  std::string pending_;
  std::size_t searched_ = 0; // pending_ before this holds no newline
};

// What the command line asks for.
struct CommandLine {
  std::string path;
  std::vector<std::string> requests;
  double wait_seconds = 0;
};

void declare_options(CLI::App& app, CommandLine& given) {
  app.add_option("socket", given.path, "the run's socket (tavrel-sim --host-socket PATH)")
      ->required()
      ->type_name("PATH");
  app.add_option("requests", given.requests,
                 "requests to send in turn; without any, lines of stdin")
      ->type_name("REQUEST");
  app.add_option("--wait", given.wait_seconds,
                 "wait up to SECONDS for the socket to accept (a run that is starting)")
      ->type_name("SECONDS")
      // NaN compares false with both bounds, so the range alone would let it through (and wait
      // for ever).
      ->check(CLI::Validator(
          [](const std::string& text) {
            const double seconds = std::strtod(text.c_str(), nullptr);
            return std::isfinite(seconds) ? std::string()
                                          : "'" + text + "' is not a number of seconds";
          },
          "", "finite"))
      ->check(CLI::Range(0.0, 3600.0));
  app.footer("Exit status: 0 every answer was ok, 1 an answer was an error, 2 a bad command line, "
             "3 no connection or the run ended before answering.");
}

// Sends each request (the command line's, or else the lines of stdin) and prints its answer; the
// exit status.
int ask_all(Connection& connection, const std::vector<std::string>& requests) {
  int status = kExitOk;
  const auto ask = [&](const std::string& request) {
    if (!connection.send_line(request)) {
      std::fprintf(stderr, "tavrel-host: error: the run closed the connection\n");
      return false;
    }
    std::string why;
    const auto answer = connection.read_line(&why);
    if (!answer) {
      std::fprintf(stderr, "tavrel-host: error: %s\n", why.c_str());
      return false;
    }
    std::cout << *answer << '\n' << std::flush;
    if (answer->rfind("ok", 0) != 0) {
      status = kExitErrorAnswer;
    }
    return true;
  };
  if (!requests.empty()) {
    for (const std::string& request : requests) {
      if (!ask(request)) {
        return kExitNoConnection;
      }
    }
    return status;
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (!ask(line)) {
      return kExitNoConnection;
    }
  }
  return status;
}

} // namespace

int main(int argc, char** argv) {
  CLI::App app{"tavrel-host: asks a running tavrel-sim's debug host (--host-socket PATH). Each "
               "request is one line of its protocol (list, get NAME, set NAME VALUE, time, help); "
               "each answer is printed as one line.",
               "tavrel-host"};
  CommandLine given;
  declare_options(app, given);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return kExitOk;
  } catch (const CLI::ParseError& error) {
    std::fprintf(stderr, "tavrel-host: error: %s\n", error.what());
    return kExitUsage;
  }
  for (const std::string& request : given.requests) {
    if (request.find('\n') != std::string::npos) {
      std::fprintf(stderr, "tavrel-host: error: a request is one line; this one has a newline\n");
      return kExitUsage;
    }
  }
  Connection connection;
  std::string error;
  if (!connection.open(given.path, std::chrono::duration<double>(given.wait_seconds), &error)) {
    std::fprintf(stderr, "tavrel-host: error: %s\n", error.c_str());
    return kExitNoConnection;
  }
  return ask_all(connection, given.requests);
}
