// Reading one YAML document of outside input (a scenario, a campaign file) with its first problem
// reported as "PATH:LINE:COL: what", the form every reader of such files uses.
//
// Contract:
// - `YamlProblem` keeps the first problem found; later ones are ignored, so a reader may stop at
//   the first `return problem.at(...)` (which is always false). A place without a line in the
//   text (an empty document) stands at 1:1.
// - `load_yaml_document` refuses, at the place it is found, what would make a short text costly
//   or ambiguous before its tree is built: a second document (`---`), nesting deeper than
//   kDeepest levels, aliases that expand the text past kLargestExpanded bytes (a 1 MiB text of
//   aliases to one large value would otherwise become gigabytes) and an alias inside the value it
//   names; then yaml-cpp's own errors, their text escaped to one line. `kind` names the file in
//   the messages: "a second YAML document; a scenario is one document (no ---)".
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::sim {

class YamlProblem {
public:
  explicit YamlProblem(std::string path) : path_(std::move(path)) {}

  bool found() const { return !text_.empty(); }
  const std::string& text() const { return text_; }

  // Always false, so that a check can `return problem.at(...)`. `line` and `column` from 1.
  bool at(int line, int column, const std::string& what);
  bool at(const YAML::Mark& mark, const std::string& what) {
    return at(mark.line + 1, mark.column + 1, what);
  }
  bool at(const YAML::Node& node, const std::string& what) { return at(node.Mark(), what); }

private:
  std::string path_;
  std::string text_;
};

inline constexpr std::size_t kYamlLargestExpanded = 2 << 20;
inline constexpr std::size_t kYamlDeepest = 32;

// The document's tree, or nullopt with `problem` set.
std::optional<YAML::Node> load_yaml_document(const std::string& text, std::string_view kind,
                                             YamlProblem& problem);

} // namespace tavrel::sim
