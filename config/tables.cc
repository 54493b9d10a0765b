#include "config/tables.h"

#include <algorithm>
#include <vector>

#include "internal/regex/piece.h"

namespace korvantile::config {

bool IsOneOf(WordSet set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

std::string ListWords(WordSet set) {
  std::vector<std::string_view> sorted(set.begin(), set.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (std::string_view w : sorted) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

namespace {

// agent.yaml is the operator's text and may hold bytes that are not UTF-8;
// read byte by byte, such a line still matches (for UTF-8 text the result
// is the same, since no byte of a multi-byte character is white space).
re2::RE2::Options ByteOptions() {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  return options;
}

}  // namespace

// Each pattern is compiled once, on first use.
const re2::RE2& NamePattern() {
  static const re2::RE2 compiled(regex::ToPiece(kNamePattern));
  return compiled;
}

const re2::RE2& CountPattern() {
  static const re2::RE2 compiled(regex::ToPiece(kCountPattern));
  return compiled;
}

const re2::RE2& JournalUnitPattern() {
  static const re2::RE2 compiled(regex::ToPiece(kJournalUnitPattern));
  return compiled;
}

const re2::RE2& LiveStateLine() {
  static const re2::RE2 compiled(regex::ToPiece(kLiveStateLine), ByteOptions());
  return compiled;
}

const re2::RE2& LiveLevelLine() {
  static const re2::RE2 compiled(regex::ToPiece(kLiveLevelLine), ByteOptions());
  return compiled;
}

const re2::RE2& CommentedStateLine() {
  static const re2::RE2 compiled(regex::ToPiece(kCommentedStateLine), ByteOptions());
  return compiled;
}

const re2::RE2& CommentedLevelLine() {
  static const re2::RE2 compiled(regex::ToPiece(kCommentedLevelLine), ByteOptions());
  return compiled;
}

const re2::RE2& ModeLine() {
  static const re2::RE2 compiled(regex::ToPiece(kModeLine), ByteOptions());
  return compiled;
}

const re2::RE2& ControllerLine() {
  static const re2::RE2 compiled(regex::ToPiece(kControllerLine), ByteOptions());
  return compiled;
}

bool IsName(std::string_view text) {
  return re2::RE2::FullMatch(regex::ToPiece(text), NamePattern());
}

bool IsJournalUnit(std::string_view text) {
  return re2::RE2::FullMatch(regex::ToPiece(text), JournalUnitPattern());
}

std::string CanonicalCount(std::string_view written) {
  if (written.empty() || written == "address" || written == "ip") return "ip";
  if (written == "network" || written == "range:/24") return "range:/24";
  return std::string(written);
}

}  // namespace korvantile::config
