/*
 * Checks Carver twice over: against a table of entries, holes and expected pieces worked out by
 * hand, and against Subtract given every hole on random input. The table covers the borders
 * (adjacent, equal, covering, nested, unmasked, mixed families), the random run the combinations
 * nobody listed. Both compare the pieces as text, so their order matters too.
 */
#include "internal/feed/carver.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/feed/list_testing.h"
#include "internal/feed/subtract.h"

namespace korvantile::feed {
namespace {

using testing::Texts;

// Dereferences each parse result unchecked, so the texts must be valid prefixes.
std::vector<netaddr::Prefix> Prefixes(const std::vector<const char*>& texts) {
  std::vector<netaddr::Prefix> out;
  for (const char* t : texts) out.push_back(*netaddr::Prefix::Parse(t));
  return out;
}

TEST(CarverTest, TakesOutOnlyTheHolesAnEntryMeets) {
  struct Case {
    const char* name;
    const char* entry;
    std::vector<const char*> holes;
    std::vector<std::string> want;
  };
  // In "one inside", .0/29 spans .0 to .7; without .3 that leaves .0/31, .2/32 and .4/30. In
  // "unmasked entry and hole", .9/30 means .8 to .11 and the hole .10 to .11, so .8/31 remains.
  const Case cases[] = {
      {"no hole", "198.51.100.0/24", {}, {"198.51.100.0/24"}},
      {"holes elsewhere", "198.51.100.0/24", {"198.51.99.0/24", "198.51.101.0/24", "2001:db8::/32"},
       {"198.51.100.0/24"}},
      {"adjacent below and above", "198.51.100.0/25", {"198.51.99.255/32", "198.51.100.128/32"},
       {"198.51.100.0/25"}},
      {"one inside", "198.51.100.0/29", {"198.51.100.3/32"},
       {"198.51.100.0/31", "198.51.100.2/32", "198.51.100.4/30"}},
      {"two inside, one of them nested in a third", "198.51.100.0/28",
       {"198.51.100.8/29", "198.51.100.1/32", "198.51.100.9/32"},
       {"198.51.100.0/32", "198.51.100.2/31", "198.51.100.4/30"}},
      {"covering", "198.51.100.64/26", {"198.51.100.0/24"}, {}},
      {"equal", "198.51.100.64/26", {"198.51.100.64/26"}, {}},
      {"a hole overlapping the entry's start and one past its end", "198.51.100.4/30",
       {"198.51.100.0/29", "198.51.100.8/29"}, {}},
      {"unmasked entry and hole", "198.51.100.9/30", {"198.51.100.10/31"}, {"198.51.100.8/31"}},
      {"IPv6 inside", "2001:db8::/126", {"2001:db8::1/128"}, {"2001:db8::/128", "2001:db8::2/127"}},
      {"IPv6 covering", "2001:db8:1::/48", {"2001:db8::/32"}, {}},
      {"IPv6 adjacent", "2001:db8:1::/48", {"2001:db8:0:ffff::/64", "2001:db8:2::/48"},
       {"2001:db8:1::/48"}},
      {"IPv4 holes leave IPv6 alone", "2001:db8::/32", {"0.0.0.0/0"}, {"2001:db8::/32"}},
  };
  for (const Case& c : cases) {
    Carver carver(Prefixes(c.holes));
    EXPECT_EQ(Texts(carver.Carve(*netaddr::Prefix::Parse(c.entry))), c.want) << c.name;
  }
}

// Against the plain subtraction of every hole, over random entries and
// holes packed into a small space so that they meet often.
TEST(CarverTest, GivesWhatSubtractingEveryHoleGives) {
  // A fixed seed repeats the same prefixes on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  auto random_prefix = [&](bool v6) {
    const int bits = std::uniform_int_distribution<int>(20, 32)(rng);
    const uint32_t low = std::uniform_int_distribution<uint32_t>(0, 0xfff)(rng);
    if (!v6) return netaddr::Prefix::Make(netaddr::Addr::FromV4(0xc6330000u | low), bits).Masked();
    std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
    b[14] = static_cast<uint8_t>(low >> 8);
    b[15] = static_cast<uint8_t>(low);
    return netaddr::Prefix::Make(netaddr::Addr::FromV6Bytes(b), bits + 96).Masked();
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<netaddr::Prefix> holes;
    // Four of the twelve holes are IPv6, and below five of the twenty entries, so both families
    // meet in each round.
    for (int i = 0; i < 12; ++i) holes.push_back(random_prefix(i % 3 == 0));
    Carver carver(holes);
    for (int i = 0; i < 20; ++i) {
      const netaddr::Prefix entry = random_prefix(i % 4 == 0);
      ASSERT_EQ(Texts(carver.Carve(entry)), Texts(Subtract(entry, holes))) << entry.ToString();
    }
  }
}

}  // namespace
}  // namespace korvantile::feed
