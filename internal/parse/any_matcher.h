// AnyMatcher tells whether any of a list of tokens occurs in a text, with
// ASCII letters folded to lower case (bytes of other characters compare
// exactly). It is an Aho-Corasick automaton completed into a full table of
// 256 transitions per state, so a test is one table step per byte with no
// allocation and no back-tracking; it stops at the first completed token.
//
// While in the start state the test skips bytes that begin no token with a
// plain byte table (no dependent loads), so text far from every token costs
// about one compare per byte. The table already holds the fold.
//
// Cost: 1 KiB per state, one state per distinct folded token prefix plus
// the start. Empty tokens are skipped; with no token nothing passes.
// Immutable after construction; safe to share across threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvantile::parse {

class AnyMatcher {
 public:
  explicit AnyMatcher(const std::vector<std::string>& tokens);

  bool Test(std::string_view text) const;
  size_t States() const { return term_.size(); }

 private:
  // Entry 256 * s + b: the state after reading folded byte b in state s.
  std::vector<int32_t> next_;
  // Whether reaching a state completes some token.
  std::vector<uint8_t> term_;
  // Bytes that leave the start state.
  bool starts_[256] = {};
};

// The ASCII fold used by the gates: 'A'-'Z' to 'a'-'z', every other byte kept.
uint8_t FoldByte(uint8_t b);

}  // namespace korvantile::parse
