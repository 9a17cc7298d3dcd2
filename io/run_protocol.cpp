// Framing of the run server's requests: see run_protocol.h.
#include "io/run_protocol.h"

namespace tavrel::sim {

std::string encode_request(const std::vector<std::string>& fields) {
  std::string text = std::to_string(fields.size());
  text.push_back('\0');
  for (const std::string& field : fields) {
    text += field;
    text.push_back('\0');
  }
  return text;
}

} // namespace tavrel::sim
