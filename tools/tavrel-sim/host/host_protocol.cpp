/*
 * Answers one line of the debug host's text protocol with one line of text, starting with "ok" or
 * "error: ". parse_request does all the checking, write permission included, without touching the
 * variables; answer_request then carries out the checked request through HostMemory, and
 * answer_line joins the two. No state is kept between lines, so each request stands alone.
 */
#include "tools/tavrel-sim/host/host_protocol.h"

#include "board/quote.h"

#include <vector>

namespace tavrel::sim {

namespace {

constexpr const char* kHelp =
    "ok commands: list | get NAME | get NAME[i] | set NAME VALUE | set NAME[i] VALUE | time "
    "(virtual, in ps) | help";

// The missing request is what marks a refusal; answer_line puts "error: " before the text.
ParsedRequest failure(std::string error) {
  return {std::nullopt, std::move(error)};
}

// A name that is not in the table at all gets a pointer to `list`.
ParsedRequest name_failure(std::string_view spelled_name, const std::string& error) {
  const bool known = find_host_variable(spelled_name.substr(0, spelled_name.find('['))).has_value();
  return failure(known ? error : error + " (list names them)");
}

// Splits on spaces and tabs; returns at most 4 words (more only matters as "too many").
std::vector<std::string_view> split_words(std::string_view line) {
  // The words are views into `line`, valid only as long as its characters are. The longest
  // command, set, has three words, so a fourth is enough to prove there are too many.
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size() && words.size() < 4) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    // Only blanks are left, so trailing spaces add no empty word.
    if (start == std::string_view::npos) {
      break;
    }
    const std::size_t end = line.find_first_of(" \t", start);
    words.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
    at = end == std::string_view::npos ? line.size() : end;
  }
  return words;
}

// Without an index every element is read in order and joined with spaces, so a single-element
// variable gives just its value.
std::string read_variable(const HostName& name, HostMemory& memory) {
  const HostVariable& variable = kHostVariables[name.variable];
  const auto index = static_cast<std::uint8_t>(name.variable);
  if (name.index) {
    return format_host_value(variable.type, memory.read({index, *name.index}));
  }
  std::string values;
  for (std::uint8_t element = 0; element < variable.count; ++element) {
    values +=
        (element == 0 ? "" : " ") + format_host_value(variable.type, memory.read({index, element}));
  }
  return values;
}

std::string spelled(const HostName& name) {
  std::string text(kHostVariables[name.variable].name);
  if (name.index) {
    text += "[" + std::to_string(*name.index) + "]";
  }
  return text;
}

} // namespace

// The checks run from the whole line to its words, and the first failure is the one reported.
ParsedRequest parse_request(std::string_view line, const HostWritePolicy& policy) {
  // One carriage return is dropped before the length is checked, so a client that ends lines with
  // CR LF has the full length to use. A second one would be refused as unprintable.
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  if (line.size() > kMaxRequestBytes) {
    return failure("line longer than " + std::to_string(kMaxRequestBytes) + " bytes");
  }
  for (char c : line) {
    // Unsigned, so that bytes from 0x80 up compare as large values even where char is signed. Tab
    // passes because it separates words; '~' (0x7E) is the last byte accepted.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte >= 0x7F) {
      return failure("line holds a byte that is not printable ASCII (" +
                     quote_excerpt(std::string_view(&c, 1)) + ")");
    }
  }
  const std::vector<std::string_view> words = split_words(line);
  if (words.empty()) {
    return failure("empty line (try help)");
  }
  const std::string_view command = words[0];
  const std::size_t arguments = words.size() - 1;
  HostRequest request;
  if (command == "list" || command == "time" || command == "help") {
    if (arguments != 0) {
      return failure(std::string(command) + " takes no arguments");
    }
    request.kind = command == "list"   ? HostRequest::Kind::list
                   : command == "time" ? HostRequest::Kind::time
                                       : HostRequest::Kind::help;
    return {request, {}};
  }
  std::string error;
  if (command == "get") {
    if (arguments != 1) {
      return failure("usage: get NAME or get NAME[i]");
    }
    const auto name = parse_host_name(words[1], &error);
    if (!name) {
      return name_failure(words[1], error);
    }
    request.kind = HostRequest::Kind::get;
    request.name = *name;
    return {request, {}};
  }
  if (command == "set") {
    // With the cap of four words, "set a 1 2 3" counts as three arguments and is still refused.
    if (arguments != 2) {
      return failure("usage: set NAME VALUE or set NAME[i] VALUE");
    }
    const auto element = parse_host_element(words[1], &error);
    if (!element) {
      return name_failure(words[1], error);
    }
    const HostVariable& variable = kHostVariables[element->variable];
    // Permission is checked before the value, so a bad value for a read-only variable is reported
    // as read-only. This is the only permission check a set gets: answer_request writes without
    // asking the policy.
    if (!policy.allows(element->variable)) {
      return failure(std::string(variable.name) +
                     " is read-only for the host (tavrel-sim --host-allow-write " +
                     std::string(variable.name) + " allows it)");
    }
    const auto word = parse_host_value(variable.type, words[2], &error);
    if (!word) {
      return failure(std::string(variable.name) + " is " + host_type_name(variable.type) + ": " +
                     error);
    }
    request.kind = HostRequest::Kind::set;
    // The index is kept only for variables of several elements, so the answer names a
    // single-element variable without "[0]", and for an array reads back just the element written.
    request.name = {element->variable, variable.count > 1
                                           ? std::optional<std::uint8_t>(element->index)
                                           : std::nullopt};
    request.word = *word;
    return {request, {}};
  }
  return failure("unknown command " + quote_excerpt(command) + " (try help)");
}

// Expects a request that parse_request accepted, as its variable number indexes the table
// directly. The policy is used here only to show the access in `list`.
std::string answer_request(const HostRequest& request, HostMemory& memory,
                           const HostWritePolicy& policy) {
  switch (request.kind) {
  case HostRequest::Kind::list: {
    std::string answer = "ok";
    for (std::size_t i = 0; i < kHostVariables.size(); ++i) {
      const HostVariable& variable = kHostVariables[i];
      answer += " " + std::string(variable.name);
      if (variable.count > 1) {
        answer += "[" + std::to_string(variable.count) + "]";
      }
      // A four-element variable the host may write is listed as its name, "[4]:", its type and
      // ":rw"; a single-element read-only one has no brackets and ends in ":r".
      answer +=
          std::string(":") + host_type_name(variable.type) + (policy.allows(i) ? ":rw" : ":r");
    }
    return answer;
  }
  case HostRequest::Kind::get:
    return "ok " + spelled(request.name) + " = " + read_variable(request.name, memory);
  case HostRequest::Kind::set: {
    // A request without an index means element 0, which restores what parse_request left out for a
    // single-element variable.
    const HostElement element{static_cast<std::uint8_t>(request.name.variable),
                              request.name.index.value_or(0)};
    memory.write(element, request.word);
    // The value is read back after the write, so the answer shows what the memory now returns
    // rather than repeating the request.
    return "ok " + spelled(request.name) + " = " + read_variable(request.name, memory);
  }
  case HostRequest::Kind::time:
    return "ok t_ps = " + std::to_string(memory.now());
  case HostRequest::Kind::help:
    return kHelp;
  }
  // Every kind returns above; this covers a value outside the enumeration.
  return "error: internal: unknown request";
}

// A refused line returns before `memory` is used, so it can neither read nor change a variable.
std::string answer_line(std::string_view line, HostMemory& memory, const HostWritePolicy& policy) {
  const ParsedRequest parsed = parse_request(line, policy);
  if (!parsed.request) {
    return "error: " + parsed.error;
  }
  return answer_request(*parsed.request, memory, policy);
}

} // namespace tavrel::sim
