/*
 * Checks the strict RFC 3339 reader through both of its entry points, with tables of accepted and
 * refused values. Further tests hold the reader against the layout parser at the ends of the
 * nanosecond range, and against the writers by reading back what they print. Messages are compared
 * word for word, so a change of wording in the reader needs a change here.
 */
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "internal/duration/duration.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::timefmt {
namespace {

using duration::kSecond;

TEST(RFC3339, Reads) {
  struct Case {
    std::string_view value;
    int64_t seconds;
    int nanos, offset;
  };
  // The first four rows are one instant written in different ways: 20:00 at +02:00 and 17:30 at
  // -00:30 are both 18:00Z. The row with ten fraction digits shows truncation, as its final 9 does
  // not round 1 ns up to 2. In the 1969 row the fraction counts forward from second -1, giving
  // -750,000,000 ns.
  const Case cases[] = {
      {"2026-08-14T18:00:00Z", 1786730400, 0, 0},
      {"2026-08-14t18:00:00z", 1786730400, 0, 0},
      {"2026-08-14T20:00:00+02:00", 1786730400, 0, 7200},
      {"2026-08-14T17:30:00-00:30", 1786730400, 0, -1800},
      {"2026-08-14T18:00:00.5Z", 1786730400, 500'000'000, 0},
      {"2026-08-14T18:00:00.0000000019Z", 1786730400, 1, 0},
      {"1969-12-31T23:59:59.25Z", -1, 250'000'000, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
  };
  for (const Case& c : cases) {
    const errors::Result<Time> t = ParseRFC3339(c.value);
    ASSERT_TRUE(t.has_value()) << c.value << ": " << t.error().message();
    // Time's equality covers every field, so this also requires an empty zone and null rules.
    EXPECT_EQ(*t, (Time{c.seconds * kSecond + c.nanos, c.offset, ""})) << c.value;
    EXPECT_EQ(ParseRFC3339Seconds(c.value), c.seconds) << c.value;
  }
}

TEST(RFC3339, Refuses) {
  struct Case {
    std::string_view value, message;
  };
  // Shape faults name the layout and the element expected, and quote the text from where that
  // element should start. Range faults and extra text name only the value.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2026-08-14 18:00:00Z",
       R"(parsing time "2026-08-14 18:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 18:00:00Z" as "T")"},
      {"2026-08-14T18:00:00",
       R"(parsing time "2026-08-14T18:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-08-14T18:00:00+0200",
       R"(parsing time "2026-08-14T18:00:00+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"2026-8-14T18:00:00Z",
       R"(parsing time "2026-8-14T18:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "8-14T18:00:00Z" as "01")"},
      {"2026-08-14T8:00:00Z",
       R"(parsing time "2026-08-14T8:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "8:00:00Z" as "15")"},
      {"2026-08-14T18:00:00.Z",
       R"(parsing time "2026-08-14T18:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2026-08-14T18:00:00Zjunk",
       R"(parsing time "2026-08-14T18:00:00Zjunk": extra text: "junk")"},
      {"2026-13-14T18:00:00Z", R"(parsing time "2026-13-14T18:00:00Z": month out of range)"},
      {"2026-02-29T18:00:00Z", R"(parsing time "2026-02-29T18:00:00Z": day out of range)"},
      {"2026-08-14T24:00:00Z", R"(parsing time "2026-08-14T24:00:00Z": hour out of range)"},
      {"2026-08-14T18:60:00Z", R"(parsing time "2026-08-14T18:60:00Z": minute out of range)"},
      {"2026-08-14T18:00:60Z", R"(parsing time "2026-08-14T18:00:60Z": second out of range)"},
      {"2026-08-14T18:00:00+24:00",
       R"(parsing time "2026-08-14T18:00:00+24:00": time zone offset hour out of range)"},
  };
  for (const Case& c : cases) {
    const errors::Result<Time> t = ParseRFC3339(c.value);
    ASSERT_FALSE(t.has_value()) << c.value;
    EXPECT_EQ(t.error().message(), c.message);
    // Both entry points run the same Reader, so a refused value must give the same message from
    // each.
    EXPECT_EQ(ParseRFC3339Seconds(c.value).error().message(), c.message);
  }
}

TEST(RFC3339, SecondsReachPastTheNanosecondRange) {
  EXPECT_EQ(ParseRFC3339Seconds("9999-12-31T23:59:59Z"), 253402300799);
  EXPECT_EQ(ParseRFC3339Seconds("0001-01-01T00:00:00Z"), -62135596800);
  // 253402300799 seconds is about 2.5e20 ns, far above the int64 limit of about 9.2e18.
  const errors::Result<Time> t = ParseRFC3339("9999-12-31T23:59:59Z");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(),
            R"(parsing time "9999-12-31T23:59:59Z": year out of range (1678 to 2262))");
}

// The first and last instants a Time holds read exactly, by the strict
// reader and by the layout alike; one nanosecond beyond is refused.
TEST(RFC3339, ReadsTheWholeNanosecondRange) {
  struct Case {
    std::string_view value;
    std::optional<int64_t> nanos;
  };
  // INT64_MIN is second -9223372037 plus 145,224,192 ns. That second alone, times 10^9, lies below
  // INT64_MIN although the sum fits, so multiplying first and adding afterwards would overflow on
  // a valid value.
  const Case cases[] = {
      {"1677-09-21T00:12:43.145224192Z", INT64_MIN},
      {"1677-09-21T01:12:43.145224192+01:00", INT64_MIN},
      {"1677-09-21T00:12:43.145224193Z", INT64_MIN + 1},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"2262-04-11T23:47:16.854775807Z", INT64_MAX},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"1969-12-31T23:59:59.999999999Z", -1},
  };
  const Layout layout = Layout::Compile(kRFC3339);
  for (const Case& c : cases) {
    const errors::Result<Time> strict = ParseRFC3339(c.value);
    // The layout has no fraction element, so this relies on Parse accepting a fraction after the
    // seconds. Reading succeeds even for the rows beyond the range, because only ToTime works out
    // the instant.
    const errors::Result<Parsed> fields = Parse(layout, c.value);
    ASSERT_TRUE(fields.has_value()) << c.value << ": " << fields.error().message();
    const errors::Result<Time> by_layout = fields->ToTime(0);
    ASSERT_EQ(strict.has_value(), c.nanos.has_value()) << c.value;
    ASSERT_EQ(by_layout.has_value(), c.nanos.has_value()) << c.value;
    // Past this point both results hold a value, which the dereferences below need.
    if (!c.nanos) continue;
    EXPECT_EQ(strict->unix_nanos, *c.nanos) << c.value;
    EXPECT_EQ(by_layout->unix_nanos, *c.nanos) << c.value;
    // The whole Time is compared, so the +01:00 row must also keep its offset through the text.
    EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(*strict)), *strict) << c.value;
  }
}

TEST(RFC3339, WritersReadBack) {
  // Covers the epoch, the second before it, and both ends of years 0001 to 9999. Each element is
  // spelled int64_t because a braced list in a range-for needs a single type.
  for (int64_t s : {int64_t{0}, int64_t{-1}, int64_t{1786730400}, int64_t{253402300799},
                    int64_t{-62135596800}}) {
    EXPECT_EQ(ParseRFC3339Seconds(FormatRFC3339(s)), s);
  }
  // An offset of -9000 is -02:30, so a negative offset with minutes and a fraction with trailing
  // zeros are both written and read back.
  const Time t{1786730400 * kSecond + 120'000'000, -9000, ""};
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t)), t);
}

}  // namespace
}  // namespace korvantile::timefmt
