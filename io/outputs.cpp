#include "io/outputs.h"

#include "io/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/quote.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

namespace tavrel::sim {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;
// A path in a message: enough to tell files apart, never more than one line.
constexpr std::size_t kPathExcerptBytes = 80;

// The file's identity: its inode when it exists, else the absolute path a write would create
// (symbolic links followed, the directory resolved), so "o", "./o", "dir/../o" and a dangling link
// to "o" compare equal.
struct Identity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string absolute;

  bool operator==(const Identity& other) const {
    if (exists && other.exists) {
      return device == other.device && inode == other.inode;
    }
    return !exists && !other.exists && absolute == other.absolute;
  }
};

// The path a write to `path` reaches: symbolic links followed, at most as many as the kernel
// follows, to the first name that is not a link (which may not exist yet).
std::string final_path(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status {};
    if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      return current;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
      return current;
    }
    target.resize(static_cast<std::size_t>(length));
    if (target.front() != '/') {
      const std::size_t slash = current.find_last_of('/');
      target = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + target;
    }
    current = std::move(target);
  }
  return current;
}

Identity identify_status(const struct stat& status) {
  Identity id;
  id.exists = true;
  id.device = status.st_dev;
  id.inode = status.st_ino;
  return id;
}

Identity identify(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    return identify_status(status);
  }
  Identity id;
  const std::string reached = final_path(path);
  const std::size_t slash = reached.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : reached.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? reached : reached.substr(slash + 1);
  char resolved[PATH_MAX];
  id.absolute = ::realpath(directory.c_str(), resolved) != nullptr
                    ? std::string(resolved) + "/" + name
                    : reached;
  return id;
}

// Writes to the null device keep nothing, so they cannot garble one another.
bool is_null_device(const Identity& id) {
  struct stat null {};
  return id.exists && ::stat("/dev/null", &null) == 0 && id == identify_status(null);
}

std::string quoted_path(const std::string& path) {
  return quote_excerpt(path, kPathExcerptBytes);
}

} // namespace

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

bool OutputFile::close() {
  flush();
  if (kind_ == Kind::file && fd_ >= 0) {
    if (::close(fd_) != 0 && !failed()) {
      error_number_ = errno;
    }
  }
  fd_ = -1;
  if (!temporary_.empty()) {
    if (failed()) {
      ::unlink(temporary_.c_str());
    } else if (!replace_with_temporary(temporary_, path_)) {
      error_number_ = errno;
    }
    temporary_.clear();
  }
  return !failed();
}

bool OutputFile::broken_pipe() const {
  return error_number_ == EPIPE;
}

std::string OutputFile::error() const {
  std::string where = kind_ == Kind::standard_output  ? std::string("stdout")
                      : kind_ == Kind::standard_error ? std::string("stderr")
                                                      : quoted_path(path_);
  return "writing " + where + " (" + option_ + ") failed: " + std::strerror(error_number_);
}

OutputStreambuf::int_type OutputStreambuf::overflow(int_type byte) {
  if (traits_type::eq_int_type(byte, traits_type::eof())) {
    return traits_type::not_eof(byte);
  }
  file_.put(traits_type::to_char_type(byte));
  return byte;
}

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

void OutputSet::declare_input(std::string option, std::string path) {
  inputs_.push_back({std::move(option), std::move(path)});
}

void OutputSet::declare_link(std::string option, std::string path) {
  links_.push_back({std::move(option), std::move(path)});
}

void OutputSet::claim_standard_error(std::string option) {
  stderr_claims_.push_back(std::move(option));
}

bool OutputSet::check_distinct(std::string* error) const {
  // What stdout and stderr carry besides any file, and which files they are.
  std::vector<std::pair<std::string, Identity>> streams;
  std::string stdout_user;
  std::string stderr_user = stderr_claims_.empty() ? std::string() : stderr_claims_.front();
  for (const OutputFile& file : files_) {
    if (file.kind() == OutputFile::Kind::standard_output && stdout_user.empty()) {
      stdout_user = file.option();
    } else if (file.kind() == OutputFile::Kind::standard_error && stderr_user.empty()) {
      stderr_user = file.option();
    }
  }
  for (const auto& [fd, user, name] : {std::tuple{STDOUT_FILENO, stdout_user, "stdout"},
                                       std::tuple{STDERR_FILENO, stderr_user, "stderr"}}) {
    struct stat status {};
    if (!user.empty() && ::fstat(fd, &status) == 0) {
      streams.emplace_back(std::string(name) + ", which " + user + " writes",
                           identify_status(status));
    }
  }
  // Options and the files they name, links first (they are made before the files are opened).
  std::vector<std::pair<std::string, Identity>> seen;
  for (const Input& link : links_) {
    seen.emplace_back(link.option, identify(link.path));
  }
  for (const OutputFile& file : files_) {
    if (file.kind() != OutputFile::Kind::file) {
      continue;
    }
    const Identity id = identify(file.path());
    if (is_null_device(id)) {
      continue;
    }
    for (const auto& [other, other_id] : seen) {
      if (other_id == id) {
        *error =
            other + " and " + file.option() + " name the same file " + quoted_path(file.path());
        return false;
      }
    }
    for (const Input& input : inputs_) {
      if (identify(input.path) == id) {
        *error = file.option() + " names " + quoted_path(file.path()) + ", the input of " +
                 input.option + ": an output may not overwrite the run's input";
        return false;
      }
    }
    for (const auto& [stream, stream_id] : streams) {
      if (stream_id == id) {
        *error = file.option() + " names " + quoted_path(file.path()) + ", the same file as " +
                 stream + ": the two would be interleaved";
        return false;
      }
    }
    seen.emplace_back(file.option(), id);
  }
  return true;
}

bool OutputSet::open_temporary(OutputFile& file, std::string* error) {
  // Mode 0666 as any output, less the umask.
  const int fd = create_temporary_beside(file.path(), &file.temporary_);
  if (fd < 0) {
    *error =
        "cannot open " + file.option() + " file '" + file.path() + "': " + std::strerror(errno);
    return false;
  }
  file.fd_ = fd;
  return true;
}

bool OutputSet::open_all(std::string* error) {
  // The names this run created (the end of any link chain), removed again should a later open
  // fail; a link the user made is never removed.
  std::vector<std::string> created;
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
    for (const std::string& path : created) {
      ::unlink(path.c_str());
    }
  };
  for (OutputFile& file : files_) {
    if (file.kind() != OutputFile::Kind::file) {
      continue;
    }
    if (file.whole_) {
      struct stat status {};
      const bool exists = ::stat(file.path().c_str(), &status) == 0;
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
    const std::string reached = final_path(file.path());
    struct stat status {};
    const bool existed = ::lstat(reached.c_str(), &status) == 0;
    // No O_TRUNC yet: a later failure must leave this file as it was.
    const int fd = ::open(file.path().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
      *error = "cannot open " + file.option() + " file " + quoted_path(file.path()) + ": " +
               std::strerror(errno);
      undo();
      return false;
    }
    file.fd_ = fd;
    if (!existed) {
      created.push_back(reached);
    }
  }
  for (OutputFile& file : files_) {
    if (file.kind() != OutputFile::Kind::file || !file.temporary_.empty()) {
      continue;
    }
    struct stat status {};
    // Only a regular file is emptied; a device or a FIFO (/dev/null, a pipe) is written as it is.
    // An empty one (just created) is left alone: truncating it changes nothing, but ext4 writes a
    // file truncated to zero out to the disk when it is closed, a disk write for every run.
    if (::fstat(file.fd_, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
        ::ftruncate(file.fd_, 0) != 0) {
      *error = "cannot truncate " + file.option() + " file " + quoted_path(file.path()) + ": " +
               std::strerror(errno);
      undo();
      return false;
    }
  }
  return true;
}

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

bool write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put == 0) {
      errno = ENOSPC; // a write that takes nothing: a full device
      return false;
    }
    if (put < 0) {
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

} // namespace tavrel::sim
