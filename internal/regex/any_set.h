// AnySet tells whether any of a list of RE2 patterns matches somewhere in a
// text (unanchored, as RE2::PartialMatch; a pattern anchors itself with ^
// or $). Patterns that are plain text anchored at the start, the end or both
// (PlainText: ASCII, punctuation escaped) are looked up as prefixes,
// suffixes or whole texts in hash sets, without RE2, when the options are
// RE2's defaults in what matters to them. The others are compiled together
// in sets of kChunk, so that a list of 100,000 entries costs one parse each
// and a few hundred automata, not 100,000 compiled expressions, and a test
// walks the text once per set instead of once per pattern. A set whose
// union RE2 cannot compile falls back to its patterns compiled one by one; a
// set whose automaton runs out of memory on some text tests that text
// pattern by pattern, so no text is ever judged unmatched for want of
// memory.
//
// Patterns that do not parse or compile are left out and listed with RE2's
// error text. A set tells whether it was made of a given list (MadeOf), so a
// caller handed a set compiled elsewhere can check it before trusting it.
// A long list's sets are compiled on a few threads at once, joined before
// the constructor returns. Immutable after construction; safe to share
// across threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "internal/regex/piece.h"

namespace korvantile::regex {

// A pattern that is plain text: the text it matches and where.
struct Plain {
  std::string text;
  bool at_start = false;  // the pattern began with ^
  bool at_end = false;    // the pattern ended with $
};

// The plain text of a pattern made only of printable ASCII that is no
// metacharacter, punctuation escaped with a backslash, and an optional ^
// first and $ last; nothing for any other pattern. RE2 (case-sensitive, $
// only at the end of the text) matches such a pattern exactly where the text
// stands at the start, at the end, both, or anywhere.
std::optional<Plain> PlainText(std::string_view pattern);

class AnySet {
 public:
  // A pattern left out: its place in the list given and RE2's error.
  struct Refused {
    size_t index = 0;
    std::string error;
  };

  // Patterns per compiled set: small enough that a set's automaton stays
  // within RE2's default memory on path-like texts, large enough that a
  // long list is a few hundred sets.
  static constexpr size_t kChunk = 512;
  // Threads that compile a long list's sets at once, the constructor's own
  // among them (never more than the machine's processors): RE2 spends some
  // 80,000 instructions on each expression, so 120,000 of them take a
  // second on one thread.
  static constexpr size_t kCompileThreads = 4;

  AnySet() = default;
  AnySet(const std::vector<std::string>& patterns, const RE2::Options& options);

  bool Matches(std::string_view text) const;
  bool Empty() const { return chunks_.empty() && plain_count_ == 0; }
  const std::vector<Refused>& Refusals() const { return refused_; }
  // Whether this set was made of exactly these patterns, in this order.
  bool MadeOf(const std::vector<std::string>& patterns) const;

 private:
  struct Chunk {
    std::unique_ptr<RE2::Set> set;              // null when the union did not compile
    std::vector<size_t> patterns;               // what set holds, by place in the list
    std::vector<std::unique_ptr<RE2>> singles;  // used when set is null
  };
  // Plain texts of one kind, kept as spans of plain_ in an open-addressing
  // table (linear probing, at most half full), with the sizes they come in
  // (few), so that a text is looked up once per size. A list of 100,000
  // texts costs two buffers, not 100,000 strings and hash nodes.
  class Texts {
   public:
    // Room for n texts; before any Add.
    void Reserve(size_t n);
    void Add(size_t offset, size_t size, const std::string& buf);
    bool Contains(std::string_view text, const std::string& buf) const;
    const std::vector<size_t>& sizes() const { return sizes_; }

   private:
    struct Span {
      size_t offset = 0;
      size_t size = kFree;
    };
    static constexpr size_t kFree = SIZE_MAX;

    std::vector<Span> slots_;  // a power of two of them, or none
    std::vector<size_t> sizes_;
  };

  std::string_view Pattern(size_t i) const {
    return std::string_view(given_).substr(starts_at_[i], starts_at_[i + 1] - starts_at_[i]);
  }
  // A set compiled, with the patterns it refused; `kept` false when it
  // holds none.
  struct Compiled {
    Chunk chunk;
    std::vector<Refused> refused;
    bool kept = false;
  };
  void CompileChunks(const std::vector<size_t>& rest);
  Compiled CompileChunk(std::span<const size_t> indexes) const;
  bool OneByOne(const Chunk& c, const regex::Piece& text) const;
  bool MatchesPlain(std::string_view text) const;

  RE2::Options options_;
  // The patterns the set was made of, back to back: pattern i is
  // given_[starts_at_[i], starts_at_[i + 1]).
  std::string given_;
  std::vector<size_t> starts_at_;
  std::vector<Chunk> chunks_;
  std::vector<Refused> refused_;
  // The plain patterns anchored at the start, the end or both, their texts
  // back to back in plain_; a plain pattern anchored at neither is left to
  // the sets.
  std::string plain_;
  Texts whole_;
  Texts starts_;
  Texts ends_;
  size_t plain_count_ = 0;
};

}  // namespace korvantile::regex
