/*
 * Checks which addresses and ranges count as internet clients, and which ranges may be taken as
 * one network. The first test probes single addresses in and around the excluded blocks; the
 * second puts each range to both IsPubliclyRoutable and IsOneNetwork, whose answers differ for
 * ranges wholly inside private space.
 */
#include "internal/netaddr/routable.h"

#include <gtest/gtest.h>

#include <string_view>

namespace korvantile::netaddr {
namespace {

TEST(RoutableTest, EdgesOfEachExcludedBlock) {
  struct Case {
    std::string_view addr;
    bool routable;
  };
  const Case cases[] = {
      {"0.0.0.0", false},
      {"0.0.0.1", false},
      {"1.0.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"127.0.0.1", false},
      {"126.255.255.255", true},
      {"169.254.0.1", false},
      {"169.255.0.1", true},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"192.167.255.255", true},
      {"192.168.0.1", false},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"240.0.0.1", true},
      {"255.255.255.254", true},
      {"255.255.255.255", false},
      {"203.0.113.9", true},
      {"::", false},
      {"::1", false},
      {"::2", true},
      {"fbff::1", true},
      {"fc00::1", false},
      {"fdff:ffff::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"ff02::1", false},
      {"2001:db8::1", true},
      {"::ffff:10.1.2.3", false},
      {"::ffff:203.0.113.9", true},
      {"::ffff:127.0.0.1", false},
  };
  for (const Case& c : cases) {
    auto a = Addr::Parse(c.addr);
    ASSERT_TRUE(a.has_value()) << c.addr;
    EXPECT_EQ(IsPubliclyRoutable(*a), c.routable) << c.addr;
  }
  EXPECT_FALSE(IsPubliclyRoutable(Addr())) << "the invalid value";
}

TEST(RoutableTest, ARangeIsJudgedByEveryAddressItHolds) {
  struct Case {
    std::string_view range;
    bool routable;     // every address publicly routable
    bool one_network;  // may be one offender
  };
  const Case cases[] = {
      {"203.0.113.0/24", true, true},
      {"8.0.0.0/7", true, true},
      {"8.0.0.0/6", false, false},  // holds 10.0.0.0/8
      // Public first address, private and multicast space inside.
      {"128.0.0.0/1", false, false},
      {"192.0.0.0/8", false, false},
      {"172.0.0.0/8", false, false},
      {"0.0.0.0/0", false, false},
      {"127.0.0.0/8", false, false},
      {"224.0.0.1/32", false, false},
      // A network of its own behind the machine: one offender, not public.
      {"10.1.2.3/32", false, true},
      {"192.168.1.0/24", false, true},
      {"10.0.0.0/8", false, true},
      {"10.0.0.0/7", false, false},
      {"fd00:1::/64", false, true},
      {"fc00::/6", false, false},
      {"2001:db8::/32", true, true},
      {"2000::/3", true, true},
      {"::/0", false, false},
      {"::2/64", false, false},
      {"::ffff:0:0/95", false, false},
      {"::ffff:192.168.0.0/112", false, true},
      {"::ffff:203.0.113.0/120", true, true},
  };
  for (const Case& c : cases) {
    auto p = Prefix::Parse(c.range);
    ASSERT_TRUE(p.has_value()) << c.range;
    EXPECT_EQ(IsPubliclyRoutable(*p), c.routable) << c.range;
    EXPECT_EQ(IsOneNetwork(*p), c.one_network) << c.range;
  }
  EXPECT_FALSE(IsPubliclyRoutable(Prefix()));
  EXPECT_FALSE(IsOneNetwork(Prefix()));
}

}  // namespace
}  // namespace korvantile::netaddr
