/*
 * Checks the configuration's value types from both ends: the parse functions called on bare text,
 * and the same types decoded from small YAML documents through testing::DecodeKey. The first part
 * is tables of literal cases that pin exact values, printed forms and fault messages. The second
 * feeds mutated text through the same grammars and checks properties instead: a result stays in
 * range, and its printed form reads back equal. A refused text is an ordinary outcome there, so
 * those loops skip it. No state passes between the tests apart from constants.
 */
#include "config/values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "config/decode_testing.h"
#include "internal/duration/duration.h"
#include "internal/testutil/mutator.h"
#include "internal/yaml/decode.h"
#include "internal/yaml/reader.h"

namespace korvantile::config {

namespace {

using duration::kHour;
using duration::kMinute;
using duration::kSecond;

// The day and week rows sit on the int64 nanosecond limit of about 9223372036.85 seconds. 106751
// days is 9223286400 seconds and fits, while one more day would not. 15250 weeks is 106750 days,
// the last whole week below that limit. Leading zeros and a plus sign are accepted, and both
// spellings of the microsecond unit give the same 2000 ns.
TEST(ParseDurationTest, AcceptsDaysWeeksAndTheStandardText) {
  struct Case {
    std::string text;
    int64_t ns;
  };
  const Case cases[] = {
      {"30d", 30 * kDay},
      {"4w", 4 * kWeek},
      {"1d", kDay},
      {"106751d", 106751 * kDay},
      {"15250w", 15250 * kWeek},
      {"007d", 7 * kDay},
      {"90s", 90 * kSecond},
      {"1h30m", 90 * kMinute},
      {"1.5h", 90 * kMinute},
      {"500ms", 500 * 1000 * 1000},
      {"2µs", 2000},
      {"2us", 2000},
      {"1ns", 1},
      {"168h0m0s", 7 * kDay},
      {"+5m", 5 * kMinute},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    // ASSERT rather than EXPECT, because the next check reads the value, which a refused text does
    // not have. A failure here leaves the test at once, so the later rows are not tried.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->ns, c.ns) << c.text;
  }
}

// Two message shapes are pinned. Digits followed by a single d or w, but with a zero or too large
// count, get the bare message: 106752d is 9223372800 seconds, past the int64 limit. Other refusals
// carry the hint. Days do not combine with other units, so 1d12h is refused, and so is zero in
// every spelling listed.
TEST(ParseDurationTest, RefusesWithTheMessageOfItsForm) {
  const std::string hint = " (write 30s, 10m, 2h, 30d or 4w)";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      // Days and weeks with a bad count.
      {"0d", R"(invalid duration "0d")"},
      {"0w", R"(invalid duration "0w")"},
      {"106752d", R"(invalid duration "106752d")"},
      {"15251w", R"(invalid duration "15251w")"},
      {"99999999999999999999999d", R"(invalid duration "99999999999999999999999d")"},
      // Everything else takes the standard form's message.
      {"30D", R"(invalid duration "30D")" + hint},
      {"1d12h", R"(invalid duration "1d12h")" + hint},
      {"30", R"(invalid duration "30")" + hint},
      {"0", R"(invalid duration "0")" + hint},
      {"0s", R"(invalid duration "0s")" + hint},
      {"-5m", R"(invalid duration "-5m")" + hint},
      {"-1d", R"(invalid duration "-1d")" + hint},
      {"1H", R"(invalid duration "1H")" + hint},
      {"5 m", R"(invalid duration "5 m")" + hint},
      {"d", R"(invalid duration "d")" + hint},
      {"", R"(invalid duration "")" + hint},
      {"9999999999h", R"(invalid duration "9999999999h")" + hint},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << got->ns;
    EXPECT_EQ(got.error().message(), c.message);
    // The error code is checked beside the text, so a caller that branches on kInvalid is covered
    // as well as a reader of the message.
    EXPECT_TRUE(got.error().Is(errors::Code::kInvalid)) << c.text;
  }
}

// A positive span of whole seconds prints as days when it divides evenly into them, otherwise as
// hours, minutes and seconds with the zero parts left out. So 25h1s is not printed as 1d1h1s, a
// mixed form ParseDuration would refuse. Weeks are read but not printed: 7 days gives 7d.
TEST(FormatDurationTest, PrintsDaysThenHoursMinutesSeconds) {
  struct Case {
    int64_t ns;
    std::string text;
  };
  // The int64_t in the 2m3.5s row is needed: 3500 * 1000 * 1000 is 3500000000, more than a 32-bit
  // int holds, while 1500 * 1000 * 1000 still fits. The last row is the one value whose negation
  // overflows int64, so its digits end in 808 where the maximum ends in 807.
  const Case cases[] = {
      {90 * kMinute, "1h30m"},
      {36 * kHour, "36h"},
      {7 * kDay, "7d"},
      {24 * kHour, "1d"},
      {3601 * kSecond, "1h1s"},
      {45 * kSecond, "45s"},
      {10 * kMinute, "10m"},
      {25 * kHour + kSecond, "25h1s"},
      {106751 * kDay, "106751d"},
      // Not whole seconds, zero or negative: the standard text.
      {1500 * 1000 * 1000, "1.5s"},
      {0, "0s"},
      {500 * 1000 * 1000, "500ms"},
      {2 * kMinute + 3500 * int64_t{1000 * 1000}, "2m3.5s"},
      {-5 * kMinute, "-5m0s"},
      {-kDay, "-24h0m0s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(Duration{c.ns}), c.text) << c.ns;
}

// The spans are all positive, because zero and negative ones print a text that ParseDuration
// refuses. The largest one, 2562047h47m16.854775807s, has 19 significant digits, so it reads back
// equal only if the parsing stays exact; a pass through double would lose the last digits.
TEST(FormatDurationTest, ReadsBackAsTheSameSpan) {
  const int64_t spans[] = {1,
                           999,
                           kSecond,
                           59 * kSecond,
                           3601 * kSecond,
                           36 * kHour,
                           kDay,
                           kDay + kSecond,
                           kWeek,
                           106751 * kDay,
                           1500 * 1000 * 1000,
                           std::numeric_limits<int64_t>::max()};
  for (int64_t ns : spans) {
    auto back = ParseDuration(FormatDuration(Duration{ns}));
    ASSERT_TRUE(back.has_value()) << FormatDuration(Duration{ns});
    EXPECT_EQ(back->ns, ns);
  }
}

// A plain YAML number is taken as its text, so 30 is refused for having no unit instead of being
// read as a count. A blank value or ~ is no fault and leaves the span at 0. After a fault the span
// is 0 too, so the fault text is what tells the two apart.
TEST(DurationYAMLTest, DecodesScalarsAsTextAndRefusesCollections) {
  struct Case {
    std::string doc;
    int64_t ns;
    std::string fault;
  };
  const Case cases[] = {
      {"v: 30d", 30 * kDay, ""},
      {"v: \"10m\"", 10 * kMinute, ""},
      {"v:", 0, ""},
      {"v: ~", 0, ""},
      {"v: 30", 0, R"(line 1: invalid duration "30" (write 30s, 10m, 2h, 30d or 4w))"},
      {"a: 1\nv: 0d", 0, R"(line 2: invalid duration "0d")"},
      {"v: [10m]", 0, R"(line 1: a duration is a string like "10m" or "30d")"},
      {"v:\n  a: 1", 0, R"(line 2: a duration is a string like "10m" or "30d")"},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<Duration>(c.doc);
    EXPECT_EQ(got.fault, c.fault) << c.doc;
    EXPECT_EQ(got.value.ns, c.ns) << c.doc;
  }
}

// One scalar becomes a list of one, and an empty list is accepted. One bad item empties the whole
// result: 10m followed by 10 gives no spans, not just the first. A blank item is read as the empty
// text and refused, although a blank value for a single Duration is accepted.
TEST(DurationsYAMLTest, DecodesOneOrAListInOrder) {
  struct Case {
    std::string doc;
    std::vector<int64_t> spans;
    std::string fault;
  };
  const Case cases[] = {
      {"v: 24h", {24 * kHour}, ""},
      {"v: [10m, 1h, 24h]", {10 * kMinute, kHour, 24 * kHour}, ""},
      {"v:\n  - 30d\n  - 4w", {30 * kDay, 4 * kWeek}, ""},
      {"v: []", {}, ""},
      {"v:\n  - 10m\n  - 10\n",
       {},
       R"(line 3: invalid duration "10" (write 30s, 10m, 2h, 30d or 4w))"},
      {"v: {a: 1}",
       {},
       "line 1: durations is one duration (24h) or a list (the ladder: [10m, 1h, 24h])"},
      {"v: [[1h]]", {}, R"(line 1: a duration is a string like "10m" or "30d")"},
      // A blank rung is no zero-length ban.
      {"v:\n  - 10m\n  -\n  - 1h",
       {},
       R"(line 3: invalid duration "" (write 30s, 10m, 2h, 30d or 4w))"},
      {"v: [10m, ~]", {}, R"(line 1: invalid duration "" (write 30s, 10m, 2h, 30d or 4w))"},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<Durations>(c.doc);
    EXPECT_EQ(got.fault, c.fault) << c.doc;
    // The spans are copied out as plain integers so that one comparison covers their number, their
    // values and their order.
    std::vector<int64_t> spans;
    for (Duration d : got.value) spans.push_back(d.ns);
    EXPECT_EQ(spans, c.spans) << c.doc;
  }
}

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// Units are powers of 1024, so 512KB is 512 * 1024 = 524288. A result fills either bytes or
// percent and leaves the other at 0. The ceiling rows reach one value from each unit: 4194304 is
// 2^22 and TB is 2^40, which together make 2^62.
TEST(ParseSizeTest, AcceptsSharesAndByteCounts) {
  struct Case {
    std::string text;
    int64_t bytes;
    double percent;
  };
  const Case cases[] = {
      {"50%", 0, 50},
      {"12.5%", 0, 12.5},
      {"100%", 0, 100},
      {"0.5%", 0, 0.5},
      {"512KB", 524288, 0},
      {"1B", 1, 0},
      {"64MB", 67108864, 0},
      {"2GB", 2147483648, 0},
      // The largest count of every unit is exactly 2^62 bytes.
      {"4194304TB", kMaxSizeBytes, 0},
      {"4294967296GB", kMaxSizeBytes, 0},
      {"4398046511104MB", kMaxSizeBytes, 0},
      {"4503599627370496KB", kMaxSizeBytes, 0},
      {"4611686018427387904B", kMaxSizeBytes, 0},
  };
  for (const Case& c : cases) {
    auto got = ParseSize(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->bytes, c.bytes) << c.text;
    // Comparing doubles exactly is sound here, since 50, 12.5, 100 and 0.5 all have an exact
    // binary form.
    EXPECT_EQ(got->percent, c.percent) << c.text;
  }
}

// The message depends on how far the text gets. A count of 0, or one beyond int64 such as
// 9223372036854775808B, is an invalid size; a count that fits but whose bytes pass 2^62 is out of
// range. The TB row with the largest int64 count has a product far beyond 64 bits, so the limit
// cannot be judged from a wrapped product. The 400 nines overflow a double and must still be
// refused as a share.
TEST(ParseSizeTest, RefusesWithTheMessageOfItsForm) {
  const std::string share = R"( (write a percentage between 0 and 100, e.g. "50%"))";
  const std::string any = R"( (write 512KB, 64MB, 2GB, or a share like "50%"))";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"0%", R"(invalid share "0%")" + share},
      {"0.0%", R"(invalid share "0.0%")" + share},
      {"100.5%", R"(invalid share "100.5%")" + share},
      {std::string(400, '9') + "%", "invalid share \"" + std::string(400, '9') + "%\"" + share},
      {"0B", R"(invalid size "0B")"},
      {"0KB", R"(invalid size "0KB")"},
      {"99999999999999999999B", R"(invalid size "99999999999999999999B")"},
      {"9223372036854775808B", R"(invalid size "9223372036854775808B")"},
      {"4194305TB", R"(size "4194305TB" is out of range)"},
      {"4611686018427387905B", R"(size "4611686018427387905B" is out of range)"},
      {"9223372036854775807TB", R"(size "9223372036854775807TB" is out of range)"},
      {"50 %", R"(invalid size "50 %")" + any},
      {"64mb", R"(invalid size "64mb")" + any},
      {"1.5GB", R"(invalid size "1.5GB")" + any},
      {"1 KB", R"(invalid size "1 KB")" + any},
      {"-1B", R"(invalid size "-1B")" + any},
      {"1.%", R"(invalid size "1.%")" + any},
      {"%", R"(invalid size "%")" + any},
      {"B", R"(invalid size "B")" + any},
      {"1PB", R"(invalid size "1PB")" + any},
      {"", R"(invalid size "")" + any},
  };
  for (const Case& c : cases) {
    auto got = ParseSize(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Byte sizes print in bytes whatever unit was written, so 64MB becomes 67108864B: the value
// survives, the unit does not. The 0.1% row has no exact binary form and still has to print as
// 0.1, without stray digits.
TEST(SizeTest, PrintsTheShareOrTheByteCount) {
  struct Case {
    std::string text;
    std::string printed;
  };
  const Case cases[] = {
      {"50%", "50%"}, {"12.5%", "12.5%"}, {"0.1%", "0.1%"}, {"64MB", "67108864B"}, {"1B", "1B"},
  };
  for (const Case& c : cases) {
    auto got = ParseSize(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->String(), c.printed);
  }
  // An empty Size prints 0B, which ParseSize refuses. Reading back therefore holds for sizes that
  // were parsed, not for a default one.
  EXPECT_EQ(Size{}.String(), "0B");
  EXPECT_TRUE(Size{}.IsZero());
  // Zero means that both fields are zero, so a share alone, even one below 1, counts as set.
  EXPECT_FALSE((Size{.bytes = 0, .percent = 0.5}).IsZero());
}

// A byte size ignores the total, even a total of 0. A share is cut down to a whole byte: 12.5% of
// 1001 is 125.125 and gives 125. A negative total gives 0. For 100% of the int64 maximum,
// converting the total to double rounds it up to 2^63, which no longer fits in int64, so the
// result has to be held at the maximum.
TEST(SizeTest, ResolvesAgainstATotalWithoutOverflow) {
  struct Case {
    Size size;
    int64_t total;
    int64_t want;
  };
  const Case cases[] = {
      {{.bytes = 100, .percent = 0}, 1000, 100},
      {{.bytes = 100, .percent = 0}, 0, 100},
      {{.bytes = 0, .percent = 50}, 1000, 500},
      {{.bytes = 0, .percent = 12.5}, 1001, 125},
      {{.bytes = 0, .percent = 50}, 0, 0},
      {{.bytes = 0, .percent = 50}, -1000, 0},
      {{.bytes = 0, .percent = 0}, 1000, 0},
      {{.bytes = 0, .percent = 100}, kInt64Max, kInt64Max},
      // A share no text can give, built in code: saturates, never wraps.
      {{.bytes = 0, .percent = 1e300}, kInt64Max, kInt64Max},
      {{.bytes = 0, .percent = std::numeric_limits<double>::infinity()}, 10, kInt64Max},
      {{.bytes = 0, .percent = std::numeric_limits<double>::quiet_NaN()}, 10, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.size.Resolve(c.total), c.want) << c.size.String() << " of " << c.total;
  }
}

// A bare 64 is refused because a size needs its unit, even though YAML could take it for a number.
// A blank value leaves the zero Size without a fault, while a written 0B is a fault.
TEST(SizeYAMLTest, DecodesScalarsAsTextAndRefusesCollections) {
  struct Case {
    std::string doc;
    Size want;
    std::string fault;
  };
  const Case cases[] = {
      {"v: 64MB", {.bytes = 67108864, .percent = 0}, ""},
      {"v: '50%'", {.bytes = 0, .percent = 50}, ""},
      {"v:", {}, ""},
      {"a: 1\nv: 0B", {}, R"(line 2: invalid size "0B")"},
      {"v: 64", {}, R"(line 1: invalid size "64" (write 512KB, 64MB, 2GB, or a share like "50%"))"},
      {"v: [1MB]", {}, R"(line 1: a size is a string like "64MB" or "50%")"},
      {"v: {a: 1}", {}, R"(line 1: a size is a string like "64MB" or "50%")"},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<Size>(c.doc);
    EXPECT_EQ(got.fault, c.fault) << c.doc;
    // The whole struct is compared, so a refused value must leave both bytes and percent
    // untouched.
    EXPECT_EQ(got.value, c.want) << c.doc;
  }
}

// Blanks and tabs around either part and a plus sign before the count are dropped, and String
// gives one compact form. The window prints through the duration rules, so 24h comes back as 1d
// and 90m as 1h30m. The last row shows that the count may use the full int64 range.
TEST(ParseThresholdTest, ReadsPointsAndWindow) {
  struct Case {
    std::string text;
    int64_t points;
    int64_t window;
    std::string printed;
  };
  const Case cases[] = {
      {"5/10m", 5, 10 * kMinute, "5/10m"},
      {"5 / 10m", 5, 10 * kMinute, "5/10m"},
      {"5 /10m", 5, 10 * kMinute, "5/10m"},
      {" 5/10m\t", 5, 10 * kMinute, "5/10m"},
      {"+5/1m", 5, kMinute, "5/1m"},
      {"10/30d", 10, 30 * kDay, "10/30d"},
      {"5/24h", 5, 24 * kHour, "5/1d"},
      {"3/90m", 3, 90 * kMinute, "3/1h30m"},
      {"3/1.5s", 3, 1500 * 1000 * 1000, "3/1.5s"},
      {"9223372036854775807/1s", INT64_MAX, kSecond, "9223372036854775807/1s"},
  };
  for (const Case& c : cases) {
    auto got = ParseThreshold(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->points, c.points) << c.text;
    EXPECT_EQ(got->window.ns, c.window) << c.text;
    EXPECT_EQ(got->String(), c.printed) << c.text;
  }
}

// The message names the part that failed: no slash at all, the count, or the window. The text is
// split at the first slash, so 5/10m/x has the window 10m/x. A window fault repeats
// ParseDuration's own message, which is why 5/0d ends without the hint that 5/0s carries.
TEST(ParseThresholdTest, RefusesWithTheMessageOfThePartAtFault) {
  const std::string count = ": the count before the slash is a whole number of at least 1";
  const std::string hint = " (write 30s, 10m, 2h, 30d or 4w)";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"5", R"(invalid threshold "5" (write e.g. 5/10m: five points within ten minutes))"},
      {"10m", R"(invalid threshold "10m" (write e.g. 5/10m: five points within ten minutes))"},
      {"0/10m", R"(invalid threshold "0/10m")" + count},
      {"-1/10m", R"(invalid threshold "-1/10m")" + count},
      {"x/10m", R"(invalid threshold "x/10m")" + count},
      {"/10m", R"(invalid threshold "/10m")" + count},
      {"1.5/10m", R"(invalid threshold "1.5/10m")" + count},
      {"99999999999999999999/10m", R"(invalid threshold "99999999999999999999/10m")" + count},
      {"5/0s", R"(invalid threshold "5/0s": invalid duration "0s")" + hint},
      {"5/", R"(invalid threshold "5/": invalid duration "")" + hint},
      {"5/10m/x", R"(invalid threshold "5/10m/x": invalid duration "10m/x")" + hint},
      {"5/0d", R"(invalid threshold "5/0d": invalid duration "0d")"},
  };
  for (const Case& c : cases) {
    auto got = ParseThreshold(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// The value is checked through its printed text. A Threshold left at its default prints 0/0s, so
// that text in a row with a fault means that nothing was stored.
TEST(ThresholdYAMLTest, DecodesScalarsAsTextAndRefusesCollections) {
  struct Case {
    std::string doc;
    std::string printed;
    std::string fault;
  };
  const Case cases[] = {
      {"v: 5/10m", "5/10m", ""},
      {"v: '5 / 24h'", "5/1d", ""},
      {"a: 1\nv: 0/10m", "0/0s",
       R"(line 2: invalid threshold "0/10m": the count before the slash is a whole number of at least 1)"},
      {"v: [5/10m]", "0/0s", R"(line 1: a threshold is written "5/10m")"},
      {"v:\n  standard: 5/10m", "0/0s", R"(line 2: a threshold is written "5/10m")"},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<Threshold>(c.doc);
    EXPECT_EQ(got.fault, c.fault) << c.doc;
    EXPECT_EQ(got.value.String(), c.printed) << c.doc;
  }
}

TEST(ThresholdsYAMLTest, DecodesOneOrAListAndRefusesTheOldSetPerLevel) {
  const std::string per_level =
      "threshold is written \"5/10m\", or a list — a set per level is no more: the machine's level "
      "scales the numbers (instant, strict, standard, lenient)";
  struct Case {
    std::string doc;
    std::vector<std::string> printed;
    std::string fault;
  };
  const Case cases[] = {
      {"v: 5/10m", {"5/10m"}, ""},
      {"v: [3/1m, 5/24h, 10/30d]", {"3/1m", "5/1d", "10/30d"}, ""},
      {"v:\n  - 3/1m\n  - 10/1h", {"3/1m", "10/1h"}, ""},
      {"v: []", {}, "line 1: an empty list of thresholds"},
      {"rule: x\nv:\n  strict: 3/10m\n  standard: 5/10m", {}, "line 3: " + per_level},
      {"v:\n  - 3/1m\n  - 3",
       {},
       R"(line 3: invalid threshold "3" (write e.g. 5/10m: five points within ten minutes))"},
      {"v: [[3/1m]]", {}, R"(line 1: a threshold is written "5/10m")"},
      // A blank item is no threshold of 0 points within 0s.
      {"v:\n  - 3/1m\n  - null",
       {},
       R"(line 3: invalid threshold "" (write e.g. 5/10m: five points within ten minutes))"},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<Thresholds>(c.doc);
    EXPECT_EQ(got.fault, c.fault) << c.doc;
    std::vector<std::string> printed;
    for (const Threshold& t : got.value.any) printed.push_back(t.String());
    EXPECT_EQ(printed, c.printed) << c.doc;
  }
}

// A blank key decodes without a fault and holds no thresholds. An empty list cannot pass for the
// same state, since decoding refuses it.
TEST(ThresholdsTest, IsZeroOnlyWhenNothingWasWritten) {
  EXPECT_TRUE(testing::DecodeKey<Thresholds>("v:").value.IsZero());
  EXPECT_FALSE(testing::DecodeKey<Thresholds>("v: 1/1m").value.IsZero());
}

// The start of the message for a single value that is neither a word nor a port; each row that
// uses it adds the refused text in quotes. A mapping gets the same words without the part after
// the dash.
const std::string kScalarHint = "ports is all, service, or a list of ports ([80, 443]) — not ";

// A blank value leaves mode empty while a quoted empty text sets it to all, yet both print all and
// count as all, so code should ask IsAll rather than compare mode. A single port becomes a list of
// one, and repeated ports are kept as written.
TEST(PortScopeYAMLTest, DecodesWordsPortsAndLists) {
  struct Case {
    std::string doc;
    std::string mode;
    std::vector<uint16_t> list;
    std::string printed;
  };
  const Case cases[] = {
      {"ports: all", "all", {}, "all"},
      {"ports: ''", "all", {}, "all"},
      {"ports: service", "service", {}, "service"},
      {"ports: 443", "list", {443}, "[443]"},
      {"ports: '65535'", "list", {65535}, "[65535]"},
      {"ports: [80, 443]", "list", {80, 443}, "[80, 443]"},
      {"ports:\n  - 22\n  - 22", "list", {22, 22}, "[22, 22]"},
      {"ports:", "", {}, "all"},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<PortScope>(c.doc, "ports");
    EXPECT_EQ(got.fault, "") << c.doc;
    EXPECT_EQ(got.value.mode, c.mode) << c.doc;
    EXPECT_EQ(got.value.list, c.list) << c.doc;
    EXPECT_EQ(got.value.String(), c.printed) << c.doc;
    // The printed text can stand in for a column of its own, because both an empty mode and all
    // print as all, and no other row does.
    EXPECT_EQ(got.value.IsAll(), c.printed == "all") << c.doc;
  }
}

// Zero gets a different message by place: inside a list it is named as not a port, while alone it
// falls under the general message. Words are matched by exact case, so ALL is refused. After a
// fault the scope equals a default one, even when port 80 was read before the bad item.
TEST(PortScopeYAMLTest, RefusesWithTheLineOfTheValue) {
  struct Case {
    std::string doc;
    std::string fault;
  };
  const Case cases[] = {
      {"policy: p\nports: [80, 0]", "line 2: port 0 is not a port"},
      {"ports: []", "line 1: an empty list of ports — write all"},
      {"ports: 70000", "line 1: " + kScalarHint + R"("70000")"},
      {"ports: 0", "line 1: " + kScalarHint + R"("0")"},
      {"ports: -80", "line 1: " + kScalarHint + R"("-80")"},
      {"ports: http", "line 1: " + kScalarHint + R"("http")"},
      {"ports: ALL", "line 1: " + kScalarHint + R"("ALL")"},
      {"ports:\n  tcp: 80", "line 2: ports is all, service, or a list of ports ([80, 443])"},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<PortScope>(c.doc, "ports");
    EXPECT_EQ(got.fault, c.fault) << c.doc;
    EXPECT_EQ(got.value, PortScope{}) << c.doc;
  }
}

TEST(PortScopeYAMLTest, WrapsTheReadersFaultForAPortOutOfRange) {
  auto got = testing::DecodeKey<PortScope>("policy: p\nports: [80, 70000]", "ports");
  const std::string prefix =
      "line 2: ports is all, service, or a list of ports ([80, 443]): line 2: ";
  EXPECT_EQ(got.fault.substr(0, prefix.size()), prefix) << got.fault;
  EXPECT_NE(got.fault.find("70000"), std::string::npos) << got.fault;
  EXPECT_EQ(got.value, PortScope{});
}

TEST(ParseOriginTest, TellsCountriesAsnsAndRanges) {
  struct Case {
    std::string text;
    OriginKind kind;
    std::string value;
  };
  const Case cases[] = {
      {"FR", OriginKind::kCountry, "FR"},
      // Two capitals are a country before anything else.
      {"AS", OriginKind::kCountry, "AS"},
      {"as13335", OriginKind::kAsn, "AS13335"},
      {"As3215", OriginKind::kAsn, "AS3215"},
      {"AS0042", OriginKind::kAsn, "AS42"},  // one system, however many zeros lead
      {"203.0.113.9", OriginKind::kRange, "203.0.113.9/32"},
      {"198.51.100.7/24", OriginKind::kRange, "198.51.100.0/24"},
      {"0.0.0.0/0", OriginKind::kRange, "0.0.0.0/0"},
      {"2001:db8::1/48", OriginKind::kRange, "2001:db8::/48"},
      {"2001:DB8:0:0:0:0:0:1", OriginKind::kRange, "2001:db8::1/128"},
      {"fe80::1%eth0", OriginKind::kRange, "fe80::1/128"},
  };
  for (const Case& c : cases) {
    auto got = ParseOrigin(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->kind, c.kind) << c.text;
    EXPECT_EQ(got->value, c.value) << c.text;
  }
  EXPECT_EQ(OriginKindName(OriginKind::kCountry), "country");
  EXPECT_EQ(OriginKindName(OriginKind::kAsn), "asn");
  EXPECT_EQ(OriginKindName(OriginKind::kRange), "range");
}

// Every refusal has the same wording whatever went wrong, so the rows list just the texts. The
// prefix limits are tried one past their end, 33 for IPv4 and 129 for IPv6. A leading zero is
// refused in an address part though it is accepted in an AS number, and a leading space is not
// trimmed as it is for thresholds.
TEST(ParseOriginTest, RefusesEverythingElse) {
  const std::string hint =
      R"( (write a country code "FR", an ASN "AS3215", or a range "198.51.100.0/24"))";
  const std::string texts[] = {"fr",          "Fr",       "FRA",   "F",
                               "as",          "ASN1",     "AS-1",  "AS 1",
                               "1.2.3.4/33",  "01.2.3.4", "1.2.3", "2001:db8::1/129",
                               "example.com", " FR",      ""};
  for (const std::string& t : texts) {
    auto got = ParseOrigin(t);
    ASSERT_FALSE(got.has_value()) << t << " gave " << got->value;
    EXPECT_EQ(got.error().message(), "invalid origin \"" + t + "\"" + hint);
  }
}

TEST(OriginYAMLTest, DecodesScalarsAsTextAndRefusesCollections) {
  struct Case {
    std::string doc;
    Origin want;
    std::string fault;
  };
  const Case cases[] = {
      {"origin: 198.51.100.7/24", {OriginKind::kRange, "198.51.100.0/24"}, ""},
      {"origin: AS3215", {OriginKind::kAsn, "AS3215"}, ""},
      {"origin:", {}, ""},
      {"a: 1\norigin: fr",
       {},
       R"(line 2: invalid origin "fr" (write a country code "FR", an ASN "AS3215", )"
       R"(or a range "198.51.100.0/24"))"},
      {"origin: [FR]", {}, "line 1: an origin is a string: a country code, an ASN or a range"},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<Origin>(c.doc, "origin");
    EXPECT_EQ(got.fault, c.fault) << c.doc;
    EXPECT_EQ(got.value, c.want) << c.doc;
  }
}

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// The hint appears when the shape is wrong: a capital X, a space, a sign, an exponent, no digit
// before the point or no x at all. A text of the right shape whose number is zero, or too large
// for a double like the 400 nines, gets the message without it.
TEST(MultiplierYAMLTest, AcceptsALowerCaseXAfterAPositiveNumber) {
  struct Case {
    std::string doc;
    double value;
    std::string fault;
  };
  const std::string hint = R"( (write "3x" or "0.5x"))";
  const Case cases[] = {
      {"v: 3x", 3, ""},
      {"v: 1.5x", 1.5, ""},
      {"v: 0.5x", 0.5, ""},
      {"v: '10x'", 10, ""},
      {"v:", 0, ""},
      {"v: 0x", 0, R"(line 1: invalid multiplier "0x")"},
      {"v: 0.0x", 0, R"(line 1: invalid multiplier "0.0x")"},
      {"v: " + std::string(400, '9') + "x", 0,
       "line 1: invalid multiplier \"" + std::string(400, '9') + "x\""},
      {"a: 1\nv: 3X", 0, R"(line 2: invalid multiplier "3X")" + hint},
      {"v: 3 x", 0, R"(line 1: invalid multiplier "3 x")" + hint},
      {"v: x", 0, R"(line 1: invalid multiplier "x")" + hint},
      {"v: -1x", 0, R"(line 1: invalid multiplier "-1x")" + hint},
      {"v: .5x", 0, R"(line 1: invalid multiplier ".5x")" + hint},
      {"v: 1e3x", 0, R"(line 1: invalid multiplier "1e3x")" + hint},
      {"v: 3", 0, R"(line 1: invalid multiplier "3")" + hint},
      {"v: [3x]", 0, R"(line 1: a multiplier is a string like "3x")"},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<Multiplier>(c.doc);
    EXPECT_EQ(got.fault, c.fault) << c.doc;
    EXPECT_EQ(got.value.value, c.value) << c.doc;
  }
}

// A half goes up to the next whole point: 5 x 1.5 is 7.5 and gives 8, and 5 x 0.1 is 0.5 and gives
// 1, so a small factor does not wipe out the points. Products beyond int64 stop at the nearer end.
// In floating point, infinity times 0 is not a number, and that row requires 0.
TEST(MultiplierTest, ScalesPointsUpwardAndSaturates) {
  struct Case {
    double factor;
    int64_t points;
    int64_t want;
  };
  const Case cases[] = {
      {1.5, 5, 8},
      {0.1, 5, 1},
      {1, 10, 10},
      {0.5, 3, 2},
      {2, kInt64Max, kInt64Max},
      {1e308, 5, kInt64Max},
      {2, kInt64Min, kInt64Min},
      {2, -5, -10},
      {std::numeric_limits<double>::infinity(), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Multiplier{c.factor}.Scale(c.points), c.want) << c.points << " x " << c.factor;
  }
}

// Just the lower-case words off and never switch renewal off, and then the span is 0. Other
// capitals fall through to the duration grammar and get its message. A blank or refused value
// keeps the 24-hour default, so code that must tell off from a span should test never.
TEST(RenewSpanYAMLTest, SwitchesOffOrReadsADuration) {
  struct Case {
    std::string doc;
    bool never;
    int64_t span;
    std::string fault;
  };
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

// The words auto and max are read in any case and both print as auto. A written 0 is accepted but
// counts as not set, just like a blank value, so Set cannot tell those two apart. Negative,
// fractional and overflowing numbers, other words, lists and mappings share one message.
TEST(ReportLimitYAMLTest, ReadsAutoOrAWholeNumber) {
  const std::string refusal = R"(daily_limit must be a whole number of reports a day, or "auto")";
  struct Case {
    std::string doc;
    ReportLimit want;
    bool set;
    std::string printed;
    std::string fault;
  };
  const Case cases[] = {
      {"v: AUTO", {.n = 0, .is_auto = true}, true, "auto", ""},
      {"v: max", {.n = 0, .is_auto = true}, true, "auto", ""},
      {"v: Max", {.n = 0, .is_auto = true}, true, "auto", ""},
      {"v: 1000", {.n = 1000, .is_auto = false}, true, "1000", ""},
      {"v: '+5'", {.n = 5, .is_auto = false}, true, "5", ""},
      {"v: 0", {}, false, "0", ""},
      {"v:", {}, false, "0", ""},
      {"v: -1", {}, false, "0", "line 1: " + refusal},
      {"a: 1\nv: 1.5", {}, false, "0", "line 2: " + refusal},
      {"v: lots", {}, false, "0", "line 1: " + refusal},
      {"v: 99999999999999999999", {}, false, "0", "line 1: " + refusal},
      {"v: [5]", {}, false, "0", "line 1: " + refusal},
      {"v: {n: 5}", {}, false, "0", "line 1: " + refusal},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<ReportLimit>(c.doc);
    EXPECT_EQ(got.fault, c.fault) << c.doc;
    EXPECT_EQ(got.value, c.want) << c.doc;
    EXPECT_EQ(got.value.Set(), c.set) << c.doc;
    EXPECT_EQ(got.value.String(), c.printed) << c.doc;
  }
}

// A single text is cut at commas, spaces and tabs, and empty pieces are dropped. List items are
// kept exactly, so an empty item, outer spaces or a comma inside an item survive. In the tab row
// the doubled backslash leaves \t for YAML to turn into a real tab.
TEST(WordsYAMLTest, SplitsATextButTakesListItemsAsWritten) {
  const std::string hint = R"(a list of words — [FR, MA] or "FR, MA")";
  struct Case {
    std::string doc;
    std::vector<std::string> items;
    std::string fault;
  };
  const Case cases[] = {
      {"v: \"FR, MA\"", {"FR", "MA"}, ""},
      {"v: [FR, MA]", {"FR", "MA"}, ""},
      {"v: FR,,MA", {"FR", "MA"}, ""},
      {"v: \"FR\\tMA  DE,\"", {"FR", "MA", "DE"}, ""},
      {"v: ' , '", {}, ""},
      {"v: 3215", {"3215"}, ""},
      {"v: [\"FR, MA\"]", {"FR, MA"}, ""},
      {"v: ['', ' FR ']", {"", " FR "}, ""},
      {"v:\n  - FR\n  -\n", {"FR", ""}, ""},
      {"v:", {}, ""},
      {"v: {FR: 1}", {}, "line 1: " + hint},
      {"v:\n  - FR\n  - [MA]", {}, "line 3: " + hint},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<Words>(c.doc);
    EXPECT_EQ(got.fault, c.fault) << c.doc;
    EXPECT_EQ(got.value.items, c.items) << c.doc;
  }
}

// Items that are empty or only white space are dropped, where Words keeps them in a list. The
// items that stay are not trimmed: ' first ' keeps both of its spaces. A nested list is a fault
// and discards the sentences read before it.
TEST(NotesYAMLTest, KeepsSentencesThatHoldMoreThanWhiteSpace) {
  struct Case {
    std::string doc;
    std::vector<std::string> items;
    std::string fault;
  };
  const Case cases[] = {
      {"v: Needs the sshd log.", {"Needs the sshd log."}, ""},
      {"v: '   '", {}, ""},
      {"v:", {}, ""},
      {"v: [' first ', '', '  ', second]", {" first ", "second"}, ""},
      {"v:\n  - one\n  -\n  - two", {"one", "two"}, ""},
      {"v: 30", {"30"}, ""},
      {"v:\n  a: b", {}, "line 2: expected a sentence, or a list of sentences"},
      {"v:\n  - ok\n  - [nested]", {}, "line 3: expected a sentence, or a list of sentences"},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<Notes>(c.doc);
    EXPECT_EQ(got.fault, c.fault) << c.doc;
    EXPECT_EQ(got.value.items, c.items) << c.doc;
  }
}

// Names match in any case, and nginx and apache share one layout. An empty format is accepted and
// gives an empty layout. The name unix gives itself back and not a pattern of elements, so a
// caller has to handle that result apart from the others.
TEST(TimeLayoutTest, GivesTheLayoutOfKnownNamesInAnyCase) {
  struct Case {
    std::string format;
    std::string layout;
  };
  const Case cases[] = {
      {"", ""},
      {"nginx", "02/Jan/2006:15:04:05 -0700"},
      {"NGINX", "02/Jan/2006:15:04:05 -0700"},
      {"apache", "02/Jan/2006:15:04:05 -0700"},
      {"Syslog", "Jan _2 15:04:05"},
      {"rfc3339", "2006-01-02T15:04:05Z07:00"},
      {"RFC3339", "2006-01-02T15:04:05Z07:00"},
      {"unix", "unix"},
      {"UNIX", "unix"},
  };
  for (const Case& c : cases) {
    auto got = TimeLayout(c.format);
    ASSERT_TRUE(got.has_value()) << c.format << ": " << got.error().message();
    EXPECT_EQ(*got, c.layout) << c.format;
  }
}

// Layouts are judged by their own elements, never by the day they are
// checked on: "Jan 2" holds elements whatever the date.
TEST(TimeLayoutTest, KeepsOtherLayoutsAsWritten) {
  // One recognised element is enough, even a lone 2 or Mon, and punctuation around elements is
  // left alone. The layout comes back character for character. 2006-002 pairs the day of the year
  // with a year, which lets it be read back.
  const std::string layouts[] = {
      "Jan 2",
      "2",
      "Mon",
      "PM 3",
      "02/01/2006",
      "2006-01-02 15:04:05.000",
      "2006-01-02 15:04:05,999 MST",
      "Mon Jan _2 15:04:05 2006",
      "2006-002",
      "[02/Jan/2006:15:04:05 -07:00]",
      "06.01.02 3:04:05 PM Z0700",
  };
  for (const std::string& l : layouts) {
    auto got = TimeLayout(l);
    ASSERT_TRUE(got.has_value()) << l << ": " << got.error().message();
    EXPECT_EQ(*got, l);
  }
}

// Letters and marks alone are not elements. Janx shows that a month name running on into another
// small letter does not count, and nginx! shows that a known name must be the whole text.
TEST(TimeLayoutTest, RefusesALayoutWithoutElements) {
  const std::string formats[] = {"hello", "T", "--", "Janx", "nginx!"};
  for (const std::string& f : formats) {
    auto got = TimeLayout(f);
    ASSERT_FALSE(got.has_value()) << f << " gave " << *got;
    EXPECT_EQ(got.error().message(), "time_format \"" + f +
                                         "\" contains no date or time element "
                                         "(known formats: nginx, apache, syslog, rfc3339, unix)");
  }
}

// Day of the year beside month and day, with no year: what is written for a
// late-year moment does not read back, whatever day the check runs on.
TEST(TimeLayoutTest, RefusesALayoutThatDoesNotReadBack) {
  // Both formats combine a day of the year with a month or a day of the month. 31 December is day
  // 365 in a common year and 366 in a leap year, so with no year in the text the two can disagree.
  const std::string formats[] = {"__2 _2", "Jan 2 002"};
  for (const std::string& f : formats) {
    auto got = TimeLayout(f);
    ASSERT_FALSE(got.has_value()) << f << " gave " << *got;
    // Just the part up to "parsing time " is pinned; what follows is the parser's own account of
    // what failed.
    const std::string want = "time_format \"" + f +
                             "\" is neither a known format (nginx, apache, syslog, rfc3339, unix) "
                             "nor a valid layout: parsing time ";
    EXPECT_EQ(got.error().message().substr(0, want.size()), want) << got.error().message();
  }
}

}  // namespace

// Mutated texts through the configuration's value grammars, both directly and
// as YAML nodes: each gives a value or a fault, and a value printed reads
// back to the same value where the grammar prints its own form.

namespace {

// Fragments for the mutators of the text grammars. Some sit on limits the tables above pin: 106751
// for days, 15250 for weeks and 4611686018427387904 for bytes are the largest counts accepted, and
// /33 and /129 are one past the longest prefixes.
const std::vector<std::string> kTokens = {
    "d",        "w",      "h",  "m",  "s",   "ms",   "B",      "KB",    "MB",
    "GB",       "TB",     "%",  "/",  ".",   "0",    "106751", "15250", "4611686018427387904",
    "AS",       "as",     "FR", "::", "/33", "/129", "%eth0",  "2006",  "Jan",
    "15:04:05", "Z07:00", "MST"};

TEST(ValueGrammarRobust, DurationsRoundTrip) {
  testutil::Mutator mut(101, kTokens);
  const std::vector<std::string> seeds = {"90s", "1h30m",   "1.5h",   "30d",
                                          "4w",  "106751d", "15250w", "1ns"};
  for (int i = 0; i < 4000; ++i) {
    const std::string text = mut.Mutate(mut.Pick(seeds));
    // Attaches the mutated text to any failure in this round. Without it a failed check would show
    // the two values but not the input that led to them.
    SCOPED_TRACE(::testing::PrintToString(text));
    auto d = ParseDuration(text);
    if (!d) continue;
    // This also guards the step below: a zero span would print 0s, which ParseDuration refuses, so
    // reading back works only because parsing gives positive spans.
    EXPECT_GT(d->ns, 0);
    auto back = ParseDuration(FormatDuration(*d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(*d);
    EXPECT_EQ(*back, *d);
  }
}

TEST(ValueGrammarRobust, SizesStayInRange) {
  testutil::Mutator mut(102, kTokens);
  // The last two seeds test rounding. The tiny share is 1e-22 and must not collapse to zero, while
  // 99.99999999999999999 is nearer to 100 than to any other double and becomes exactly 100, which
  // is why the upper bound below includes 100.
  const std::vector<std::string> seeds = {"512KB",
                                          "64MB",
                                          "2GB",
                                          "4194304TB",
                                          "50%",
                                          "12.5%",
                                          "100%",
                                          "1B",
                                          "0.0000000000000000000001%",
                                          "99.99999999999999999%"};
  for (int i = 0; i < 4000; ++i) {
    const std::string text = mut.Mutate(mut.Pick(seeds));
    SCOPED_TRACE(::testing::PrintToString(text));
    auto s = ParseSize(text);
    if (!s) continue;
    EXPECT_TRUE(s->bytes == 0 || s->percent == 0);
    EXPECT_GE(s->bytes, 0);
    EXPECT_LE(s->bytes, kMaxSizeBytes);
    EXPECT_GE(s->percent, 0);
    EXPECT_LE(s->percent, 100);
    EXPECT_FALSE(s->IsZero());
    // The largest total is where an overflow would most likely show, as a negative result.
    EXPECT_GE(s->Resolve(INT64_MAX), 0);
    auto back = ParseSize(s->String());
    ASSERT_TRUE(back.has_value()) << s->String();
    EXPECT_EQ(*back, *s);
  }
}

// The printed form may differ from the text, but the value may not: " 3 / 1h " prints as 3/1h, and
// +1/4w as 1/28d because weeks are printed in days. Both points and window are covered by the
// final comparison.
TEST(ValueGrammarRobust, ThresholdsRoundTrip) {
  testutil::Mutator mut(103, kTokens);
  const std::vector<std::string> seeds = {"5/10m", "10/30d", " 3 / 1h ", "+1/4w",
                                          "9223372036854775807/1s"};
  for (int i = 0; i < 4000; ++i) {
    const std::string text = mut.Mutate(mut.Pick(seeds));
    SCOPED_TRACE(::testing::PrintToString(text));
    auto t = ParseThreshold(text);
    if (!t) continue;
    EXPECT_GE(t->points, 1);
    auto back = ParseThreshold(t->String());
    ASSERT_TRUE(back.has_value()) << t->String();
    EXPECT_EQ(*back, *t);
  }
}

// The value is itself valid origin text, so reading it again must change nothing: as64512 becomes
// AS64512 and then stays so. This would fail if one pass left something for the next to normalise.
TEST(ValueGrammarRobust, OriginsReadBackAsThemselves) {
  testutil::Mutator mut(104, kTokens);
  const std::vector<std::string> seeds = {
      "FR",        "AS3215",       "as64512",       "198.51.100.0/24", "2001:db8::/32",
      "192.0.2.1", "fe80::1%eth0", "::ffff:1.2.3.4"};
  for (int i = 0; i < 4000; ++i) {
    const std::string text = mut.Mutate(mut.Pick(seeds));
    SCOPED_TRACE(::testing::PrintToString(text));
    auto o = ParseOrigin(text);
    if (!o) continue;
    // kNone marks an Origin that was not filled in, so a successful parse must not give it.
    EXPECT_NE(o->kind, OriginKind::kNone);
    auto back = ParseOrigin(o->value);
    ASSERT_TRUE(back.has_value()) << o->value;
    EXPECT_EQ(*back, *o);
  }
}

TEST(ValueGrammarRobust, TimeLayoutsGiveALayoutOrAFault) {
  testutil::Mutator mut(105, kTokens);
  const std::vector<std::string> seeds = {
      "nginx", "SysLog", "2006-01-02 15:04:05",       "Jan _2 15:04:05.000 MST",
      "15h04", "unix",   "02/Jan/2006:15:04:05 -0700"};
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    // Every fourth round, 750 of the 3000, uses noise in place of a changed seed, so texts that do
    // not resemble a layout are tried too.
    const std::string text = i % 4 == 0 ? mut.Noise(24) : mut.Mutate(mut.Pick(seeds));
    SCOPED_TRACE(::testing::PrintToString(text));
    auto layout = TimeLayout(text);
    if (!layout) {
      EXPECT_FALSE(layout.error().message().empty());
      continue;
    }
    ++accepted;
    // A layout given is accepted again as written.
    auto again = TimeLayout(*layout);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, *layout);
  }
  // Without this the test would also pass if TimeLayout refused every input, since the checks on
  // accepted layouts would then not run at all.
  EXPECT_GT(accepted, 0);
}

// The value types as the loader meets them: a node of any kind and style.
struct Values {
  Duration duration;
  Durations ladder;
  Size size;
  Threshold threshold;
  Origin origin;
  // A plain vector of Origin, where ladder has a list type of its own, so the decoder's handling
  // of ordinary lists is exercised as well.
  std::vector<Origin> origins;

  // Ties each key to a member by address and then runs the mapping; the fields have to be named
  // before Run. Nothing is returned, so faults are found in the decoder d that the caller passed
  // in.
  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
    yaml::MappingDecoder m(node, d);
    m.Field("duration", &duration).Field("ladder", &ladder).Field("size", &size);
    m.Field("threshold", &threshold).Field("origin", &origin).Field("origins", &origins);
    m.Run();
  }
};

TEST(ValueGrammarRobust, MutatedNodesDecodeOrFaultWithTheirLine) {
  // The first document is valid throughout. The second puts a mapping or a list where single
  // values belong, and the third adds blank and nested items, a type tag and a block text.
  // Mutation thus starts from good and faulty shapes alike.
  const std::vector<std::string> seeds = {
      "duration: 30d\nladder: [10m, 1h, 4w]\nsize: 50%\nthreshold: 5/10m\norigin: AS3215\n"
      "origins:\n  - FR\n  - 198.51.100.0/24\n",
      "duration: '1h'\nladder: 2h\nsize: \"64MB\"\nthreshold: {a: b}\norigin: [x]\norigins: AS1\n",
      "ladder:\n  -\n  - 1h\n  - [1h]\nsize: !!int 5\nduration: |\n  1h\n",
  };
  const std::vector<std::string> tokens = {": ", "- ", "[",  "]", "{",    "}",
                                           ",",  "'",  "\"", "~", "null", "\n  "};
  // This mutator gets YAML punctuation instead of kTokens, because the aim is to change the kind
  // and nesting of the nodes rather than the values inside them.
  testutil::Mutator mut(106, tokens);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = mut.Mutate(mut.Pick(seeds));
    SCOPED_TRACE(::testing::PrintToString(text));
    auto root = yaml::ParseFirst(text);
    // Two different outcomes are skipped: text that does not parse, and text that parses but holds
    // no document. Both must be ruled out before **root below, where the first star opens the
    // result and the second the optional node.
    if (!root || !root->has_value()) continue;
    yaml::Decoder d;
    Values v;
    yaml::Decode(**root, &v, d);
    // rfind with position 0 can match only at the very start, so this tests for a prefix. A
    // document without faults has no messages and passes; what is required is that any fault
    // reported begins with its line.
    for (const std::string& msg : d.Messages()) EXPECT_EQ(msg.rfind("line ", 0), 0u) << msg;
  }
}

}  // namespace

}  // namespace korvantile::config
