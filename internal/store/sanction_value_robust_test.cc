// Mutated sanction values: ParseValue gives a canonical prefix or a fault,
// and a canonical value's text parses back to itself.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/sanction_value.h"
#include "internal/testutil/mutator.h"

namespace korvantile::store {
namespace {

const std::vector<std::string> kSeeds = {
    "192.0.2.7",     "192.0.2.7/24", "2001:db8::/32", "::ffff:192.0.2.0/120",
    "::ffff:0:0/96", "fe80::1%eth0", "0.0.0.0/0",     "::/0"};
const std::vector<std::string> kTokens = {":",   "::",   ".",   "/",     "%",       "/0", "/95",
                                          "/96", "/128", "/32", "ffff:", "::ffff:", "256"};

TEST(ParseValueRobust, MutatedValuesAreCanonical) {
  testutil::Mutator mut(77, kTokens);
  int parsed = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::string text = mut.Mutate(mut.Pick(kSeeds));
    SCOPED_TRACE(::testing::PrintToString(text));
    auto p = ParseValue(text);
    if (!p) {
      EXPECT_EQ(p.error().code(), errors::Code::kInvalid);
      continue;
    }
    ++parsed;
    EXPECT_EQ(p->Masked(), *p);
    EXPECT_FALSE(p->addr().Is4In6());
    auto back = ParseValue(p->ToString());
    ASSERT_TRUE(back.has_value()) << p->ToString();
    EXPECT_EQ(*back, *p);
    EXPECT_EQ(IsRange(p->ToString()), !p->IsSingleIP());
    EXPECT_EQ(BucketOf(*p).empty(), !p->IsSingleIP());
  }
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace korvantile::store
