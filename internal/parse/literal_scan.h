// LiteralScan tells, in one pass over a text, which of a list of literals
// occur in it: the gate literals and required literals of all the parsers of
// one log category, so that a line costs one walk instead of a search per
// literal per parser, however many parsers there are. A literal is searched
// with exact bytes or with ASCII letters folded, as Needle does, and the
// answer is exact: a literal is found exactly when Needle would find it.
//
// The walk folds the text (into a buffer the caller keeps), then looks up
// the folded four bytes at every place in a table of the literals that
// begin with them, and compares a literal only where its table entry says
// it may begin. The table has twice as many entries as literals (at least
// 1,024, which stay in the first-level cache), so a line's places seldom
// meet a literal's entry. Literals shorter than four bytes are refused by
// Add and left to their own search.
//
// Immutable after the literals are added; Scan is safe from any thread with
// a buffer and a Found of the caller's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/parse/needle.h"

namespace korvantile::parse {

class LiteralScan {
 public:
  // Bytes of a literal's start that its table entry is found by.
  static constexpr size_t kKeyBytes = 4;

  // The literals one scan found, each once, in the order found.
  class Found {
   public:
    bool Has(uint32_t id) const { return id < seen_.size() && seen_[id] == stamp_; }
    const std::vector<uint32_t>& ids() const { return ids_; }

   private:
    friend class LiteralScan;
    void Reset(size_t literals);
    void Mark(uint32_t id) {
      if (seen_[id] == stamp_) return;
      seen_[id] = stamp_;
      ids_.push_back(id);
    }
    // seen_[id] == stamp_: found by the scan that stamped it, which spares
    // clearing a mark per literal before each scan.
    std::vector<uint32_t> seen_;
    uint32_t stamp_ = 0;
    std::vector<uint32_t> ids_;
  };

  LiteralScan();

  // The id of the literal (the same for a literal added twice alike: ids
  // count from 0 as literals are added), or nothing when it is shorter than
  // kKeyBytes.
  std::optional<uint32_t> Add(std::string_view text, Needle::Case how);
  // Makes *found the literals that occur in text; *folded is scratch.
  void Scan(std::string_view text, std::string* folded, Found* found) const;
  size_t size() const { return literals_.size(); }
  bool empty() const { return literals_.empty(); }

 private:
  struct Literal {
    std::string text;  // folded to lower case when folded
    bool folded = false;
    uint32_t next = 0;  // the next literal of its table entry, plus one; 0: none
  };
  // Whether literal l stands at place at of text (folded: its folded copy).
  static bool At(const Literal& l, std::string_view text, std::string_view folded, size_t at);
  size_t Entry(const Literal& l) const;
  // Files every literal again in a table of 2^bits entries.
  void Refile(int bits);

  std::vector<Literal> literals_;
  // The id of each literal by its text, folded ones after a 'f', exact ones
  // after an 'e'.
  std::unordered_map<std::string, uint32_t> ids_;
  // By the hash of a folded key: the first literal whose first bytes,
  // folded, hash there, plus one (0: none); the rest follow by next.
  std::vector<uint32_t> starts_;
  int bits_ = 0;
};

}  // namespace korvantile::parse
