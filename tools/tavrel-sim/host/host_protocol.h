// The debug host's line protocol, as spoken on the --host-socket connection.
//
// Contract:
// - A request is one line: at most kMaxRequestBytes bytes of printable ASCII (a CR before the
//   newline is dropped and not counted), words separated by spaces or tabs:
//     list                     every variable: "NAME:TYPE:ACCESS", arrays
//     "NAME[COUNT]:TYPE:ACCESS",
//                              ACCESS "rw" when this run lets the host write it, else "r"
//     get NAME | get NAME[i]   "NAME = VALUE"; a whole array "NAME = V0 V1"
//     set NAME VALUE           writes one word; an array is set element by element, NAME[i];
//                              answers "NAME = VALUE" with the value as stored (a float rounded)
//     time                     "t_ps = N", the virtual time in picoseconds
//     help                     the commands
// - Every request gets exactly one answer line: "ok ..." or "error: ...", without a newline here.
// - `parse_request` is a pure function of the line and the run's write policy. It checks the
//   syntax, the name and index, that the host may write the variable and that the value is in
//   range for its type, so that whatever it accepts is safe to apply: no request can reach a word
//   outside the table or write a variable the policy does not allow.
// - `answer_request` and `answer_line` touch the node through HostMemory: call them on the
//   simulator's thread at a preemption point. They cost no virtual time.
#pragma once

#include "board/debug_access.h"
#include "board/time.h"
#include "board/host_text.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::sim {

inline constexpr std::size_t kMaxRequestBytes = 256;

struct HostRequest {
  enum class Kind { list, get, set, time, help };
  Kind kind = Kind::help;
  HostName name;          // get, set; for set an element (index given for an array)
  std::uint32_t word = 0; // set: the value in the variable's 32-bit representation
};

struct ParsedRequest {
  std::optional<HostRequest> request;
  std::string error; // when there is no request: one line, without the "error: " prefix
};

ParsedRequest parse_request(std::string_view line, const HostWritePolicy& policy);

// What a request reaches: the node's words and its clock.
class HostMemory {
public:
  virtual ~HostMemory() = default;
  virtual std::uint32_t read(HostElement element) = 0;
  virtual void write(HostElement element, std::uint32_t word) = 0;
  virtual Picoseconds now() const = 0;
};

// The "ok ..." answer to an accepted request.
std::string answer_request(const HostRequest& request, HostMemory& memory,
                           const HostWritePolicy& policy);
// Parses and answers one line: "ok ..." or "error: ...".
std::string answer_line(std::string_view line, HostMemory& memory, const HostWritePolicy& policy);

} // namespace tavrel::sim
