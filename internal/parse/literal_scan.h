// LiteralScan tells, in one pass over a text, which of a list of literals
// occur in it: the gate literals and required literals of all the parsers of
// one log category, so that a line costs one walk instead of a search per
// literal per parser. A literal is searched with exact bytes or with ASCII
// letters folded, as Needle does, and the answer is exact: a literal's bit
// is set exactly when Needle would find it.
//
// The walk folds the text (into a buffer the caller keeps), then looks up
// the folded four bytes at every place in a small table of the literals that
// begin with them, and compares a literal only where its table entry says
// it may begin. Literals shorter than four bytes, and those beyond
// kMaxScanned, are refused by Add and left to their own search.
//
// Immutable after the literals are added; Scan is safe from any thread with
// a buffer of the caller's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/parse/needle.h"

namespace korvantile::parse {

class LiteralScan {
 public:
  // Literals one scan reports on: one bit each of its answer.
  static constexpr size_t kMaxScanned = 64;
  // Bytes of a literal's start that its table entry is found by.
  static constexpr size_t kKeyBytes = 4;

  LiteralScan();

  // The bit of the literal (the same for a literal added twice alike), or
  // nothing when it is shorter than kKeyBytes or the scan is full.
  std::optional<int> Add(std::string_view text, Needle::Case how);
  // The bits of the literals that occur in text; *folded is scratch.
  uint64_t Scan(std::string_view text, std::string* folded) const;
  bool empty() const { return literals_.empty(); }

 private:
  struct Literal {
    std::string text;  // folded to lower case when folded
    bool folded = false;
  };
  // Whether literal i stands at place at of text (folded: its folded copy).
  bool At(const Literal& l, std::string_view text, std::string_view folded, size_t at) const;

  std::vector<Literal> literals_;
  // By the hash of a folded key: the literals whose first bytes, folded,
  // hash there.
  std::vector<uint64_t> starts_;
};

}  // namespace korvantile::parse
