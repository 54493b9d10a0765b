/*
 * Checks offender keys from setting and address text to the written key and back, and the messages
 * for refused settings.
 */
#include "internal/eval/offender_key.h"

#include <gtest/gtest.h>

namespace korvantile::eval {
namespace {

TEST(OffenderKey, KeysOfAddresses) {
  struct Case {
    std::string count;
    std::string ip;
    std::string want;  // empty: no key
  };
  // Under range:/24 the IPv6 case keeps 2001:0d of 2001:0db8, written 2001:d00; /40 and /200 are
  // cut to the 32 and 128 bits their addresses have.
  const Case cases[] = {
      {"ip", "203.0.113.7", "203.0.113.7"},
      {"ip", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"ip", "::ffff:203.0.113.7", "203.0.113.7"},
      {"ip", "fe80::1%eth0", "fe80::/64"},
      {"ip", "127.0.0.1", ""},
      {"ip", "::1", ""},
      {"ip", "0.0.0.0", ""},
      {"ip", "::", ""},
      {"ip", "no address", ""},
      {"ip", "", ""},
      {"range:/24", "198.51.100.77", "198.51.100.0/24"},
      {"range:/40", "198.51.100.77", "198.51.100.77/32"},
      {"range:/24", "2001:db8::1", "2001:d00::/24"},
      {"range:/200", "2001:db8::1", "2001:db8::1/128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count + " " + c.ip);
    auto f = MakeKeyFunc(c.count);
    ASSERT_TRUE(f);
    auto key = f->Of(c.ip);
    EXPECT_EQ(key ? f->Text(*key) : "", c.want);
    if (key) {
      // Reading the text must give the same prefix, since a restored group is placed under the key
      // read from it.
      auto back = f->Parse(c.want);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, *key);
    }
  }
}

TEST(OffenderKey, RefusedCounts) {
  struct Case {
    std::string count;
    std::string want;
  };
  // The first two are ranges without a number; the others are settings MakeKeyFunc does not know,
  // which get the longer message.
  const Case cases[] = {
      {"range:/x", "invalid group_by \"range:/x\""},
      {"range:/", "invalid group_by \"range:/\""},
      {"asn", "group_by \"asn\" is not evaluated yet (supported: ip, range:/N)"},
      {"country", "group_by \"country\" is not evaluated yet (supported: ip, range:/N)"},
  };
  for (const Case& c : cases) {
    auto f = MakeKeyFunc(c.count);
    ASSERT_FALSE(f) << c.count;
    EXPECT_EQ(f.error().message(), c.want);
  }
}

}  // namespace
}  // namespace korvantile::eval
