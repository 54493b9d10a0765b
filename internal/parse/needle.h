// Needle finds one literal in texts: with exact bytes, or with ASCII letters
// folded ('A'-'Z' equal to 'a'-'z', every other byte exact). It is the
// search behind the literal gates and the required-literal check of the
// parser engine, so it is built once and asked for every line.
//
// A search looks for the needle's rarest byte in log text at sixteen places
// at once (SSE2 where the compiler offers it, one place at a time
// elsewhere), then, where it stands, for the second rarest, and compares the
// whole needle only where both agree; so a line costs a few vector steps and
// allocates nothing. An empty needle is in every text.
//
// Immutable after construction; safe to share across threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvantile::parse {

class Needle {
 public:
  enum class Case { kExact, kFolded };

  Needle(std::string_view text, Case c);

  // Whether the needle occurs in text.
  bool In(std::string_view text) const;
  // The needle as searched: folded to lower case with Case::kFolded.
  const std::string& text() const { return text_; }
  Case how() const { return folded_ ? Case::kFolded : Case::kExact; }

 private:
  bool At(const char* p) const;

  std::string text_;
  bool folded_;
  // The two probed places of the needle (the same one for a needle of one
  // byte) and their bytes as they may stand in a text: both cases of a
  // letter when folded, else the byte twice.
  size_t at_[2] = {};
  uint8_t probe_[2][2] = {};
};

}  // namespace korvantile::parse
