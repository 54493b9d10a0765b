/*
 * Checks the literal search in two ways: a table of fixed cases, where each row builds a needle
 * and asks it once, and a sweep, where one needle per literal and folding mode is asked about many
 * texts. The table settles meaning, such as case, empty input and high bytes. The sweep settles
 * position, moving a match across the borders between vector steps where SSE2 is compiled in.
 */
#include "internal/parse/needle.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace korvantile::parse {
namespace {

TEST(Needle, FindsTheLiteral) {
  struct Case {
    const char* name;
    // Held as std::string so that a row can carry a NUL byte, which would end a C string early.
    std::string needle;
    Needle::Case how;
    std::string text;
    bool want;
  };
  // Seventy bytes long: "port 22" has 70 - 7 + 1 = 64 possible starts, and its match at offset 63
  // is the last of them.
  const std::string line = "Dec 15 23:41:10 web1 sshd[4242]: Connection closed by 10.0.0.7 port 22";
  const Case cases[] = {
      {"exact inside a line", " port ", Needle::Case::kExact, line, true},
      {"exact is case-sensitive", "connection", Needle::Case::kExact, line, false},
      {"folded ignores ASCII case", "CONNECTION closed", Needle::Case::kFolded, line, true},
      {"at the very end", "port 22", Needle::Case::kExact, line, true},
      {"at the very start", "Dec 15", Needle::Case::kExact, line, true},
      {"cut by the end of the text", "port 222", Needle::Case::kExact, line, false},
      {"the whole text", "abc", Needle::Case::kExact, "abc", true},
      {"text shorter than the needle", "abcd", Needle::Case::kExact, "abc", false},
      {"empty text", "a", Needle::Case::kFolded, "", false},
      {"empty needle", "", Needle::Case::kExact, "", true},
      {"one byte", "]", Needle::Case::kExact, line, true},
      {"same byte repeated", "aaa", Needle::Case::kExact, "aabaabaaab", true},
      {"near misses only", "aaa", Needle::Case::kExact,
       std::string(40, 'a').replace(2, 36, 36, 'b'), false},
      {"non-ASCII compares exactly", "\xc3\x89t\xc3\xa9", Needle::Case::kFolded,
       "\xc3\xa9t\xc3\xa9", false},
      {"NUL and high bytes", std::string("a\0\xff", 3), Needle::Case::kExact,
       std::string(30, 'x') + std::string("a\0\xff", 3), true},
      {"folding touches letters only", "[preauth]", Needle::Case::kFolded, "{PREAUTH}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Needle(c.needle, c.how).In(c.text), c.want);
  }
}

// The search steps sixteen starts at a time and moves its last step back:
// the needle must be found at every place of texts of every length around
// those steps (in upper case when folded), and never in a text made of
// near misses that hold its probed bytes all over.
TEST(Needle, FindsEveryPlaceInTextsOfEveryLength) {
  for (const Needle::Case how : {Needle::Case::kExact, Needle::Case::kFolded}) {
    for (const std::string needle : {"x", "Fa", " user ", "Timeout before authentication"}) {
      const Needle n(needle, how);
      std::string miss = needle;
      // No needle holds '#', and the filler repeats with the needle's own length, so every window
      // of that length has one '#' and cannot match.
      miss[miss.size() / 2] = '#';
      std::string shown = needle;
      if (how == Needle::Case::kFolded) {
        for (char& c : shown) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      // The number of starts is size - needle.size() + 1: "x" runs from 1 to 70 starts, past the
      // steps at 16, 32 and 64, and the 29-byte needle from 1 to 42.
      for (size_t size = needle.size(); size <= 70; ++size) {
        std::string filler;
        while (filler.size() < size) filler += miss;
        filler.resize(size);
        EXPECT_FALSE(n.In(filler)) << needle << " size " << size;
        for (size_t at = 0; at + needle.size() <= size; ++at) {
          std::string text = filler;
          text.replace(at, needle.size(), shown);
          ASSERT_TRUE(n.In(text)) << needle << " size " << size << " at " << at;
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvantile::parse
