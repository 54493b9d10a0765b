// Compiled is one parser ready to run: its gate (a case-sensitive literal,
// or any of its tokens with ASCII letters folded), the literals every match of its
// expression contains, its RE2 expression with the names of its groups,
// the time field with its layout, and whether it reads decoded lines too.
// The engine owns it through a shared pointer, so Fields made from it keep it
// alive after the engine is replaced. Immutable except for the engine's
// counters, which live beside it in the engine (so a Compiled may be read
// from any thread).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "internal/parse/any_matcher.h"
#include "internal/parse/needle.h"
#include "internal/regex/piece.h"
#include "internal/timefmt/layout.h"

namespace korvantile::parse {

// The layout word for whole seconds since the Unix epoch.
inline constexpr std::string_view kUnixLayout = "unix";

// Token lists up to this long are searched token by token.
inline constexpr size_t kMaxSearchedTokens = 4;

// The log category whose parsers are also tried on the percent-decoded line
// (PercentDecode): web servers log the request as the client wrote it.
inline constexpr std::string_view kDecodedCategory = "http";

// The group that names the offender's address.
inline constexpr std::string_view kAddressGroup = "ip";

struct Compiled {
  std::string name;
  std::string category;
  std::string prefilter;
  std::optional<Needle> literal;  // searches for prefilter when it is set
  // The gate of a token list: a folded search per token for a few tokens,
  // cheaper than the automaton's step per byte; the automaton for more.
  std::vector<Needle> tokens;
  std::optional<AnyMatcher> any;
  // Literals the expression cannot match without (RequiredLiterals).
  std::vector<Needle> required;
  std::unique_ptr<RE2> re;
  // Group names by group number; entry 0 and unnamed groups are empty.
  std::vector<std::string> groups;
  std::string time_field;
  std::string time_layout;  // "unix", a reference-time layout, or empty
  timefmt::Layout layout;   // compiled time_layout when it is a layout
  // Whether a line this expression refuses is tried again percent-decoded.
  bool decoded = false;
  int address_group = -1;  // number of the first group named ip, or -1

  bool Gate(std::string_view line) const;
  // False when the line lacks a required literal: the expression would not
  // match it.
  bool MayMatch(std::string_view line) const;
  // Whether a match of the decoded line, whose captures are in *spans, took
  // its address from the bytes before first_escape, which the decoded and
  // the raw line share (a match with no address passes).
  bool AddressBefore(const std::vector<regex::Piece>& spans, const char* text,
                     size_t first_escape) const;
};

}  // namespace korvantile::parse
