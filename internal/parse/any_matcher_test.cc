/*
 * Checks AnyMatcher from outside through Test and States: a table of texts covers folding,
 * overlapping tokens and empty input, and a count of states shows that tokens share prefixes.
 */
#include "internal/parse/any_matcher.h"

#include <gtest/gtest.h>

namespace korvantile::parse {
namespace {

TEST(AnyMatcher, FindsAnyTokenWithASCIIFolding) {
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::string text;
    bool want;
  };
  // The overlap rows exercise failure transitions. With "abcd" and "bcx", the text "abcx" reaches
  // "abc", finds no "d" and must carry on from "bc" to complete "bcx". The last row gives explicit
  // lengths because a plain literal would end at the NUL.
  const Case cases[] = {
      {"upper case in the line", {"Failed", "invalid user"}, "FAILED password for root", true},
      {"mixed case second token", {"Failed", "invalid user"}, "Invalid User admin from x", true},
      {"inside another word", {"Failed", "invalid user"}, "unfailed attempt", true},
      {"neither token", {"Failed", "invalid user"}, "Accepted publickey for deploy", false},
      {"token split by the line's end", {"Failed"}, "it Fail", false},
      {"suffix of another token", {"abc", "bc"}, "xbcx", true},
      {"inner part of another token", {"b", "abc"}, "zzbzz", true},
      {"longer token breaks off half-way", {"abcd", "bcx"}, "abcx", true},
      {"shared start breaks off", {"abcde", "abd"}, "abcabd", true},
      {"non-ASCII letters are not folded", {"\xc3\x89t\xc3\xa9"}, "\xc3\xa9t\xc3\xa9", false},
      {"non-ASCII letters compare exactly", {"\xc3\x89t\xc3\xa9"}, "x\xc3\x89T\xc3\xa9", true},
      {"empty line", {"a"}, "", false},
      {"empty tokens are skipped", {"", "zz"}, "abc", false},
      {"no tokens", {}, "abc", false},
      {"bytes above 127 and NUL", {std::string("a\0\xff", 3)}, std::string("xa\0\xff", 4), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnyMatcher(c.tokens).Test(c.text), c.want);
  }
}

// The start is one state, "fail" adds four and "fun" adds two, "u" and "n", so seven in all.
TEST(AnyMatcher, OneStatePerDistinctFoldedPrefix) {
  // "Fail" and "fail" fold to the same four states; "fun" shares the "f".
  EXPECT_EQ(AnyMatcher({"Fail", "fail", "fun"}).States(), 1u + 4u + 2u);
}

}  // namespace
}  // namespace korvantile::parse
