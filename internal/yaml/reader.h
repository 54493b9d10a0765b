// Reader turns YAML text into node trees, one document at a time, so that a
// caller can decode the first document and then ask whether a second exists.
//
// Contract:
// - Next() gives the next document's root node, or nullopt at the end of the
//   stream. Text that holds no document (empty, blanks or comments only)
//   gives nullopt at once; a document written as "---" alone gives a null
//   scalar root.
// - Faults are errors with code kInvalid whose message begins "line %d: ":
//   syntax errors carry the parser's own problem text ("line 3: did not find
//   expected key"); a key written twice in one mapping gives "line %d:
//   mapping key %q already defined at line %d"; an alias to an anchor never
//   defined gives "line %d: unknown alias %q", one inside the node it names
//   "line %d: alias %q refers to a node that holds it"; expanding aliases past
//   kMaxAliasNodes nodes or kMaxAliasBytes bytes of text gives "line %d: too
//   many alias expansions"; more than kMaxNodes nodes (aliases' copies
//   included) gives "line %d: more than %d nodes in one document"; nesting deeper than kMaxDepth
//   gives "line %d: nesting deeper than %d levels". After a fault every later Next() gives the same
//   fault.
// - The input must be UTF-8 (a leading byte-order mark is skipped); any other
//   bytes are a fault, never a crash.
// - Merge keys ("<<") get no special meaning: they are ordinary keys.
//
// The caller keeps the text alive while the Reader is in use. A Reader is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/yaml/node.h"

namespace korvantile::yaml {

// The most nodes that alias expansion may copy in one document, and the most
// that may be kept for aliases; a few aliases of aliases could otherwise
// grow a small file into gigabytes. An alias of an anchored node too large
// to keep counts as too many expansions.
inline constexpr int kMaxAliasNodes = 100000;
// The most bytes of scalar text that alias expansion may copy in one
// document, and that may be kept for aliases, under the same rule: a few
// aliases of one long text weigh as much as very many nodes.
inline constexpr std::size_t kMaxAliasBytes = std::size_t{16} << 20;
// The most nodes of one document, aliases' copies included. A node costs
// about 150 bytes while a dense list spends two bytes of text on it, so
// without a bound the tree of the largest file read would weigh gigabytes;
// with it, at most some 300 MB, and no configuration comes near it.
inline constexpr int kMaxNodes = 1000000;
// The deepest nesting of collections accepted; deeper trees would exhaust
// the stack of any recursive walk over them.
inline constexpr int kMaxDepth = 1000;

class Reader {
 public:
  // `max_nodes` bounds the nodes of each document; tests lower it.
  // `set_aside_long_lists` false has libyaml read every line of a long list
  // too (see reader.cc); the trees and faults are the same either way, which
  // tests check.
  explicit Reader(std::string_view source, int max_nodes = kMaxNodes,
                  bool set_aside_long_lists = true);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  errors::Result<std::optional<Node>> Next();

  // The line where the document last given by Next() begins: its "---" when
  // it has one, else its first node's line. 0 before the first document and
  // after a fault.
  int document_line() const;

 private:
  struct Impl;
  std::string_view source_;
  int max_nodes_;
  int documents_ = 0;  // given by Next() so far
  std::unique_ptr<Impl> impl_;
};

// The root of the first document of `source` (nullopt when it holds none).
errors::Result<std::optional<Node>> ParseFirst(std::string_view source);

}  // namespace korvantile::yaml
