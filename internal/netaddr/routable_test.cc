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
      {"0.0.0.1", true},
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

}  // namespace
}  // namespace korvantile::netaddr
