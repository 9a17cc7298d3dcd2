// libFuzzer target: the debug host's request parser and answers, on arbitrary bytes.
//
// Beyond not crashing under AddressSanitizer and UndefinedBehaviorSanitizer, every input must keep
// the protocol's promises; a broken one traps:
// - the answer is one line that begins with "ok" or "error: ";
// - a refused line writes nothing; an accepted one writes at most one word, inside the table, of
//   a variable the policy allows;
// - an accepted value reads back: its written form parses to the very same 32-bit word.
// The first byte chooses the write policy (the default, or everything allowed), the rest is the
// line as the socket would hand it over.
#include "tools/tavrel-sim/host/host_protocol.h"

#include "fuzz_support.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using tavrel::HostElement;
using tavrel::kHostVariables;

using tavrel::fuzz::require;

class CheckedMemory : public tavrel::sim::HostMemory {
public:
  std::uint32_t read(HostElement element) override { return words_[slot(element)]; }
  void write(HostElement element, std::uint32_t word) override {
    words_[slot(element)] = word;
    ++writes;
    last = element;
  }
  tavrel::Picoseconds now() const override { return 123'456'789; }

  int writes = 0;
  HostElement last;

private:
  static std::size_t slot(HostElement element) {
    require(element.variable < kHostVariables.size());
    require(element.index < kHostVariables[element.variable].count);
    return element.variable * 2 + element.index;
  }
  std::array<std::uint32_t, kHostVariables.size() * 2> words_{};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  tavrel::HostWritePolicy policy;
  if ((data[0] & 1) != 0) {
    policy.allow_all();
  }
  const std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);

  const tavrel::sim::ParsedRequest parsed = tavrel::sim::parse_request(line, policy);
  CheckedMemory memory;
  const std::string answer = tavrel::sim::answer_line(line, memory, policy);
  require(answer.find('\n') == std::string::npos);
  if (!parsed.request) {
    require(!parsed.error.empty() && parsed.error.find('\n') == std::string::npos);
    require(answer.rfind("error: ", 0) == 0);
    require(memory.writes == 0);
    return 0;
  }
  require(answer.rfind("ok", 0) == 0);
  const tavrel::sim::HostRequest& request = *parsed.request;
  if (request.kind != tavrel::sim::HostRequest::Kind::set) {
    require(memory.writes == 0);
    return 0;
  }
  require(memory.writes == 1);
  require(policy.allows(memory.last.variable));
  const tavrel::HostType type = kHostVariables[memory.last.variable].type;
  std::string error;
  const auto again =
      tavrel::parse_host_value(type, tavrel::format_host_value(type, request.word), &error);
  require(again && *again == request.word);
  return 0;
}
