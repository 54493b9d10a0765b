/*
 * Checks which literals the analysis keeps for an expression, comparing whole lists so that order
 * and count matter as well as content. The table runs with case-sensitive options, so folding
 * there comes from flags inside the pattern; the second test turns it on through the options
 * instead.
 */
#include "internal/parse/required_literals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvantile::parse {
namespace {

TEST(RequiredLiterals, OnlyWhatEveryMatchHolds) {
  struct Case {
    const char* name;
    const char* pattern;
    std::vector<std::string> want;
  };
  // In the "at most three" row " delta4444" and " gamma333 " both have ten bytes, so byte order
  // puts d first; " beta22 " has eight, and "alpha1 " with seven falls to the limit.
  const Case cases[] = {
      {"literals around captures",
       R"(Failed password for (?P<user>\S+) from (?P<ip>\S+))",
       {"failed password for ", " from "}},
      {"longest first, escapes read",
       R"((?P<ip>\S+) port \d+ \[preauth\]$)",
       {" [preauth]", " port "}},
      {"alternatives require none of their own", "Failed (?:password|publickey) for", {}},
      {"alternatives in front", "(?:foo|bar)baz", {}},
      {"short pieces say nothing", "a.*b", {}},
      {"no literal at all", ".*", {}},
      {"at most three",
       "alpha1 .* beta22 .* gamma333 .* delta4444",
       {" delta4444", " gamma333 ", " beta22 "}},
      // Folded, k and s also match the Kelvin sign and the long s.
      {"case folding keeps literals without k or s", "(?i)timeout before", {"timeout before"}},
      {"case folding drops literals with k or s", "(?i)kelvin scale", {}},
      {"flags that may fold count as folding", "(?-i:Failed) password", {}},
      // RE2 lowers the capital I with a dot into an ASCII i.
      {"escaped wide characters", R"(\x{130}stanbul)", {}},
      {"wide characters", "\xc4\xb0stanbul here", {}},
      {"classes of wide characters", R"(\p{Lu}stanbul here)", {}},
      {"an expression that does not compile", "(unclosed", {}},
  };
  RE2::Options options;
  // The row with the unclosed group fails to compile on purpose, and RE2 would otherwise log it.
  options.set_log_errors(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RequiredLiterals(c.pattern, options), c.want);
  }
}

TEST(RequiredLiterals, CaseInsensitiveOptionCountsAsFolding) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(false);
  // The pattern carries no flag, so the option alone makes the s in the literal count against it.
  EXPECT_EQ(RequiredLiterals("Failed password", options), std::vector<std::string>{});
  EXPECT_EQ(RequiredLiterals("timeout before", options),
            std::vector<std::string>{"timeout before"});
}

}  // namespace
}  // namespace korvantile::parse
