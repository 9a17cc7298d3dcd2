// The one host-write path (board/debug_access.h): kept apart from the table so that what reads
// only names and words (the fuzzers of the host's text) needs no board.
#include "board/board.h"
#include "board/debug_access.h"
#include "board/host_text.h"

namespace tavrel {

void write_host_word(Board& board, const HostTable& table, HostElement element, std::uint32_t word,
                     const char* via) {
  table.write(element, word);
  board.note_task_visible_change();
  if (board.trace().enabled()) {
    const HostType type = kHostVariables[element.variable].type;
    const double value = host_value_as_number(type, word);
    TraceWriter::Fields fields = {{"var", host_element_name(element)}};
    if (type == HostType::float32) {
      fields["value"] = value;
    } else {
      fields["value"] = static_cast<std::int64_t>(value);
    }
    fields["via"] = via;
    board.trace().write(board.now(), "host_write", fields);
  }
}

} // namespace tavrel
