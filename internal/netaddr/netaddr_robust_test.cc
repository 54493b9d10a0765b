// Mutated address and prefix texts: each parses or faults, and whatever
// parses prints a text that parses back to the same value.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/netaddr/addr.h"
#include "internal/netaddr/prefix.h"
#include "internal/testutil/mutator.h"

namespace korvantile::netaddr {
namespace {

// Well-formed texts to start from, so that mutations stay near the grammar: both families, zero
// and full lengths, a zone, and IPv6 addresses with an IPv4 tail.
const std::vector<std::string> kSeeds = {"192.0.2.7",
                                         "0.0.0.0/0",
                                         "2001:db8::1",
                                         "::",
                                         "::ffff:192.0.2.1/120",
                                         "fe80::1%eth0",
                                         "1:2:3:4:5:6:7:8/64",
                                         "::1.2.3.4",
                                         "255.255.255.255/32",
                                         "2001:db8:0:0:1::/128"};
// Pieces from the edges of the grammar: 256 is one over the largest octet, fffff one digit too
// long for a group, /33 and /129 one over the longest length of each family, and /01 has a leading
// zero.
const std::vector<std::string> kTokens = {":",   "::",  ".",   "/",       "%",     "0",
                                          "00",  "255", "256", "ffff",    "fffff", "/129",
                                          "/33", "/01", "/-1", "1.2.3.4", "%",     "::ffff:"};

TEST(NetaddrRobust, MutatedTextsRoundTrip) {
  testutil::Mutator mut(44, kTokens);
  int parsed = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::string text = mut.Mutate(mut.Pick(kSeeds));
    // Mutated text may hold unprintable bytes, which PrintToString escapes for the trace.
    SCOPED_TRACE(::testing::PrintToString(text));
    if (auto a = Addr::Parse(text)) {
      ++parsed;
      ASSERT_TRUE(a->IsValid());
      auto back = Addr::Parse(a->ToString());
      // ASSERT leaves the test here, because the next line dereferences the result.
      ASSERT_TRUE(back.has_value()) << a->ToString();
      EXPECT_EQ(*back, *a);
    } else {
      EXPECT_EQ(a.error().code(), errors::Code::kInvalid);
    }
    if (auto p = Prefix::Parse(text)) {
      ++parsed;
      EXPECT_LE(p->bits(), p->addr().BitLen());
      auto back = Prefix::Parse(p->ToString());
      ASSERT_TRUE(back.has_value()) << p->ToString();
      EXPECT_EQ(*back, *p);
      EXPECT_TRUE(p->Contains(p->addr()));
      EXPECT_TRUE(p->Contains(p->Last()));
    } else {
      EXPECT_EQ(p.error().code(), errors::Code::kInvalid);
    }
  }
  // Guards against an empty pass: if every mutation were refused, the round-trip checks would not
  // have run at all.
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace korvantile::netaddr
