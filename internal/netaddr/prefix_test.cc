/*
 * Pins down the text form, masking, matching, clamping, ordering and hashing of IP prefixes. The
 * larger tests walk tables of cases and name the current row with SCOPED_TRACE, so a failure
 * inside a helper can be traced to its row. MustAddr and MustPrefix turn table text into values,
 * while the parsing tests call Prefix::Parse directly because they examine its result or its
 * error.
 */
#include "internal/netaddr/prefix.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "internal/netaddr/must_parse_testing.h"

namespace korvantile::netaddr {
namespace {

using testing::MustAddr;
using testing::MustPrefix;

TEST(PrefixParseTest, Accepted) {
  struct Case {
    std::string_view text;
    std::string_view canonical;  // as written: host bits kept
  };
  const Case cases[] = {
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"1.2.3.4/24", "1.2.3.4/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"2001:DB8::/32", "2001:db8::/32"},
      {"2001:db8:0:0:1:0:0:1/128", "2001:db8::1:0:0:1/128"},
      {"::/0", "::/0"},
      {"::1/128", "::1/128"},
      {"fe80::1%eth0/64", "fe80::1/64"},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.4/120"},
      {"::ffff:1.2.3.4/24", "::ffff:1.2.3.4/24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto p = Prefix::Parse(c.text);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->ToString(), c.canonical);
    // If the printed text were refused, value_or would supply the invalid prefix and the
    // comparison would fail, with no empty result dereferenced.
    EXPECT_EQ(Prefix::Parse(p->ToString()).value_or(Prefix()), *p);
  }
}

TEST(PrefixParseTest, Refused) {
  // The rows cover missing parts, lengths over the family's limit, signs, leading zeros, spaces
  // and malformed addresses. The long run of nines is turned away by the three-digit cap before
  // any arithmetic, so it cannot overflow an int.
  const std::string_view cases[] = {
      "1.2.3.4",     "1.2.3.4/",   "/24",
      "1.2.3.4/33",  "1.2.3.4/-1", "1.2.3.4/+8",
      "1.2.3.4/08",  "1.2.3.4/00", "::/129",
      "::/1280",     "::/0128",    "1.2.3.4/ 8",
      "1.2.3.4/8 ",  " 1.2.3.4/8", "1.2.3/24",
      "1.2.3.4/8/8", "::1/0x10",   "1.2.3.4/99999999999999999999",
      "01.2.3.4/8",  "1::2::3/64", "",
      "/",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    const auto p = Prefix::Parse(text);
    ASSERT_FALSE(p.has_value()) << p->ToString();
    EXPECT_TRUE(p.error().Is(errors::Code::kInvalid));
  }
  // The message quotes the whole input, not just the length that was out of range.
  EXPECT_EQ(Prefix::Parse("1.2.3.4/33").error().message(), "invalid prefix \"1.2.3.4/33\"");
}

TEST(PrefixTest, MaskedAndLast) {
  struct Case {
    std::string_view text;
    std::string_view masked;
    std::string_view last;
    bool single;
  };
  const Case cases[] = {
      {"1.2.3.4/24", "1.2.3.0/24", "1.2.3.255", false},
      {"1.2.3.4/0", "0.0.0.0/0", "255.255.255.255", false},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/31", "1.2.3.4/31", "1.2.3.5", false},
      {"1.2.3.5/31", "1.2.3.4/31", "1.2.3.5", false},
      {"200.2.3.4/1", "128.0.0.0/1", "255.255.255.255", false},
      {"1.2.3.4/1", "0.0.0.0/1", "127.255.255.255", false},
      {"10.255.3.4/12", "10.240.0.0/12", "10.255.255.255", false},
      {"2001:db8::1/64", "2001:db8::/64", "2001:db8::ffff:ffff:ffff:ffff", false},
      {"2001:db8::1/128", "2001:db8::1/128", "2001:db8::1", true},
      {"::1/0", "::/0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:db8:abcd:1235::/63", "2001:db8:abcd:1234::/63",
       "2001:db8:abcd:1235:ffff:ffff:ffff:ffff", false},
      {"2001:db8:ffff::/33", "2001:db8:8000::/33", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120", "::ffff:1.2.3.255", false},
      // a mask reaching into the mapped marker leaves the mapped space
      {"::ffff:1.2.3.4/95", "::fffe:0:0/95", "::ffff:255.255.255.255", false},
      {"::ffff:1.2.3.4/96", "::ffff:0.0.0.0/96", "::ffff:255.255.255.255", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Prefix p = MustPrefix(c.text);
    EXPECT_EQ(p.Masked().ToString(), c.masked);
    EXPECT_EQ(p.Last().ToString(), c.last);
    // Masking touches only host bits and Last sets all of them, so both forms must end at the same
    // address.
    EXPECT_EQ(p.Masked().Last(), p.Last());
    EXPECT_EQ(p.IsSingleIP(), c.single);
    EXPECT_EQ(p.Masked().bits(), p.bits());
  }
}

TEST(PrefixTest, Contains) {
  struct Case {
    std::string_view prefix;
    std::string_view addr;
    bool want;
  };
  const Case cases[] = {
      {"1.2.3.0/24", "1.2.3.0", true},
      {"1.2.3.0/24", "1.2.3.255", true},
      {"1.2.3.0/24", "1.2.4.0", false},
      {"1.2.3.0/24", "1.2.2.255", false},
      {"1.2.3.4/24", "1.2.3.9", true},  // host bits of the prefix do not matter
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::", false},
      {"0.0.0.0/0", "::ffff:1.2.3.4", false},
      {"1.2.3.0/24", "::ffff:1.2.3.4", false},
      {"::/0", "1.2.3.4", false},
      {"::/0", "::ffff:1.2.3.4", true},
      {"::ffff:0:0/96", "::ffff:1.2.3.4", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"2001:db8::/33", "2001:db8:7fff:ffff::", true},
      {"2001:db8::/33", "2001:db8:8000::", false},
      {"::1/128", "::1", true},
      {"::1/128", "::", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + std::string(c.addr));
    EXPECT_EQ(MustPrefix(c.prefix).Contains(MustAddr(c.addr)), c.want);
  }
  // An invalid prefix holds nothing, and even a /0 does not hold the invalid address.
  EXPECT_FALSE(Prefix().Contains(MustAddr("1.2.3.4")));
  EXPECT_FALSE(MustPrefix("0.0.0.0/0").Contains(Addr()));
}

TEST(PrefixTest, Overlaps) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.0.0.0/8", "11.0.0.0/8", false},
      {"10.0.0.1/8", "10.200.0.0/16", true},
      {"0.0.0.0/0", "1.2.3.4/32", true},
      {"0.0.0.0/0", "::/0", false},
      {"::/0", "::ffff:0:0/96", true},
      {"::ffff:0:0/96", "0.0.0.0/0", false},
      {"1.2.3.4/32", "1.2.3.4/32", true},
      {"1.2.3.4/32", "1.2.3.5/32", false},
      {"1.2.3.4/31", "1.2.3.5/32", true},
      {"2001:db8::/127", "2001:db8::1/128", true},
      {"2001:db8::/127", "2001:db8::2/128", false},
      {"2001:db8::/33", "2001:db8:8000::/40", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + std::string(c.b));
    EXPECT_EQ(MustPrefix(c.a).Overlaps(MustPrefix(c.b)), c.want);
    // The answer must not depend on which side is asked, so each row runs both ways.
    EXPECT_EQ(MustPrefix(c.b).Overlaps(MustPrefix(c.a)), c.want);
  }
  EXPECT_FALSE(Prefix().Overlaps(MustPrefix("0.0.0.0/0")));
  EXPECT_FALSE(MustPrefix("::/0").Overlaps(Prefix()));
}

TEST(PrefixTest, Make) {
  const Addr v4 = MustAddr("1.2.3.4");
  // Make pulls a length into range where Parse would refuse it: 40 becomes 32 for IPv4, and -1
  // becomes 0.
  EXPECT_EQ(Prefix::Make(v4, 40).bits(), 32);
  EXPECT_EQ(Prefix::Make(v4, -1).bits(), 0);
  EXPECT_EQ(Prefix::Make(MustAddr("::1"), 129).bits(), 128);
  EXPECT_EQ(Prefix::Make(v4, 24), MustPrefix("1.2.3.4/24"));
  // With no address there are no bits to cover, so the length 5 is clamped to 0 and the result
  // equals no usable network.
  const Prefix invalid = Prefix::Make(Addr(), 5);
  EXPECT_FALSE(invalid.IsValid());
  EXPECT_FALSE(invalid.IsSingleIP());
  EXPECT_EQ(invalid.bits(), 0);
  EXPECT_EQ(invalid.ToString(), "invalid Prefix");
  EXPECT_FALSE(invalid.Last().IsValid());
}

TEST(PrefixTest, OrderAndHash) {
  const std::vector<std::string_view> ordered = {
      "1.2.3.0/24", "1.2.3.0/32", "1.2.3.4/24", "::/0", "::/128", "2001:db8::/32",
  };
  std::vector<Prefix> prefixes;
  for (auto t : ordered) prefixes.push_back(MustPrefix(t));
  std::vector<Prefix> shuffled(prefixes.rbegin(), prefixes.rend());
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, prefixes);

  // Equality includes the host bits, so two spellings of one network differ until they are masked.
  EXPECT_NE(MustPrefix("1.2.3.4/24"), MustPrefix("1.2.3.0/24"));
  EXPECT_EQ(MustPrefix("1.2.3.4/24").Masked(), MustPrefix("1.2.3.0/24"));
  std::unordered_set<Prefix> set;
  for (auto t : {"1.2.3.0/24", "1.2.3.0/25", "2001:DB8::/32", "2001:db8:0::/32"})
    set.insert(MustPrefix(t));
  // Four texts make three values: the two 2001:db8 spellings parse alike, while /24 and /25 stay
  // apart.
  EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace korvantile::netaddr
