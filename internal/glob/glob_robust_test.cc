// Random patterns and names: Match and Validate agree on which patterns are
// malformed, a malformed pattern always gives the one syntax fault, and
// matching ends quickly however many stars a pattern holds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/glob/glob.h"
#include "internal/testutil/mutator.h"

namespace korvantile::glob {
namespace {

const std::vector<std::string> kPatterns = {"*.yaml",      "[a-z]?[^0-9]*", "ssh-\\*[!-/]",
                                            "a*b*c*d*e*f", "[\\]\\-]x",     "é?[é-ü]*"};
const std::vector<std::string> kNames = {"a.yaml", ".hidden.yaml", "ab/cd", "ssh-*!", "ébloui", ""};
const std::vector<std::string> kTokens = {"*",  "?", "[",  "]",   "^",     "-",
                                          "\\", "/", "[]", "[^]", "[z-a]", "é"};

TEST(PatternRobust, MatchAndValidateAgree) {
  testutil::Mutator mut(31, kTokens);
  for (int i = 0; i < 4000; ++i) {
    const std::string pat = i % 4 == 0 ? mut.Noise(12) : mut.Mutate(mut.Pick(kPatterns));
    const std::string name = i % 3 == 0 ? mut.Noise(12) : mut.Mutate(mut.Pick(kNames));
    SCOPED_TRACE(::testing::PrintToString(pat) + " " + ::testing::PrintToString(name));
    const errors::Status valid = Validate(pat);
    const errors::Result<bool> got = Match(pat, name);
    ASSERT_EQ(valid.has_value(), got.has_value());
    if (!got) {
      EXPECT_EQ(got.error().message(), kSyntaxError);
      EXPECT_EQ(got.error().code(), errors::Code::kInvalid);
      continue;
    }
    // Without meta characters a pattern is its own text.
    if (!HasMeta(pat)) {
      EXPECT_EQ(*got, pat == name);
    }
  }
}

TEST(PatternRobust, ManyStarsAgainstALongNameEndQuickly) {
  struct Case {
    std::string pattern;
    std::string name;
    bool match;
  };
  const Case cases[] = {
      {std::string(200, '*') + "b", std::string(5000, 'a'), false},
      {[] {
         std::string p;
         for (int i = 0; i < 100; ++i) p += "a*";
         return p + "b";
       }(),
       std::string(5000, 'a'), false},
      {std::string(100, '?') + "*", std::string(5000, 'a'), true},
      {"*" + std::string(3000, '['), "x", false},
  };
  for (const Case& c : cases) {
    auto got = Match(c.pattern, c.name);
    if (c.pattern.back() == '[') {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.match);
  }
}

}  // namespace
}  // namespace korvantile::glob
