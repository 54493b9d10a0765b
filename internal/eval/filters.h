// The filters a rule puts before counting: by origin (country and AS number
// of the line's address), by target (the site or service the line is about)
// and by path (lines on paths the rule ignores).
//
// Origin: an include list lets only listed origins through, an except list
// all others; an except list, when given, is used alone. Countries are
// compared in upper case; AS numbers are read with an optional "AS" or "as"
// before the digits (entries that do not read are left out).
// Target: patterns trimmed and in lower case; a pattern equal to the target,
// or holding "*", "?" or "[" and matching it as a shell glob, decides; an
// empty target passes only an except filter.
// Paths: a line is skipped when its "path" field is non-empty and any
// expression (RE2, unanchored; entries that do not compile left out)
// matches in it; the expressions are tested together (regex::AnySet), the
// set validation compiled when it was made of the same entries.
//
// Immutable after construction; safe to share across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "config/entities.h"
#include "internal/regex/any_set.h"

namespace korvantile::eval {

struct OriginFilter {
  std::set<std::string, std::less<>> countries;
  bool except_country = false;
  std::set<uint32_t> asns;
  bool except_asn = false;

  bool Allows(std::string_view country, uint32_t asn) const;
};

struct TargetFilter {
  std::vector<std::string> patterns;
  bool except = false;

  // target in any case; compared in lower case.
  bool Allows(std::string_view target) const;
};

struct PathFilter {
  std::shared_ptr<const regex::AnySet> expressions;

  bool Skips(std::string_view path) const;
};

std::shared_ptr<const OriginFilter> CompileOrigin(const config::Rule& rule);
std::shared_ptr<const TargetFilter> CompileTarget(const config::Rule& rule);
std::shared_ptr<const PathFilter> CompilePaths(const config::Rule& rule);

}  // namespace korvantile::eval
