// The serial line as lines: the one splitter of the bytes that leave the UART's wire into the
// lines the firmware printed, for every observer that reads lines (a scenario's patterns and
// messages, the run page's lines, the serial sink's presentation).
//
// Contract:
// - `put` takes each byte in the order it left the wire. An LF ends a line: `put` returns true
//   and `line()` holds it until the next line ends: with `Ends::dropped` its LF and a CR before it
//   left out (the text a reader compares), with `Ends::kept` every byte as it was sent (what a
//   presentation writes). Bytes past `longest` of a line are dropped (the line is kept cut); its
//   end still counts.
// - `partial()` is the line under way (a CR at its end kept: it may yet be a CR LF); `end_partial`
//   ends it as if its LF had come, for a run that ended inside a line (with `Ends::kept`, no LF is
//   added: the line is what was sent).
// - No allocation once the two strings have grown to the longest line seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrel::sim {

class SerialLines {
public:
  enum class Ends { dropped, kept };

  explicit SerialLines(std::size_t longest, Ends ends = Ends::dropped)
      : longest_(longest), ends_(ends) {}

  bool put(std::uint8_t byte) {
    if (byte == '\n') {
      if (ends_ == Ends::kept && current_.size() < longest_) {
        current_.push_back('\n');
      }
      end_partial();
      return true;
    }
    if (current_.size() < longest_) {
      current_.push_back(static_cast<char>(byte));
    }
    return false;
  }
  void end_partial() {
    if (ends_ == Ends::dropped && !current_.empty() && current_.back() == '\r') {
      current_.pop_back();
    }
    last_.swap(current_);
    current_.clear();
  }

  const std::string& line() const { return last_; }
  const std::string& partial() const { return current_; }

private:
  std::size_t longest_;
  Ends ends_;
  std::string current_;
  std::string last_;
};

} // namespace tavrel::sim
