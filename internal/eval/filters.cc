/*
 * Turns a rule's include and except lists into small filter objects and answers, for one line's
 * origin, target or path, whether the rule lets it through. The Compile functions give null when a
 * rule has no entries of a kind, so a caller must test the pointer before asking the filter. Case
 * and blanks in the lists are dealt with once, at compile time, which keeps the check made for
 * each line short.
 */
#include "internal/eval/filters.h"

#include <charconv>

#include "internal/glob/glob.h"
#include "internal/text/strings.h"

namespace korvantile::eval {
namespace {

// The whole rest must be digits that fit in 32 bits: "AS64500" gives 64500, while "As64503", "AS",
// "12x" and "4294967296" give nothing.
std::optional<uint32_t> ReadASN(std::string_view s) {
  if (s.starts_with("AS")) {
    s.remove_prefix(2);
  } else if (s.starts_with("as")) {
    s.remove_prefix(2);
  }
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Equality is tried first, so a malformed glob such as "[bad" still matches its own text; a
// pattern that glob::Match refuses matches nothing else.
bool PatternMatches(const std::string& pattern, std::string_view target) {
  if (pattern == target) return true;
  if (pattern.find_first_of("*?[") == std::string::npos) return false;
  auto m = glob::Match(pattern, target);
  return m.has_value() && *m;
}

}  // namespace

bool OriginFilter::Allows(std::string_view country, uint32_t asn) const {
  // An empty set sets no limit. Otherwise the except flag flips membership: a listed country
  // passes an include list (true != false) and fails an except list (true != true).
  const bool country_ok = countries.empty() || (countries.contains(country) != except_country);
  const bool asn_ok = asns.empty() || (asns.contains(asn) != except_asn);
  return country_ok && asn_ok;
}

bool TargetFilter::Allows(std::string_view target) const {
  if (target.empty()) return except;
  const std::string lower = text::ToLowerASCII(target);
  for (const std::string& p : patterns) {
    if (PatternMatches(p, lower)) return !except;
  }
  return except;
}

bool PathFilter::Skips(std::string_view path) const {
  return !path.empty() && expressions->Matches(path);
}

std::shared_ptr<const OriginFilter> CompileOrigin(const config::Rule& rule) {
  if (rule.countries.items.empty() && rule.except_countries.items.empty() &&
      rule.asns.items.empty() && rule.except_asns.items.empty()) {
    return nullptr;
  }
  auto f = std::make_shared<OriginFilter>();
  f->except_country = !rule.except_countries.items.empty();
  for (const std::string& c :
       f->except_country ? rule.except_countries.items : rule.countries.items) {
    f->countries.insert(text::ToUpperASCII(c));
  }
  f->except_asn = !rule.except_asns.items.empty();
  for (const std::string& a : f->except_asn ? rule.except_asns.items : rule.asns.items) {
    if (auto v = ReadASN(a)) f->asns.insert(*v);
  }
  return f;
}

std::shared_ptr<const TargetFilter> CompileTarget(const config::Rule& rule) {
  if (rule.targets.items.empty() && rule.except_targets.items.empty()) return nullptr;
  auto f = std::make_shared<TargetFilter>();
  f->except = !rule.except_targets.items.empty();
  for (const std::string& t : f->except ? rule.except_targets.items : rule.targets.items) {
    f->patterns.push_back(text::ToLowerASCII(text::TrimSpace(t)));
  }
  return f;
}

std::shared_ptr<const PathFilter> CompilePaths(const config::Rule& rule) {
  if (rule.except_paths.items.empty()) return nullptr;
  auto f = std::make_shared<PathFilter>();
  // Validation trims the entries in place and compiles them with the same
  // options; a set made of another list (a rule changed since, or never
  // validated) is not taken.
  if (rule.except_paths_compiled != nullptr &&
      rule.except_paths_compiled->MadeOf(rule.except_paths.items)) {
    // The set is shared with the rule, which saves compiling the expressions a second time.
    f->expressions = rule.except_paths_compiled;
    return f;
  }
  std::vector<std::string> patterns;
  patterns.reserve(rule.except_paths.items.size());
  for (const std::string& p : rule.except_paths.items) {
    patterns.emplace_back(text::TrimSpace(p));
  }
  RE2::Options options;
  options.set_log_errors(false);
  f->expressions = std::make_shared<const regex::AnySet>(patterns, options);
  return f;
}

}  // namespace korvantile::eval
