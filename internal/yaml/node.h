// Node is one value of a parsed YAML document: a scalar, a sequence or a
// mapping, with where it stands in the source.
//
// Contract:
// - `line` and `column` are 1-based (column counted in characters) and mark
//   the node's first character; for an alias, the alias's own place.
// - `start_offset` and `end_offset` are byte offsets into the source text:
//   source.substr(start_offset, end_offset - start_offset) is the node as
//   written (a quoted scalar with its quotes; a block collection from its
//   first child to the end of its last one; a flow collection with its
//   brackets). They let a caller rewrite a file in place, keeping comments.
// - `tag` is the tag as written, with the standard prefix shortened to "!!"
//   ("!!str"); empty when none was written.
// - A mapping's `entries` keep document order, and no two scalar keys of one
//   mapping have the same text (the reader refuses duplicates).
// - Aliases were expanded by the reader: the tree holds plain copies.
//
// A Node is a plain value; a const Node may be read from many threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvantile::yaml {

enum class Kind { kScalar, kSequence, kMapping };

// How a node was written. Scalars take the first five; sequences and
// mappings take kBlock or kFlow.
enum class Style { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded, kBlock, kFlow };

struct Entry;

struct Node {
  Kind kind = Kind::kScalar;
  Style style = Style::kPlain;
  std::string tag;
  std::string value;  // scalars: the text after unquoting and folding
  int line = 0;
  int column = 0;
  std::size_t start_offset = 0;
  std::size_t end_offset = 0;
  std::vector<Node> items;     // sequences
  std::vector<Entry> entries;  // mappings, in document order

  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  bool IsMapping() const { return kind == Kind::kMapping; }

  // True for a plain scalar that is empty, "~", "null", "Null" or "NULL",
  // and for any node tagged "!!null". A quoted "null" is text, not null.
  bool IsNull() const;

  // The value of the mapping entry whose key is the scalar `key`, or nullptr
  // (also when this node is no mapping).
  const Node* Find(std::string_view key) const;

  // The node named for a message: the quoted text of a scalar ("\"abc\""),
  // "a list" or "a mapping". Used as "cannot read <Describe()> as ...".
  std::string Describe() const;
};

// One key and its value in a mapping; each keeps its own place.
struct Entry {
  Node key;
  Node value;
};

}  // namespace korvantile::yaml
