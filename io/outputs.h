// Every file the user asked tavrel-sim to write (trace, serial file, watch CSV, dump), and stdout
// and stderr when they carry the serial bytes or the dump: declared first, checked together,
// created or truncated only once the run is sure to start, and written whole or reported.
//
// Contract:
// - `declare` records an output (what it is, for messages, and its path); nothing touches the file
//   system. `check_distinct` refuses two outputs that name the same file: the same inode when the
//   file exists, else the same absolute path after following links and resolving the directory
//   (one line naming both options), or the path of a link the run makes (`declare_link`). It
//   refuses as well an output that is the same file as one of
//   the run's inputs (`declare_input`), or as stdout or stderr while those carry something else
//   (the serial bytes, the dump, or a `claim_standard_error`): the two would be interleaved. The
//   null device is never a clash. `open_all` opens every declared file without truncating it; if
//   any open fails it closes them all, removes the files it created (through a link, the file it
//   reached, never the link) and leaves existing ones untouched; only when all are open does it
//   truncate them. The standard streams are never opened or closed.
// - A whole output (`declare_whole`, for files written in one piece at the end, such as the HTML
//   report) is written under a temporary name beside it (io/atomic_file.h, created by
//   `open_all` as the others are) and renamed onto its path by `close` only when every byte was
//   written; otherwise, or when the output is destroyed without `close`, the temporary file is
//   removed and the path is left as it was. A path that is a device or a FIFO is written in
//   place; a directory is refused by `open_all`.
// - An OutputFile buffers writes and remembers the first error (errno) for good: later writes are
//   dropped, and `error()` gives one line naming the file and the error. A broken pipe (the reader
//   went away) is told apart, since it ends the run as Ctrl-C does rather than being an error.
// - `ensure_standard_streams` opens /dev/null on any of descriptors 0 to 2 that is closed, so no
//   output file can take one of those numbers (call it first thing in main).
// - Single-threaded (the simulator's thread); SIGPIPE must be ignored for broken pipes to be seen.
#pragma once

#include <cstddef>
#include <deque>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::sim {

void ensure_standard_streams();

class OutputFile {
public:
  enum class Kind { file, standard_output, standard_error };

  OutputFile(std::string option, std::string path, Kind kind, bool whole = false);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& option() const { return option_; }
  const std::string& path() const { return path_; }
  Kind kind() const { return kind_; }
  bool is_open() const { return fd_ >= 0; }

  void write(std::string_view bytes);
  void put(char byte) { write(std::string_view(&byte, 1)); }
  // Hands the buffered bytes to the system; false once anything has failed.
  bool flush();
  // Flushes and closes (a standard stream stays open). False once anything has failed.
  bool close();

  bool failed() const { return error_number_ != 0; }
  bool broken_pipe() const;
  // "writing the trace file 't.jsonl' failed: No space left on device"
  std::string error() const;

private:
  friend class OutputSet;
  std::string option_;
  std::string path_;
  Kind kind_;
  bool whole_ = false;
  std::string temporary_; // a whole output's temporary file while it is being written
  int fd_ = -1;
  std::string buffer_;
  int error_number_ = 0;
};

// A std::ostream can write through an OutputFile (the trace).
class OutputStreambuf final : public std::streambuf {
public:
  explicit OutputStreambuf(OutputFile& file) : file_(file) {}

protected:
  int_type overflow(int_type byte) override;
  std::streamsize xsputn(const char* bytes, std::streamsize count) override;
  int sync() override;

private:
  OutputFile& file_;
};

class OutputSet {
public:
  // `option` names the output in messages ("--trace"); an empty path is the caller's error.
  OutputFile& declare(std::string option, std::string path);
  // An output written whole or not at all (above).
  OutputFile& declare_whole(std::string option, std::string path);
  OutputFile& standard_output(std::string option);
  OutputFile& standard_error(std::string option);
  // A file the run reads (the scenario, a CSV input), which no output may name.
  void declare_input(std::string option, std::string path);
  // A link the run makes itself (the serial port's, --serial pty:link=PATH), which no output may
  // name: checked with the outputs, never opened here.
  void declare_link(std::string option, std::string path);
  // stderr carries `option`'s text (the summary, the verdict), so no output may be stderr.
  void claim_standard_error(std::string option);

  bool check_distinct(std::string* error) const;
  bool open_all(std::string* error);

  // Every output, in declaration order.
  std::deque<OutputFile>& files() { return files_; }
  // The first output that failed other than by a broken pipe, or nullptr.
  const OutputFile* first_failure() const;
  const OutputFile* broken_pipe() const;

private:
  static bool open_temporary(OutputFile& file, std::string* error);
  struct Input {
    std::string option;
    std::string path;
  };
  std::deque<OutputFile> files_; // deque: references stay valid
  std::vector<Input> inputs_;
  std::vector<Input> links_;
  std::vector<std::string> stderr_claims_;
};

// Writes all of `text` to `fd`, again after a signal interrupts; false, with errno saying why, on
// an error or a write that takes nothing (errno ENOSPC, a full device).
bool write_all(int fd, std::string_view text);

} // namespace tavrel::sim
