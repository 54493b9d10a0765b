/*
 * Checks that looking up localhost gives distinct loopback addresses, that an address literal
 * comes back as the single result, and that an empty name gives an empty list.
 */
#include "internal/netaddr/lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace korvantile::netaddr {
namespace {

using namespace std::chrono_literals;

// Only names the machine answers itself, so no query leaves it.
TEST(LookupHostTest, NamesAndLiterals) {
  const auto local = LookupHost("localhost", 3s);
  EXPECT_FALSE(local.empty());
  EXPECT_TRUE(
      std::all_of(local.begin(), local.end(), [](const Addr& a) { return a.IsLoopback(); }));
  // A set drops repeats, so equal sizes mean no address came back twice.
  EXPECT_EQ(local.size(), std::set<Addr>(local.begin(), local.end()).size());

  EXPECT_EQ(LookupHost("192.0.2.7", 3s), std::vector<Addr>{*Addr::Parse("192.0.2.7")});
  EXPECT_EQ(LookupHost("2001:db8::7", 3s), std::vector<Addr>{*Addr::Parse("2001:db8::7")});
  EXPECT_TRUE(LookupHost("", 3s).empty());
}

}  // namespace
}  // namespace korvantile::netaddr
