/*
 * Buffers output bound for files, stdout and stderr, and keeps the first system error of each
 * instead of throwing. An OutputSet collects the outputs; check_distinct compares their paths,
 * then open_all opens the files together or undoes what it has opened. Bytes pass through write
 * into a buffer that flush empties, and a write to an output without a descriptor is dropped. An
 * output declared whole normally goes to a temporary file, which close renames onto the path if
 * nothing failed. OutputStreambuf feeds the same buffer from a std::ostream.
 */
#include "tools/tavrel-sim/outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tavrel::sim {

namespace {

// A threshold, not a hard limit: write appends first and compares afterwards. With 65,530 bytes
// waiting, 10 more make 65,540, and one flush sends them all.
constexpr std::size_t kBufferBytes = 64 * 1024;

// The file's identity: its inode when it exists, else its absolute path with the directory
// resolved, so "o", "./o" and "dir/../o" compare equal.
struct Identity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string absolute;

  // A file that exists and one that does not are never equal. Existing files compare by device
  // too, since inode numbers repeat across file systems.
  bool operator==(const Identity& other) const {
    if (exists && other.exists) {
      return device == other.device && inode == other.inode;
    }
    return !exists && !other.exists && absolute == other.absolute;
  }
};

Identity identify(const std::string& path) {
  Identity id;
  struct stat status {};
  // stat follows symbolic links, so a link and its target get the same identity, as do two hard
  // links to one file.
  if (::stat(path.c_str(), &status) == 0) {
    id.exists = true;
    id.device = status.st_dev;
    id.inode = status.st_ino;
    return id;
  }
  // The file itself is missing, so only its directory is resolved and the name is put back
  // afterwards. Keeping the slash makes "/o" resolve "/" instead of an empty string. If the
  // directory cannot be resolved, the path is compared as written.
  const std::size_t slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char resolved[PATH_MAX];
  id.absolute = ::realpath(directory.c_str(), resolved) != nullptr
                    ? std::string(resolved) + "/" + name
                    : path;
  return id;
}

} // namespace

// Call it before any output is opened: a file that was given number 1 or 2 would receive the text
// meant for stdout or stderr. Going upwards matters: with 0 and 2 both closed, 0 is filled first,
// so the next open gets 2.
void ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free number, which is this one.
      const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != fd && opened >= 0) {
        ::close(opened);
      }
    }
  }
}

OutputFile::OutputFile(std::string option, std::string path, Kind kind, bool whole)
    : option_(std::move(option)), path_(std::move(path)), kind_(kind), whole_(whole) {
  if (kind_ == Kind::standard_output) {
    fd_ = STDOUT_FILENO;
  } else if (kind_ == Kind::standard_error) {
    fd_ = STDERR_FILENO;
  }
  buffer_.reserve(kBufferBytes);
}

OutputFile::~OutputFile() {
  if (!temporary_.empty()) {
    // Never closed as it should be: nothing half written takes the path.
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
  // For an output written in place this sends what is still buffered. After the branch above there
  // is neither descriptor nor temporary left, so it only clears the buffer.
  close();
}

void OutputFile::write(std::string_view bytes) {
  if (failed() || fd_ < 0) {
    return;
  }
  buffer_.append(bytes);
  if (buffer_.size() >= kBufferBytes) {
    flush();
  }
}

// Loops because one write may take only part of the bytes. The buffer is cleared even after an
// error: those bytes are lost, and the recorded error makes write refuse more.
bool OutputFile::flush() {
  std::size_t done = 0;
  while (!failed() && fd_ >= 0 && done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      error_number_ = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return !failed();
}

// The order matters: flush, close the descriptor, then rename, so that an error in an earlier step
// keeps the temporary from replacing the path. stdout and stderr are flushed but left open. A
// second call finds nothing to do and returns the same result.
bool OutputFile::close() {
  flush();
  if (kind_ == Kind::file && fd_ >= 0) {
    if (::close(fd_) != 0 && !failed()) {
      error_number_ = errno;
    }
  }
  fd_ = -1;
  if (!temporary_.empty()) {
    if (!failed() && ::rename(temporary_.c_str(), path_.c_str()) != 0) {
      error_number_ = errno;
    }
    if (failed()) {
      ::unlink(temporary_.c_str());
    }
    temporary_.clear();
  }
  return !failed();
}

// EPIPE means that the reader has gone; the process gets to see it only when SIGPIPE does not end
// it first.
bool OutputFile::broken_pipe() const {
  return error_number_ == EPIPE;
}

std::string OutputFile::error() const {
  std::string where = kind_ == Kind::standard_output  ? std::string("stdout")
                      : kind_ == Kind::standard_error ? std::string("stderr")
                                                      : "'" + path_ + "'";
  return "writing " + where + " (" + option_ + ") failed: " + std::strerror(error_number_);
}

// An eof argument carries no byte: it is answered with success and nothing is stored.
OutputStreambuf::int_type OutputStreambuf::overflow(int_type byte) {
  if (traits_type::eq_int_type(byte, traits_type::eof())) {
    return traits_type::not_eof(byte);
  }
  file_.put(traits_type::to_char_type(byte));
  return byte;
}

// Reports the full count even when the file has failed, so the stream notices the error only at
// the next sync.
std::streamsize OutputStreambuf::xsputn(const char* bytes, std::streamsize count) {
  file_.write(std::string_view(bytes, static_cast<std::size_t>(count)));
  return count;
}

int OutputStreambuf::sync() {
  return file_.flush() ? 0 : -1;
}

OutputFile& OutputSet::declare(std::string option, std::string path) {
  return files_.emplace_back(std::move(option), std::move(path), OutputFile::Kind::file);
}

OutputFile& OutputSet::declare_whole(std::string option, std::string path) {
  return files_.emplace_back(std::move(option), std::move(path), OutputFile::Kind::file, true);
}

OutputFile& OutputSet::standard_output(std::string option) {
  return files_.emplace_back(std::move(option), "", OutputFile::Kind::standard_output);
}

OutputFile& OutputSet::standard_error(std::string option) {
  return files_.emplace_back(std::move(option), "", OutputFile::Kind::standard_error);
}

bool OutputSet::check_distinct(std::string* error) const {
  std::vector<std::pair<const OutputFile*, Identity>> seen;
  for (const OutputFile& file : files_) {
    if (file.kind() != OutputFile::Kind::file) {
      continue;
    }
    const Identity id = identify(file.path());
    for (const auto& [other, other_id] : seen) {
      if (other_id == id) {
        *error =
            other->option() + " and " + file.option() + " name the same file '" + file.path() + "'";
        return false;
      }
    }
    seen.emplace_back(&file, id);
  }
  return true;
}

// The temporary lies in the target's directory because rename cannot cross file systems. In
// process 1234, "out/a.html" gets "out/.a.html.tmp-1234-0"; a name already taken moves on to
// suffix 1, and so on up to 100.
bool OutputSet::open_temporary(OutputFile& file, std::string* error) {
  const std::size_t slash = file.path().find_last_of('/');
  const std::string directory = slash == std::string::npos ? "" : file.path().substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? file.path() : file.path().substr(slash + 1);
  for (int attempt = 0;; ++attempt) {
    const std::string temporary = directory + "." + name + ".tmp-" + std::to_string(::getpid()) +
                                  "-" + std::to_string(attempt);
    // O_EXCL: never a file someone else has; mode 0666 as any output, less the umask.
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) {
      file.fd_ = fd;
      file.temporary_ = temporary;
      return true;
    }
    if (errno != EEXIST || attempt >= 100) {
      *error =
          "cannot open " + file.option() + " file '" + file.path() + "': " + std::strerror(errno);
      return false;
    }
  }
}

bool OutputSet::open_all(std::string* error) {
  std::vector<OutputFile*> created;
  // Resets fd_ and temporary_ too, so that the destructor does not close or unlink a second time.
  const auto undo = [&] {
    for (OutputFile& file : files_) {
      if (file.kind() == OutputFile::Kind::file && file.fd_ >= 0) {
        ::close(file.fd_);
        file.fd_ = -1;
      }
      if (!file.temporary_.empty()) {
        ::unlink(file.temporary_.c_str());
        file.temporary_.clear();
      }
    }
    for (OutputFile* file : created) {
      ::unlink(file->path().c_str());
    }
  };
  for (OutputFile& file : files_) {
    if (file.kind() != OutputFile::Kind::file) {
      continue;
    }
    if (file.whole_) {
      struct stat status {};
      const bool exists = ::stat(file.path().c_str(), &status) == 0;
      // Checked now because the temporary would open without trouble and only the final rename
      // would fail.
      if (exists && S_ISDIR(status.st_mode)) {
        *error = "cannot open " + file.option() + " file '" + file.path() +
                 "': " + std::strerror(EISDIR);
        undo();
        return false;
      }
      if (!exists || S_ISREG(status.st_mode)) {
        if (!open_temporary(file, error)) {
          undo();
          return false;
        }
        continue;
      }
      // A device or a FIFO: written in place, as any other output.
    }
    // Must come before the open, whose O_CREAT makes a missing path exist; undo removes only paths
    // that were missing here.
    const bool existed = ::access(file.path().c_str(), F_OK) == 0;
    // No O_TRUNC yet: a later failure must leave this file as it was.
    const int fd = ::open(file.path().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
      *error =
          "cannot open " + file.option() + " file '" + file.path() + "': " + std::strerror(errno);
      undo();
      return false;
    }
    file.fd_ = fd;
    if (!existed) {
      created.push_back(&file);
    }
  }
  // Emptying waits until every open has succeeded. Temporaries are skipped, being new and empty
  // already.
  for (OutputFile& file : files_) {
    if (file.kind() != OutputFile::Kind::file || !file.temporary_.empty()) {
      continue;
    }
    struct stat status {};
    // Only a regular file is emptied; a device or a FIFO (/dev/null, a pipe) is written as it is.
    if (::fstat(file.fd_, &status) == 0 && S_ISREG(status.st_mode) &&
        ::ftruncate(file.fd_, 0) != 0) {
      *error = "cannot truncate " + file.option() + " file '" + file.path() +
               "': " + std::strerror(errno);
      undo();
      return false;
    }
  }
  return true;
}

// Leaves out a reader that went away, which broken_pipe() reports, so that the caller can tell the
// two cases apart.
const OutputFile* OutputSet::first_failure() const {
  for (const OutputFile& file : files_) {
    if (file.failed() && !file.broken_pipe()) {
      return &file;
    }
  }
  return nullptr;
}

const OutputFile* OutputSet::broken_pipe() const {
  for (const OutputFile& file : files_) {
    if (file.broken_pipe()) {
      return &file;
    }
  }
  return nullptr;
}

} // namespace tavrel::sim
