/*
 * Pins down which address texts are accepted, how they print, and how the resulting values behave.
 * Two tables drive the parser, one of texts with their canonical form and one of texts that must
 * be refused; the remaining tests cover predicates, construction, the invalid value, ordering and
 * hashing. Many cases come in near pairs on either side of a rule, so a change to the parser or
 * formatter should be checked against both tables.
 */
#include "internal/netaddr/addr.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "internal/netaddr/must_parse_testing.h"

namespace korvantile::netaddr {
namespace {

using testing::MustAddr;

TEST(AddrParseTest, Accepted) {
  struct Case {
    std::string_view text;
    std::string_view canonical;
    int bits;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"10.0.100.9", "10.0.100.9", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"1::", "1::", 128},
      {"2001:db8::1", "2001:db8::1", 128},
      {"2001:DB8::A:bC", "2001:db8::a:bc", 128},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      // the longest run is compressed, the first one on a tie
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},
      {"2001:0:0:1::1", "2001:0:0:1::1", 128},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 128},
      {"1:0:0:2:0:0:0:0", "1:0:0:2::", 128},
      // a single zero group stays
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 128},
      {"1:0:0:0:0:0:0:0", "1::", 128},
      {"0:0:0:0:0:0:0:1", "::1", 128},
      {"ffff:FFFF:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
      {"0001:0010:0100:1000::", "1:10:100:1000::", 128},
      // dotted IPv4 in the last 32 bits; only the mapped space prints dotted
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
      {"::FFFF:102:304", "::ffff:1.2.3.4", 128},
      {"0:0:0:0:0:ffff:7f00:1", "::ffff:127.0.0.1", 128},
      {"::ffff:0:0", "::ffff:0.0.0.0", 128},
      {"::1.2.3.4", "::102:304", 128},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
      {"::fffe:1.2.3.4", "::fffe:102:304", 128},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304", 128},
      {"1:2:3:4:5::1.2.3.4", "1:2:3:4:5:0:102:304", 128},
      // a tie between runs at the start and in the middle
      {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0", 128},
      // a zone is accepted and dropped
      {"fe80::1%eth0", "fe80::1", 128},
      {"::%lo", "::", 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = Addr::Parse(c.text);
    // An assertion that ends the test, because the lines below dereference the result; the trace
    // names the text that failed.
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->ToString(), c.canonical);
    EXPECT_EQ(a->BitLen(), c.bits);
    EXPECT_EQ(a->Is4(), c.bits == 32);
    EXPECT_EQ(a->Is6(), c.bits == 128);
    // The canonical text must parse back to an equal value, which also compares the family: a
    // mapped address that came back as plain IPv4 would fail here.
    const auto back = Addr::Parse(a->ToString());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *a);
  }
}

TEST(AddrParseTest, Refused) {
  const std::string_view cases[] = {
      "",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2.3",
      "1.2.3.4.5",
      "01.2.3.4",
      "1.2.3.04",
      "1.00.3.4",
      "256.1.1.1",
      "1.2.3.256",
      "1.2.3.1000",
      "1..2.3",
      "1.2.3.",
      ".1.2.3",
      "-1.2.3.4",
      "+1.2.3.4",
      "0x1.2.3.4",
      "1.2.3.4%eth0",
      ":::",
      "1::2::3",
      ":1::",
      "1::2:",
      ":",
      "1:2",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "12345::",
      "g::",
      "::1.2.3",
      "::1.2.3.04",
      "::256.1.1.1",
      "1.2.3.4::",
      "::1.2.3.4:5",
      "::1.2.3.4.5",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:6::1.2.3.4",
      "::1:2:3:4:5:6:1.2.3.4",
      "1:2:3:4:5:1.2.3.4",
      "::ffff:a.2.3.4",
      "fe80::1%",
      "fe80::1%eth 0",
      "fe80::1 %eth0",
      "fe80::1%eth0/64",
      "fe80::1%a%b",
      "[::1]",
      "::1 ",
      "1.2.3.4/32",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    const auto a = Addr::Parse(text);
    // Must hold before error() is read, since an accepted text has no error to look at; the
    // address it parsed to is printed instead.
    ASSERT_FALSE(a.has_value()) << a->ToString();
    EXPECT_TRUE(a.error().Is(errors::Code::kInvalid));
  }
}

TEST(AddrParseTest, FaultQuotesTheText) {
  EXPECT_EQ(Addr::Parse("01.2.3.4").error().message(), "invalid address \"01.2.3.4\"");
  // The newline must appear escaped in the message, so that a refused text cannot break the line
  // it is reported on.
  EXPECT_EQ(Addr::Parse("1.2.3.4\n").error().message(), "invalid address \"1.2.3.4\\n\"");
}

TEST(AddrTest, Predicates) {
  struct Case {
    std::string_view text;
    bool in6;
    bool loopback;
    bool unspecified;
    std::string_view unmapped;
  };
  const Case cases[] = {
      {"1.2.3.4", false, false, false, "1.2.3.4"},
      {"127.0.0.1", false, true, false, "127.0.0.1"},
      {"127.255.0.9", false, true, false, "127.255.0.9"},
      {"128.0.0.1", false, false, false, "128.0.0.1"},
      {"0.0.0.0", false, false, true, "0.0.0.0"},
      {"::", false, false, true, "::"},
      {"::1", false, true, false, "::1"},
      {"::2", false, false, false, "::2"},
      {"::ffff:1.2.3.4", true, false, false, "1.2.3.4"},
      {"::ffff:127.0.0.1", true, true, false, "127.0.0.1"},
      {"::ffff:0.0.0.0", true, false, false, "0.0.0.0"},
      {"::1.2.3.4", false, false, false, "::102:304"},
      {"1::ffff:1.2.3.4", false, false, false, "1::ffff:102:304"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Addr a = MustAddr(c.text);
    EXPECT_EQ(a.Is4In6(), c.in6);
    EXPECT_EQ(a.IsLoopback(), c.loopback);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified);
    EXPECT_EQ(a.Unmap().ToString(), c.unmapped);
  }
}

TEST(AddrTest, InvalidValue) {
  const Addr a;
  EXPECT_FALSE(a.IsValid());
  EXPECT_FALSE(a.Is4() || a.Is6() || a.Is4In6() || a.IsLoopback() || a.IsUnspecified());
  EXPECT_EQ(a.BitLen(), 0);
  EXPECT_EQ(a.V4(), 0u);
  EXPECT_EQ(a.ToString(), "invalid IP");
  // All three values hold sixteen zero bytes, so only the family keeps them apart.
  EXPECT_NE(a, MustAddr("::"));
  EXPECT_NE(a, MustAddr("0.0.0.0"));
}

TEST(AddrTest, Constructors) {
  const Addr v4 = Addr::FromV4(0x01020304);
  EXPECT_EQ(v4.ToString(), "1.2.3.4");
  EXPECT_EQ(v4.V4(), 0x01020304u);
  EXPECT_EQ(v4, Addr::FromV4Bytes({1, 2, 3, 4}));
  EXPECT_EQ(v4, MustAddr("1.2.3.4"));

  const std::array<uint8_t, 16> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  EXPECT_EQ(v4.As16(), mapped);
  // The same sixteen bytes as v4.As16(), but tagged IPv6: the two values are unequal until Unmap,
  // and V4() gives 0 rather than the embedded address.
  const Addr v6 = Addr::FromV6Bytes(mapped);
  EXPECT_TRUE(v6.Is4In6());
  EXPECT_NE(v6, v4);
  EXPECT_EQ(v6.Unmap(), v4);
  EXPECT_EQ(v6.V4(), 0u);
  EXPECT_EQ(MustAddr("2001:db8::1").As16()[15], 1);
}

TEST(AddrTest, OrderAndHash) {
  const std::vector<std::string_view> ordered = {
      "0.0.0.0", "1.2.3.4",        "1.2.3.5",    "255.255.255.255", "::",
      "::1",     "::ffff:0.0.0.0", "2001:db8::", "ffff::",
  };
  // The default value goes in front because the invalid address must sort before every valid one.
  std::vector<Addr> addrs = {Addr()};
  for (auto t : ordered) addrs.push_back(MustAddr(t));
  std::vector<Addr> shuffled(addrs.rbegin(), addrs.rend());
  std::swap(shuffled[1], shuffled[5]);
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, addrs);

  std::unordered_set<Addr> set;
  set.insert(MustAddr("1.2.3.4"));
  set.insert(MustAddr("::ffff:1.2.3.4"));
  set.insert(MustAddr("2001:DB8::1"));
  set.insert(MustAddr("2001:db8:0::1"));
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(MustAddr("2001:db8::1")));
}

}  // namespace
}  // namespace korvantile::netaddr
