// AnySet tells whether any of a list of RE2 patterns matches somewhere in a
// text (unanchored, as RE2::PartialMatch; a pattern anchors itself with ^
// or $). The patterns are compiled together in sets of kChunk, so that a
// list of 100,000 entries costs one parse each and a few hundred automata,
// not 100,000 compiled expressions, and a test walks the text once per set
// instead of once per pattern. A set whose union RE2 cannot compile falls
// back to its patterns compiled one by one; a set whose automaton runs out
// of memory on some text tests that text pattern by pattern, so no text is
// ever judged unmatched for want of memory.
//
// Patterns that do not parse or compile are left out and listed with RE2's
// error text. A set tells whether it was made of a given list (MadeOf), so a
// caller handed a set compiled elsewhere can check it before trusting it.
// Immutable after construction; safe to share across threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

namespace korvantile::regex {

class AnySet {
 public:
  // A pattern left out: its place in the list given and RE2's error.
  struct Refused {
    size_t index = 0;
    std::string error;
    std::string pattern;
  };

  // Patterns per compiled set: small enough that a set's automaton stays
  // within RE2's default memory on path-like texts, large enough that a
  // long list is a few hundred sets.
  static constexpr size_t kChunk = 512;

  AnySet() = default;
  AnySet(const std::vector<std::string>& patterns, const RE2::Options& options);

  bool Matches(std::string_view text) const;
  bool Empty() const { return chunks_.empty(); }
  // Whether this set was made of exactly these patterns, in this order.
  bool MadeOf(const std::vector<std::string>& patterns) const;
  const std::vector<Refused>& Refusals() const { return refused_; }

 private:
  struct Chunk {
    std::unique_ptr<RE2::Set> set;              // null when the union did not compile
    std::vector<std::string> patterns;          // what set holds, for a test one by one
    std::vector<std::unique_ptr<RE2>> singles;  // used when set is null
  };

  void AddChunk(const std::vector<std::string>& patterns, const std::vector<size_t>& indexes);
  bool OneByOne(const Chunk& c, const re2::StringPiece& text) const;

  RE2::Options options_;
  std::vector<Chunk> chunks_;
  std::vector<Refused> refused_;
  size_t given_ = 0;  // patterns the set was made of
};

}  // namespace korvantile::regex
