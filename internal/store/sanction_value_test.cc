#include "internal/store/sanction_value.h"

#include <gtest/gtest.h>

#include "internal/store/ports.h"

namespace korvantile::store {
namespace {

TEST(ParseValue, CanonicalTextBucketAndKind) {
  struct Case {
    std::string input;
    std::string value;   // canonical text
    std::string bucket;  // "" for ranges
    bool range;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7/32", "192.0.2.0/24", false},
      {"192.0.2.7/32", "192.0.2.7/32", "192.0.2.0/24", false},
      {"192.0.2.7/24", "192.0.2.0/24", "", true},
      {"0.0.0.0/0", "0.0.0.0/0", "", true},
      {"2001:db8::1", "2001:db8::1/128", "2001:db8::/64", false},
      {"2001:DB8:0:0::1/128", "2001:db8::1/128", "2001:db8::/64", false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1/128", "2001:db8::/64", false},
      {"2001:db8:1:2:3:4:5:6/64", "2001:db8:1:2::/64", "", true},
      // An IPv6 /32 is a range although its text ends in /32.
      {"2001:db8::/32", "2001:db8::/32", "", true},
      {"::ffff:192.0.2.7", "192.0.2.7/32", "192.0.2.0/24", false},
      {"::ffff:192.0.2.7/128", "192.0.2.7/32", "192.0.2.0/24", false},
      {"::ffff:192.0.2.0/120", "192.0.2.0/24", "", true},
      {"::ffff:0:0/96", "0.0.0.0/0", "", true},
      {"fe80::1%eth0", "fe80::1/128", "fe80::/64", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = ParseValue(c.input);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->ToString(), c.value);
    EXPECT_EQ(BucketOf(*parsed), c.bucket);
    EXPECT_EQ(IsRange(parsed->ToString()), c.range);
  }
}

TEST(ParseValue, Refusals) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"fe80::1%eth0/64", R"("fe80::1%eth0/64" is not an address or a range)"},
      {"10.0.0.1/33", R"("10.0.0.1/33" is not an address or a range)"},
      {"10.0.0", R"("10.0.0" is not an address or a range)"},
      {" 10.0.0.1", R"(" 10.0.0.1" is not an address or a range)"},
      {"10.0.0.1 ", R"("10.0.0.1 " is not an address or a range)"},
      {"", R"("" is not an address or a range)"},
      {"010.0.0.1", R"("010.0.0.1" is not an address or a range)"},
      {"10.0.0.0/", R"("10.0.0.0/" is not an address or a range)"},
      {"evil\"/8", R"("evil\"/8" is not an address or a range)"},
      {"::ffff:192.0.2.7/95",
       "::ffff:192.0.2.7/95: a range across the IPv4-mapped space is not enforceable"},
      {"::ffff:192.0.2.7/64",
       "::ffff:192.0.2.7/64: a range across the IPv4-mapped space is not enforceable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = ParseValue(c.input);
    ASSERT_FALSE(parsed.has_value()) << parsed->ToString();
    EXPECT_EQ(parsed.error().message(), c.message);
    EXPECT_TRUE(parsed.error().Is(errors::Code::kInvalid));
  }
}

TEST(Canonical, InvalidPrefixAndMappedTestOnInput) {
  auto invalid = Canonical(netaddr::Prefix());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "invalid value");
  EXPECT_EQ(BucketOf(netaddr::Prefix()), "");

  // The mapped test looks at the address as passed in: ::ffff:1.2.3.4/97 masks
  // to an address still inside the mapped space and becomes 0.0.0.0/1.
  auto mapped = netaddr::Prefix::Parse("::ffff:192.0.2.7/97");
  ASSERT_TRUE(mapped.has_value());
  auto canon = Canonical(*mapped);
  ASSERT_TRUE(canon.has_value());
  EXPECT_EQ(canon->ToString(), "128.0.0.0/1");
  // An unmasked IPv4 prefix is masked.
  auto v4 = Canonical(netaddr::Prefix::Make(*netaddr::Addr::Parse("198.51.100.77"), 24));
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->ToString(), "198.51.100.0/24");
}

TEST(IsRange, TextTestOnStoredValues) {
  struct Case {
    std::string text;
    bool range;
  };
  const Case cases[] = {
      {"192.0.2.7/32", false}, {"2001:db8::1/128", false}, {"2001:db8::/32", true},
      {"192.0.2.0/24", true},  {"10.0.0.0/8", true},       {"::/0", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRange(c.text), c.range) << c.text;
}

TEST(Ports, TextRoundTripAndRefusals) {
  struct Case {
    std::string text;
    std::vector<uint16_t> ports;
    bool ok;
  };
  const Case cases[] = {
      {"", {}, true},
      {"22", {22}, true},
      {"22,80", {22, 80}, true},
      {"22,80,443", {22, 80, 443}, true},
      {"0,65535", {0, 65535}, true},
      {"22, 80", {}, false},
      {"22,", {}, false},
      {",22", {}, false},
      {"65536", {}, false},
      {"+22", {}, false},
      {"-1", {}, false},
      {"99999999999999999999", {}, false},
      {"http", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParsePorts(c.text);
    if (!c.ok) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), "invalid ports \"" + c.text + "\"");
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, c.ports);
    EXPECT_EQ(FormatPorts(*parsed), c.text);
  }
}

}  // namespace
}  // namespace korvantile::store
