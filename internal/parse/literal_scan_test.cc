#include "internal/parse/literal_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace korvantile::parse {
namespace {

struct Lit {
  std::string text;
  Needle::Case how;
};

// The scan's answer for every literal is Needle's.
void ExpectAsNeedles(const std::vector<Lit>& lits, const std::string& text) {
  LiteralScan scan;
  std::vector<uint32_t> ids;
  for (const Lit& l : lits) {
    const std::optional<uint32_t> id = scan.Add(l.text, l.how);
    ASSERT_TRUE(id.has_value()) << l.text;
    ids.push_back(*id);
  }
  std::string folded;
  LiteralScan::Found found;
  scan.Scan(text, &folded, &found);
  for (size_t i = 0; i < lits.size(); ++i) {
    EXPECT_EQ(found.Has(ids[i]), Needle(lits[i].text, lits[i].how).In(text))
        << "literal " << lits[i].text << " in " << text;
  }
}

TEST(LiteralScan, FindsWhatNeedleFinds) {
  const std::string line = "Dec 15 23:41:10 web1 sshd[4242]: Connection closed by 10.0.0.7 port 22";
  const std::vector<Lit> lits = {
      {" port ", Needle::Case::kExact},
      {"connection", Needle::Case::kExact},  // exact: not the line's "Connection"
      {"CONNECTION closed", Needle::Case::kFolded},
      {"port 22", Needle::Case::kExact},  // at the very end
      {"Dec 15", Needle::Case::kExact},   // at the very start
      {"port 222", Needle::Case::kExact},  // cut by the end
      {"[preauth]", Needle::Case::kFolded},
      {"sshd[", Needle::Case::kExact},
  };
  for (const std::string& text :
       {line, std::string(), std::string("abc"), std::string("PORT 22"),
        std::string("{PREAUTH}"), std::string("x [PreAuth]"),
        std::string("\xc3\x89t\xc3\xa9 connection"), std::string("a\0\xff port ", 9)}) {
    ExpectAsNeedles(lits, text);
  }
}

// Every literal at every place of texts of every length, in upper case
// when folded, among fillers of near misses; exact literals alike with two
// of them beginning with the same folded bytes, which share a table entry.
TEST(LiteralScan, FindsEveryPlaceInTextsOfEveryLength) {
  const std::vector<Lit> lits = {
      {" user ", Needle::Case::kExact},
      {" USER x", Needle::Case::kExact},
      {"Timeout before authentication", Needle::Case::kFolded},
      {"fail", Needle::Case::kFolded},
      {"Failed ", Needle::Case::kExact},
  };
  for (const Lit& l : lits) {
    std::string miss = l.text;
    miss[miss.size() / 2] = '#';
    std::string shown = l.text;
    if (l.how == Needle::Case::kFolded) {
      for (char& c : shown) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (size_t size = l.text.size(); size <= 40; ++size) {
      std::string filler;
      while (filler.size() < size) filler += miss;
      filler.resize(size);
      ExpectAsNeedles(lits, filler);
      for (size_t at = 0; at + l.text.size() <= size; ++at) {
        std::string text = filler;
        text.replace(at, l.text.size(), shown);
        ExpectAsNeedles(lits, text);
      }
    }
  }
}

TEST(LiteralScan, RefusesShortLiteralsAndGivesOneIdToEachLiteral) {
  LiteralScan scan;
  EXPECT_FALSE(scan.Add("abc", Needle::Case::kExact).has_value());
  EXPECT_EQ(scan.Add("abcd", Needle::Case::kExact), scan.Add("abcd", Needle::Case::kExact));
  EXPECT_NE(scan.Add("abcd", Needle::Case::kExact), scan.Add("ABCD", Needle::Case::kFolded));
  EXPECT_EQ(scan.Add("abcd", Needle::Case::kFolded), scan.Add("ABCD", Needle::Case::kFolded));
  EXPECT_EQ(scan.size(), 2u);
}

// Thousands of literals, as many parsers of one category bring, many of
// them beginning alike: each scan finds exactly the ones its text holds,
// each once, whatever the scan before found with the same Found.
TEST(LiteralScan, FindsExactlyTheLiteralsOfEachTextAmongThousands) {
  constexpr int kLiterals = 20'000;
  LiteralScan scan;
  std::vector<uint32_t> ids;
  for (int i = 0; i < kLiterals; ++i) {
    const auto how = i % 2 == 0 ? Needle::Case::kExact : Needle::Case::kFolded;
    const std::optional<uint32_t> id = scan.Add(std::to_string(i) + "probe ", how);
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(*id, static_cast<uint32_t>(i));
    ids.push_back(*id);
  }
  struct Case {
    std::string text;
    std::vector<uint32_t> want;  // in any order
  };
  const std::vector<Case> cases = {
      {"no literal here", {}},
      // 19999probe holds 9999probe, 999probe, 99probe and 9probe.
      {"x 7probe 19999probe y", {7, 9, 99, 999, 9999, 19999}},
      // 1234probe holds 234probe, 34probe and 4probe.
      {"1234probe ", {4, 34, 234, 1234}},
      {"the same twice: 12probe 12probe ", {2, 12}},
      {"folded odd ones: 13PROBE 14PROBE ", {3, 13}},  // 14 and 4 are exact
      {"cut at the end: 99probe", {}},
  };
  std::string folded;
  LiteralScan::Found found;
  for (const Case& c : cases) {
    scan.Scan(c.text, &folded, &found);
    std::vector<uint32_t> got = found.ids();
    std::sort(got.begin(), got.end());
    std::vector<uint32_t> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.text;
    for (int i = 0; i < kLiterals; ++i) {
      const bool in = std::binary_search(want.begin(), want.end(), static_cast<uint32_t>(i));
      ASSERT_EQ(found.Has(ids[static_cast<size_t>(i)]), in) << c.text << ": " << i;
    }
  }
}

}  // namespace
}  // namespace korvantile::parse
