/*
 * Fills a temporary file through write_all, closes it, then renames it over the target. OutputSet
 * and OutputFile use the same two helpers, with buffered writes in between. Failures travel in
 * errno, so cleanup must preserve the original cause.
 */
#include "io/atomic_file.h"

#include "io/outputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrel::sim {

namespace {

// The highest suffix tried, not a count: 0 through 100 allows 101 opens.
constexpr int kMostAttempts = 100;

} // namespace

int create_temporary_beside(const std::string& path, std::string* temporary) {
  const std::size_t slash = path.find_last_of('/');
  // The slash stays, so "out/a.csv" yields "out/.a.csv.tmp-PID-0"; a bare name stays relative to
  // the working directory.
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0;; ++attempt) {
    std::string candidate = directory + "." + name + ".tmp-" + std::to_string(::getpid()) + "-" +
                            std::to_string(attempt);
    const int fd =
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) {
      *temporary = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST || attempt >= kMostAttempts) {
      return -1;
    }
  }
}

bool replace_with_temporary(const std::string& temporary, const std::string& path) {
  if (::rename(temporary.c_str(), path.c_str()) == 0) {
    return true;
  }
  // unlink may overwrite errno, which callers turn into their message.
  const int reason = errno;
  ::unlink(temporary.c_str());
  errno = reason;
  return false;
}

bool write_file_atomically(const std::string& path, std::string_view content, std::string* error) {
  const auto fail = [&] {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  };
  std::string temporary;
  const int fd = create_temporary_beside(path, &temporary);
  if (fd < 0) {
    return fail();
  }
  const bool written = write_all(fd, content);
  // Saved before close can change it; a write error takes precedence over a close error.
  int reason = errno;
  const bool closed = ::close(fd) == 0;
  if (written && !closed) {
    reason = errno;
  }
  if (!written || !closed) {
    ::unlink(temporary.c_str());
    errno = reason;
    return fail();
  }
  if (!replace_with_temporary(temporary, path)) {
    return fail();
  }
  return true;
}

} // namespace tavrel::sim
