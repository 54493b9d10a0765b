// Mutated duration texts: each parses or faults, and a value read prints a
// text that reads back to the same value.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "internal/duration/duration.h"
#include "internal/testutil/mutator.h"

namespace korvantile::duration {
namespace {

// Every seed is a valid text, so a light mutation often lands near the edge of the grammar. The
// long one is the largest int64 value, where raising its last digit by one already leaves the
// range.
const std::vector<std::string> kSeeds = {
    "1h30m", "1.5s", "-1m",  "0",           "2562047h47m16.854775807s", "7ns", "500ms",
    "2µs",   "3μs",  "+.5h", "1.000000001s"};
// The micro sign stands here without its "s", so it can leave a unit cut short. The last token has
// more digits than any int64 yet is worth 1, which sets digit count apart from value.
const std::vector<std::string> kTokens = {"h",
                                          "m",
                                          "s",
                                          "ms",
                                          "us",
                                          "ns",
                                          "µ",
                                          ".",
                                          "0",
                                          "9",
                                          "-",
                                          "+",
                                          "9223372036854775807",
                                          "00000000000000000000001"};

TEST(DurationRobust, MutatedTextsRoundTrip) {
  testutil::Mutator mut(55, kTokens);
  int parsed = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::string text = mut.Mutate(mut.Pick(kSeeds));
    // Mutated text may hold broken UTF-8 or control bytes; PrintToString escapes them so a failure
    // can be read.
    SCOPED_TRACE(::testing::PrintToString(text));
    auto ns = Parse(text);
    if (!ns) {
      EXPECT_EQ(ns.error().code(), errors::Code::kInvalid);
      continue;
    }
    ++parsed;
    // Values are compared, not texts, since many texts share one value: "1500ms" comes back from
    // Format as "1.5s".
    auto back = Parse(Format(*ns));
    ASSERT_TRUE(back.has_value()) << Format(*ns);
    EXPECT_EQ(*back, *ns);
  }
  // Without this, a parser refusing everything would pass, as the round trip above would never
  // run.
  EXPECT_GT(parsed, 0);
}

TEST(DurationRobust, ExtremesRoundTrip) {
  // The minimum has no positive counterpart in int64, so a formatter that simply negated it would
  // overflow.
  for (int64_t ns : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                     int64_t{-1}, int64_t{999999999}, -kHour}) {
    SCOPED_TRACE(ns);
    auto back = Parse(Format(ns));
    ASSERT_TRUE(back.has_value()) << Format(ns);
    EXPECT_EQ(*back, ns);
  }
}

}  // namespace
}  // namespace korvantile::duration
