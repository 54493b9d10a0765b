// Compiled is one parser ready to run: its gate (a case-sensitive literal,
// or an AnyMatcher over its tokens), its RE2 expression with the names of
// its groups, and the time field with its layout. The engine owns it through
// a shared pointer, so Fields made from it keep it alive after the engine is
// replaced. Immutable except for the engine's counters, which live beside it
// in the engine (so a Compiled may be read from any thread).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "internal/parse/any_matcher.h"
#include "internal/timefmt/layout.h"

namespace korvantile::parse {

// The layout word for whole seconds since the Unix epoch.
inline constexpr std::string_view kUnixLayout = "unix";

struct Compiled {
  std::string name;
  std::string category;
  std::string prefilter;
  // Searches for the prefilter, skipping by its last byte; refers to
  // `prefilter`, so a Compiled is made in place and never moved.
  std::optional<std::boyer_moore_horspool_searcher<std::string::const_iterator>> search;
  std::optional<AnyMatcher> any;
  std::unique_ptr<RE2> re;
  // Group names by group number; entry 0 and unnamed groups are empty.
  std::vector<std::string> groups;
  std::string time_field;
  std::string time_layout;  // "unix", a reference-time layout, or empty
  timefmt::Layout layout;   // compiled time_layout when it is a layout

  bool Gate(std::string_view line) const;
};

}  // namespace korvantile::parse
