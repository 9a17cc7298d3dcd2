#include "board/trace.h"

#include <cerrno>
#include <cstring>

namespace tavrel {

bool TraceWriter::open(const std::string& path, std::string* error) {
  auto file = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
  if (!*file) {
    *error = "cannot open trace file '" + path + "': " + std::strerror(errno);
    return false;
  }
  file_ = std::move(file);
  out_ = file_.get();
  return true;
}

void TraceWriter::write(Picoseconds t, std::string_view ev, const Fields& fields) {
  if (out_ == nullptr) {
    return;
  }
  Fields line = Fields::object();
  line["t_ps"] = t;
  line["ev"] = ev;
  for (const auto& [key, value] : fields.items()) {
    line[key] = value;
  }
  *out_ << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

void TraceWriter::flush() {
  if (out_ != nullptr) {
    out_->flush();
  }
}

} // namespace tavrel
