// Compiled is one parser ready to run: its gate (a case-sensitive literal,
// or any of its tokens with ASCII letters folded), the literals every match of its
// expression contains, its RE2 expression with the names of its groups, and
// the time field with its layout. The engine owns it through
// a shared pointer, so Fields made from it keep it alive after the engine is
// replaced. Immutable except for the engine's counters, which live beside it
// in the engine (so a Compiled may be read from any thread).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "internal/parse/any_matcher.h"
#include "internal/parse/needle.h"
#include "internal/timefmt/layout.h"

namespace korvantile::parse {

// The layout word for whole seconds since the Unix epoch.
inline constexpr std::string_view kUnixLayout = "unix";

// Token lists up to this long are searched token by token.
inline constexpr size_t kMaxSearchedTokens = 4;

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

  bool Gate(std::string_view line) const;
  // False when the line lacks a required literal: the expression would not
  // match it.
  bool MayMatch(std::string_view line) const;
};

}  // namespace korvantile::parse
