// SourceEdit changes a YAML text in place by the places of its nodes: a key
// renamed, an entry or a list item removed, a value replaced, a text
// inserted. Everything it does not touch stays byte for byte, comments and
// layout included, which is how conversion keeps an operator's notes.
//
// Contract:
// - Nodes passed in come from parsing exactly the text given to the
//   constructor (their byte offsets index it).
// - Removing a block entry or item takes its whole lines (a trailing
//   comment on them goes with it); the first entry of a "- " item keeps the
//   dash for the entry after it. In flow collections the comma goes too.
// - Replacing a block collection's value writes the new value after the
//   key's colon and keeps a comment that stood on the key's line.
// - Apply gives the edited text; edits that overlap are refused, as is a
//   result that no longer reads as YAML, so a rewrite never writes a file
//   the reader would not take.
//
// One thread at a time; the text is held by view and must outlive the edit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/yaml/node.h"

namespace korvantile::config {

class SourceEdit {
 public:
  explicit SourceEdit(std::string_view text) : text_(text) {}

  void RenameKey(const yaml::Entry& e, std::string_view to);
  // Removes entry i of the mapping `map`.
  void RemoveEntry(const yaml::Node& map, size_t i);
  // Removes item i of the block sequence `seq`.
  void RemoveItem(const yaml::Node& seq, size_t i);
  // Writes `value` (YAML text) in place of the entry's value.
  void ReplaceValue(const yaml::Entry& e, std::string value);
  // A comment line above the entry, at its indentation.
  void CommentAbove(const yaml::Entry& e, std::string_view comment);
  // Appends the entry "key: value" (value as YAML text) at the end of the
  // mapping `map`, block or flow.
  void AppendEntry(const yaml::Node& map, std::string_view key, std::string_view value);

  bool empty() const { return edits_.empty(); }
  errors::Result<std::string> Apply() const;

 private:
  struct Edit {
    size_t start = 0, end = 0;
    std::string text;
  };

  void Replace(size_t start, size_t end, std::string text) {
    edits_.push_back(Edit{start, end, std::move(text)});
  }
  size_t LineStart(size_t at) const;
  // Just past the line end at or after `at` (the text's end when none).
  size_t PastLineEnd(size_t at) const;
  // Where the line holding `at` ends, before its line break.
  size_t LineEnd(size_t at) const;
  // Whether only blanks stand before `at` on its line.
  bool FirstOnLine(size_t at) const;
  // The end of a node's own text, a trailing line break excluded.
  size_t EndOf(const yaml::Node& n) const;

  std::string_view text_;
  std::vector<Edit> edits_;
};

}  // namespace korvantile::config
