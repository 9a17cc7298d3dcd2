/*
 * Turns YAML text into a node tree, or into one problem line with its position. The text is parsed
 * twice: first as events that only track size and depth, then, if nothing was refused, by
 * YAML::Load, which builds the tree. The first pass keeps a running total, a stack of open lists
 * and mappings, and each finished anchor's size, so an alias is charged without being expanded.
 */
#include "scenario/yaml_document.h"

#include "board/quote.h"

#include <yaml-cpp/eventhandler.h>

#include <map>
#include <sstream>
#include <vector>

namespace tavrel::sim {

namespace {

// The text's shape before its tree is built (yaml_document.h). Throws Refusal at the first
// problem; yaml-cpp's own exceptions pass through.
class Shape final : public YAML::EventHandler {
public:
  static constexpr std::size_t kLargestExpanded = kYamlLargestExpanded;
  static constexpr std::size_t kDeepest = kYamlDeepest;

  struct Refusal {
    YAML::Mark mark;
    std::string what;
  };

  static void check(const std::string& text, std::string_view kind) {
    std::istringstream stream(text);
    YAML::Parser parser(stream);
    Shape shape(kind);
    while (parser.HandleNextDocument(shape)) {
    }
  }

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (++documents_ > 1) {
      throw Refusal{mark, "a second YAML document; a " + kind_ + " is one document (no ---)"};
    }
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { leaf(mark, anchor, 1); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    // The extra 1 makes an empty scalar count too, so repeated lists of empty values still add up.
    leaf(mark, anchor, value.size() + 1);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto found = sizes_.find(anchor);
    // Sizes are recorded when a value ends, so an anchor missing here is still open and expanding
    // it would never end.
    if (found == sizes_.end()) {
      throw Refusal{mark, "an alias inside the value it names"};
    }
    grow(mark, found->second);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, anchor);
  }
  void OnMapEnd() override { close(); }

private:
  struct Open {
    YAML::anchor_t anchor;
    std::size_t size;
  };

  // Every node counts its bytes once more for each alias that repeats it.
  void grow(const YAML::Mark& mark, std::size_t size) {
    total_ += size;
    if (total_ > kLargestExpanded) {
      throw Refusal{mark, "the aliases make the " + kind_ + " larger than 2 MiB; a " + kind_ +
                              " is a short text"};
    }
    if (!open_.empty()) {
      open_.back().size += size;
    }
  }
  void leaf(const YAML::Mark& mark, YAML::anchor_t anchor, std::size_t size) {
    grow(mark, size);
    if (anchor != YAML::NullAnchor) {
      sizes_[anchor] = size;
    }
  }
  void open(const YAML::Mark& mark, YAML::anchor_t anchor) {
    // Tested before the push, so exactly kDeepest levels pass and the next one is refused.
    if (open_.size() == kDeepest) {
      throw Refusal{mark, "nested more than " + std::to_string(kDeepest) + " levels deep; a " +
                              kind_ + " is a few levels of mappings and lists"};
    }
    // Must precede the push: the container's own 1 then goes to its parent, not to itself.
    grow(mark, 1);
    open_.push_back({anchor, 0});
  }
  // For &x [1, 2] each scalar adds 2, so done.size is 4. The parent, which got 1 in open(), gets
  // these 4, and x is recorded as 5, the cost of each later alias. total_ already holds them.
  void close() {
    const Open done = open_.back();
    open_.pop_back();
    if (!open_.empty()) {
      open_.back().size += done.size;
    }
    if (done.anchor != YAML::NullAnchor) {
      sizes_[done.anchor] = done.size + 1;
    }
  }

  explicit Shape(std::string_view kind) : kind_(kind) {}

  std::string kind_;
  int documents_ = 0;
  std::size_t total_ = 0;
  std::vector<Open> open_;
  std::map<YAML::anchor_t, std::size_t> sizes_;
};

} // namespace

bool YamlProblem::at(int line, int column, const std::string& what) {
  if (!found()) {
    text_ = path_ + ':' + std::to_string(line < 1 ? 1 : line) + ':' +
            std::to_string(column < 1 ? 1 : column) + ": " + what;
  }
  return false;
}

std::optional<YAML::Node> load_yaml_document(const std::string& text, std::string_view kind,
                                             YamlProblem& problem) {
  try {
    // Has to run before YAML::Load, which would read the first document and ignore a second.
    Shape::check(text, kind);
    return YAML::Load(text);
  } catch (const Shape::Refusal& refusal) {
    problem.at(refusal.mark, refusal.what);
  } catch (const YAML::Exception& failure) {
    // yaml-cpp's messages may quote the offending byte itself, a line break included.
    problem.at(failure.mark, "not valid YAML: " + escape_line(failure.msg));
  }
  return std::nullopt;
}

} // namespace tavrel::sim
