/*
 * Reads files back in bounded pieces and writes the campaign's two summary files. The openers
 * differ in which paths they accept, then share one descriptor reader, which closes the descriptor
 * on success and failure alike. Results go through the strictest opener before their text is
 * matched against the plan entry. The writer takes a finished summary, stores its JSON first and
 * then derives the JUnit testcases from the same JSON, so both files tell the same verdicts.
 */
#include "tools/tavrel-sweep/results.h"

#include "board/quote.h"
#include "node/run_report.h"

#include "io/atomic_file.h"
#include "io/outputs.h"
#include "render/junit.h"
#include "tools/tavrel-sweep/campaign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <sstream>

namespace tavrel::sweep {

namespace {

// Hands the bytes read from `fd` to `take` a piece at a time, then closes it; false with `error`
// when it cannot be read or `take` refuses a piece (and has said why in `error`).
template <typename Take> bool read_fd_pieces(int fd, std::string* error, Take take) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that arrives before any byte was read is no failure, so the read is tried again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      *error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) {
      break;
    }
    // The view points into `buffer`, which the next read overwrites, so `take` must copy or use up
    // the piece before it returns.
    if (!take(std::string_view(buffer, static_cast<std::size_t>(n)))) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

// The same for the file at `path`.
template <typename Take> bool read_pieces(const std::string& path, std::string* error, Take take) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  return read_fd_pieces(fd, error, take);
}

// A piece taker that appends to `text` up to `max_bytes` in all.
auto bounded_append(std::string& text, std::size_t max_bytes, std::string* error) {
  return [&text, max_bytes, error](std::string_view piece) {
    // Checked before appending, so `text` never grows past the limit. With a limit of 10 and 8
    // bytes held, a piece of 2 is taken and a piece of 3 is refused.
    if (text.size() + piece.size() > max_bytes) {
      *error = "larger than " + std::to_string(max_bytes) + " bytes";
      return false;
    }
    text.append(piece);
    return true;
  };
}

} // namespace

std::optional<std::uint64_t> hash_file(const std::string& path, std::string* error) {
  // The hash of no bytes is the starting state, and each piece continues from the last one's hash.
  // An empty file therefore returns this value, not nullopt.
  std::uint64_t hash = fnv1a({});
  if (!read_pieces(path, error, [&hash](std::string_view piece) {
        hash = fnv1a(piece, hash);
        return true;
      })) {
    return std::nullopt;
  }
  return hash;
}

// Opens the path plainly: a link is followed, the file type is not checked, and the size limit is
// applied only as bytes arrive.
std::optional<std::string> read_whole_file(const std::string& path, std::string* error,
                                           std::size_t max_bytes) {
  std::string text;
  if (!read_pieces(path, error, bounded_append(text, max_bytes, error))) {
    return std::nullopt;
  }
  return text;
}

namespace {

// Takes over `fd` and closes it on every path, so callers must not use or close it afterwards. The
// type and size are asked of the open descriptor, not the path, so the file checked is the file
// read even if the path is replaced meanwhile.
std::optional<std::string> read_opened(int fd, std::size_t max_bytes, std::string* error) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    *error = "not a regular file";
    ::close(fd);
    return std::nullopt;
  }
  // Refuses an oversized file before reading any of it.
  if (static_cast<std::uintmax_t>(status.st_size) > max_bytes) {
    *error = "larger than " + std::to_string(max_bytes) + " bytes";
    ::close(fd);
    return std::nullopt;
  }
  // Regular: reads do not wait; the bound holds even when the file grows meanwhile.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) {
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  std::string text;
  if (!read_fd_pieces(fd, error, bounded_append(text, max_bytes, error))) {
    return std::nullopt;
  }
  return text;
}

} // namespace

std::optional<std::string> read_regular_file(const std::string& path, std::size_t max_bytes,
                                             std::string* error) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type check can
  // refuse it; O_NOCTTY keeps a terminal from becoming the controlling one. O_NOFOLLOW concerns
  // only the last part of the path, so links among its directories are still followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *error = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
    return std::nullopt;
  }
  return read_opened(fd, max_bytes, error);
}

std::optional<std::string> read_named_file(const std::string& path, std::size_t max_bytes,
                                           std::string* error) {
  // Without O_NOFOLLOW the descriptor is that of the link's target, so a link to a directory or a
  // FIFO is still refused by the type check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *error = std::strerror(errno);
    return std::nullopt;
  }
  return read_opened(fd, max_bytes, error);
}

std::optional<nlohmann::json> read_result(const std::string& dir, const PlanEntry& entry) {
  std::string error;
  // The limit is 16 MiB (16 × 1,048,576 bytes). A missing, unreadable or larger file all give
  // nullopt, and the reason in `error` is dropped.
  const auto text = read_regular_file(dir + "/runs/" + entry.id + ".json", 16u << 20, &error);
  if (!text) {
    return std::nullopt;
  }
  return result_from_text(*text, entry);
}

Summary summarise(const std::string& dir, const PlanFile& plan) {
  return summarise(plan, [&dir](const PlanEntry& entry) { return read_result(dir, entry); });
}

bool write_summary(const std::string& dir, const PlanFile& plan, const Summary& summary,
                   std::string* error) {
  // When this write fails, junit.xml is not attempted; when only the later one fails, the new
  // summary.json stays in place.
  if (!sim::write_file_atomically(dir + "/summary.json", summary.json.dump(2) + "\n", error)) {
    return false;
  }
  // All four verdicts read below must be keys of the map even when their count is zero, since `at`
  // throws on a missing key. With 2 failed, 1 timeout, 0 error and 3 lost, the suite shows 3
  // failures and 3 errors.
  const auto& verdicts = summary.verdicts;
  // The file name without directory or last extension: `sweeps/rate.yaml` gives the suite name
  // `rate`.
  const std::string suite = std::filesystem::path(plan.campaign).stem().string();
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<testsuites>\n  <testsuite name=\"" << sim::xml_escape(suite) << "\" tests=\""
      << summary.runs << "\" failures=\"" << verdicts.at("failed") + verdicts.at("timeout")
      << "\" errors=\"" << verdicts.at("error") + verdicts.at("lost") << "\">\n";
  std::map<std::string, std::string> params_of;
  for (const PlanEntry& entry : plan.runs) {
    params_of[entry.id] = params_line(entry.params);
  }
  // Holds pointers into `summary.json`, which is const here and outlives the map, so no failure
  // entry is copied.
  std::map<std::string, const nlohmann::ordered_json*> failure_of;
  for (const auto& failure : summary.json["failed"]) {
    failure_of[failure["run"].get<std::string>()] = &failure;
  }
  for (const auto& row : summary.json["results"]) {
    const std::string id = row["run"].get<std::string>();
    // The parameters follow the id in the testcase name, as in `a1 seed=3`; a run without
    // parameters is named by its id alone.
    const std::string& params = params_of[id];
    xml << "    <testcase classname=\"" << sim::xml_escape(suite) << "\" name=\""
        << sim::xml_escape(id + (params.empty() ? "" : " " + params)) << "\"";
    const std::string verdict = row["verdict"].get<std::string>();
    if (verdict == "passed") {
      xml << "/>\n";
      continue;
    }
    xml << ">\n";
    std::string body;
    std::string reproducer;
    if (const auto found = failure_of.find(id); found != failure_of.end()) {
      for (const auto& line : (*found->second)["failures"]) {
        body += line.get<std::string>() + "\n";
      }
      reproducer = (*found->second)["reproducer"].get<std::string>();
    }
    body += "reproduce: " + reproducer + "\n";
    // Must group the verdicts as the suite's totals do: failed and timeout are failures, the rest
    // that did not pass are errors. Otherwise the counts in the header would disagree with the
    // elements below it.
    const char* element = verdict == "failed" || verdict == "timeout" ? "failure" : "error";
    xml << "      <" << element << " type=\"" << verdict << "\" message=\"" << verdict << "\">"
        << sim::xml_escape(body) << "</" << element << ">\n    </testcase>\n";
  }
  xml << "  </testsuite>\n</testsuites>\n";
  return sim::write_file_atomically(dir + "/junit.xml", xml.str(), error);
}

} // namespace tavrel::sweep
