#include "internal/parse/literal_scan.h"

#include <gtest/gtest.h>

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
  std::vector<int> bits;
  for (const Lit& l : lits) {
    const std::optional<int> bit = scan.Add(l.text, l.how);
    ASSERT_TRUE(bit.has_value()) << l.text;
    bits.push_back(*bit);
  }
  std::string folded;
  const uint64_t found = scan.Scan(text, &folded);
  for (size_t i = 0; i < lits.size(); ++i) {
    EXPECT_EQ((found >> bits[i]) & 1, Needle(lits[i].text, lits[i].how).In(text) ? 1u : 0u)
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

TEST(LiteralScan, RefusesShortLiteralsAndMoreThanItHolds) {
  LiteralScan scan;
  EXPECT_FALSE(scan.Add("abc", Needle::Case::kExact).has_value());
  EXPECT_EQ(scan.Add("abcd", Needle::Case::kExact), scan.Add("abcd", Needle::Case::kExact));
  EXPECT_NE(scan.Add("abcd", Needle::Case::kExact), scan.Add("ABCD", Needle::Case::kFolded));
  for (size_t i = 0; i < LiteralScan::kMaxScanned; ++i) {
    (void)scan.Add("literal" + std::to_string(i), Needle::Case::kExact);
  }
  EXPECT_FALSE(scan.Add("one too many", Needle::Case::kExact).has_value());
}

}  // namespace
}  // namespace korvantile::parse
