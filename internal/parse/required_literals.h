// RequiredLiterals gives literals that every match of an expression
// contains, in lower case, to be searched with ASCII letters folded: a text
// that lacks one of them cannot match, so the expression need not run on it.
// They come from RE2's own prefilter analysis of the expression; a literal
// is kept when the analysis finds no match possible without it.
//
// The list may be shorter than what the expression truly requires (it may
// be empty), never wrong. Where RE2 lowers characters beyond ASCII, a
// folded search could miss a text the expression matches, so the list is
// empty for expressions with bytes above ASCII or with escapes that name
// such characters or classes of them, and literals holding k or s (whose
// case-insensitive forms include non-ASCII characters) are dropped when
// the expression may turn case folding on. Longest first, none inside
// another, at most kMaxRequiredLiterals.
//
// Plain function: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace korvantile::parse {

// More literals add a search per line that passed the gate, for little.
inline constexpr size_t kMaxRequiredLiterals = 3;

std::vector<std::string> RequiredLiterals(std::string_view pattern, const RE2::Options& options);

}  // namespace korvantile::parse
