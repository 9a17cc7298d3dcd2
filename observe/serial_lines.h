// The serial line as lines: the one splitter of the bytes that leave the UART's wire into the
// lines the firmware printed, for every observer that reads lines (a scenario's patterns and
// messages, the run page's lines).
//
// Contract:
// - `put` takes each byte in the order it left the wire. An LF ends a line: `put` returns true
//   and `line()` holds it, its LF and a CR before it left out, until the next line ends. Bytes
//   past `longest` of a line are dropped (the line is kept cut); its end still counts.
// - `partial()` is the line under way (a CR at its end kept: it may yet be a CR LF); `end_partial`
//   ends it as if its LF had come, for a run that ended inside a line.
// - No allocation once the two strings have grown to the longest line seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrel::sim {

class SerialLines {
public:
  explicit SerialLines(std::size_t longest) : longest_(longest) {}

  bool put(std::uint8_t byte) {
    if (byte == '\n') {
      end_partial();
      return true;
    }
    if (current_.size() < longest_) {
      current_.push_back(static_cast<char>(byte));
    }
    return false;
  }
  void end_partial() {
    if (!current_.empty() && current_.back() == '\r') {
      current_.pop_back();
    }
    last_.swap(current_);
    current_.clear();
  }

  const std::string& line() const { return last_; }
  const std::string& partial() const { return current_; }

private:
  std::size_t longest_;
  std::string current_;
  std::string last_;
};

} // namespace tavrel::sim
