/*
 * Checks the off words, written durations and the default. Rows compare the resolved Span, not
 * every itself, so an empty key and a refused value both show 24 hours.
 */
#include "config/renew_span.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "config/decode_testing.h"

namespace korvantile::config {
namespace {

// The int64_t operand comes first so that the product, 3.6e12 nanoseconds, is computed in 64 bits.
constexpr int64_t kHour = int64_t{3600} * 1000 * 1000 * 1000;

TEST(RenewSpanYAMLTest, SwitchesOffOrReadsADuration) {
  struct Case {
    std::string doc;
    bool never;
    int64_t span;
    std::string fault;
  };
  // "Never" and "OFF" miss the exact lower-case match and [off] is no scalar, so all three reach
  // Duration and fail with its messages.
  const Case cases[] = {
      {"renew: off", true, 0, ""},
      {"renew: never", true, 0, ""},
      {"renew: 12h", false, 12 * kHour, ""},
      {"renew: 30d", false, 30 * kDay, ""},
      {"renew:", false, 24 * kHour, ""},
      {"renew: Never", false, 24 * kHour,
       R"(line 1: invalid duration "Never" (write 30s, 10m, 2h, 30d or 4w))"},
      {"renew: OFF", false, 24 * kHour,
       R"(line 1: invalid duration "OFF" (write 30s, 10m, 2h, 30d or 4w))"},
      {"renew: [off]", false, 24 * kHour, R"(line 1: a duration is a string like "10m" or "30d")"},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<RenewSpan>(c.doc, "renew");
    EXPECT_EQ(got.fault, c.fault) << c.doc;
    EXPECT_EQ(got.value.never, c.never) << c.doc;
    EXPECT_EQ(got.value.Span().ns, c.span) << c.doc;
  }
  EXPECT_EQ(RenewSpan{}.Span().ns, 24 * kHour);
}

}  // namespace
}  // namespace korvantile::config
