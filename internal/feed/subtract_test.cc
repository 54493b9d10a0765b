/*
 * Checks Subtract against a table of exact results and then, for a larger cut, against properties
 * of the pieces. Comparing texts in order tests the sorting as well as the coverage.
 */
#include "internal/feed/subtract.h"

#include <gtest/gtest.h>

#include "internal/feed/list_testing.h"

namespace korvantile::feed {
namespace {

using testing::Texts;

TEST(SubtractTest, PiecesCoverThePrefixMinusTheHoles) {
  struct Case {
    const char* prefix;
    std::vector<const char*> holes;
    std::vector<std::string> want;
  };
  // The cases take in a hole that is half the prefix, one that covers it, holes of the other
  // family or elsewhere, and single addresses. A /32 out of a /24 leaves 32 - 24 = 8 pieces, one
  // for each split.
  const Case cases[] = {
      {"198.51.100.0/24", {"198.51.100.128/25"}, {"198.51.100.0/25"}},
      {"198.51.100.0/24", {"198.51.100.0/23"}, {}},
      {"198.51.100.0/24", {"2001:db8::/32"}, {"198.51.100.0/24"}},
      {"198.51.100.0/24", {"203.0.113.0/24"}, {"198.51.100.0/24"}},
      {"198.51.100.0/24",
       {"198.51.100.7/32"},
       {"198.51.100.0/30", "198.51.100.4/31", "198.51.100.6/32", "198.51.100.8/29",
        "198.51.100.16/28", "198.51.100.32/27", "198.51.100.64/26", "198.51.100.128/25"}},
      {"198.51.100.9/24",
       {"198.51.100.0/25", "198.51.100.200/30"},  // unmasked input
       {"198.51.100.128/26", "198.51.100.192/29", "198.51.100.204/30", "198.51.100.208/28",
        "198.51.100.224/27"}},
      {"2001:db8::/126", {"2001:db8::1/128"}, {"2001:db8::/128", "2001:db8::2/127"}},
      {"203.0.113.5/32", {"203.0.113.5/32"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<netaddr::Prefix> holes;
    for (auto h : c.holes) holes.push_back(*netaddr::Prefix::Parse(h));
    EXPECT_EQ(Texts(Subtract(*netaddr::Prefix::Parse(c.prefix), holes)), c.want) << c.prefix;
  }
}

// Each split from /8 down to /32 leaves one half untouched, hence 32 - 8 = 24 pieces.
TEST(SubtractTest, OneAddressOutOfASlashEightLeavesTwentyFourPieces) {
  std::vector<netaddr::Prefix> holes = {*netaddr::Prefix::Parse("8.1.2.3/32")};
  auto pieces = Subtract(*netaddr::Prefix::Parse("8.0.0.0/8"), holes);
  ASSERT_EQ(pieces.size(), 24u);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    EXPECT_LT(pieces[i - 1].Last(), pieces[i].addr());  // disjoint, ascending
    EXPECT_FALSE(pieces[i].Contains(holes[0].addr()));
  }
}

}  // namespace
}  // namespace korvantile::feed
