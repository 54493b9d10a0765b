/*
 * Pins the exact results of Parse, Format and the fault messages with tables of cases, then checks
 * that the two functions undo each other. Parsing is held to exact fractions, truncation toward
 * zero and refusal just past both ends of int64. Formatting is held to one spelling per value, and
 * the last test feeds its output back through Parse around each unit's boundary. The tests share
 * only the two spellings of the micro prefix and can run in any order.
 */
#include "internal/duration/duration.h"

#include <gtest/gtest.h>

namespace korvantile::duration {
namespace {

constexpr std::string_view kMicro = "\xC2\xB5";  // U+00B5, the micro sign
constexpr std::string_view kMu = "\xCE\xBC";     // U+03BC, the Greek letter

TEST(Duration, ParseAccepts) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // Truncation shows in "1.9ns", which gives 1, and in the long run of nines, which gives one
  // nanosecond less than an hour. The magnitude of INT64_MIN is one more than INT64_MAX, so a
  // parser that gathers a positive int64 and negates it at the end would fail that case.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"7ns", 7},
      {"2us", 2 * kMicrosecond},
      {"2" + std::string(kMicro) + "s", 2 * kMicrosecond},
      {"2" + std::string(kMu) + "s", 2 * kMicrosecond},
      {"500ms", 500 * kMillisecond},
      {"1.5s", 1500 * kMillisecond},
      {".5s", 500 * kMillisecond},
      {"1.s", kSecond},
      {"-1m", -kMinute},
      {"+1m", kMinute},
      {"1h30m", 90 * kMinute},
      {"1h1m1s1ms1us1ns", kHour + kMinute + kSecond + kMillisecond + kMicrosecond + 1},
      {"36h0m0s", 36 * kHour},
      {"1.000000001s", 1000000001},
      {"0.1ns", 0},
      {"1.9ns", 1},
      {"-1.5h", -90 * kMinute},
      // Fractions are exact: a third of an hour is 1200000000000ns, so a
      // text just above it must not fall to ...999 as rounding would make it.
      {"0.333333333333333333333333334h", 1200000000000},
      {"0.99999999999999999999999999h", kHour - 1},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"-2562047h47m16.854775808s", INT64_MIN},
  };
  for (const Case& c : cases) {
    const errors::Result<int64_t> got = Parse(c.text);
    // The message is streamed only when the assertion fails, so error() is not asked of a result
    // that holds a value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Duration, ParseRefuses) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // A text with no number where one must start is invalid as a whole, a number at the end lacks
  // its unit, and other unit text is quoted as found, trailing space included. Among the
  // overflows, 18446744073709551616 is 2^64, which would wrap to 0 in 64 bits, and
  // "9223372036854775807ns1ns" has two parts that fit but a sum that does not.
  const Case cases[] = {
      {"", R"(invalid duration "")"},
      {"-", R"(invalid duration "-")"},
      {"+-1s", R"(invalid duration "+-1s")"},
      {".", R"(invalid duration ".")"},
      {".s", R"(invalid duration ".s")"},
      {"h", R"(invalid duration "h")"},
      {" 1s", R"(invalid duration " 1s")"},
      {"1", R"(missing unit in duration "1")"},
      {"30", R"(missing unit in duration "30")"},
      {"1.5", R"(missing unit in duration "1.5")"},
      {"1h30", R"(missing unit in duration "1h30")"},
      {"1x", R"(unknown unit "x" in duration "1x")"},
      {"1H", R"(unknown unit "H" in duration "1H")"},
      {"30d", R"(unknown unit "d" in duration "30d")"},
      {"1s ", R"(unknown unit "s " in duration "1s ")"},
      {"1\xC2\xB5", R"(unknown unit "µ" in duration "1µ")"},
      // Values that do not fit int64 nanoseconds are refused, never wrapped.
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(invalid duration "2562048h")"},
      {"2562047h47m16.854775808s", R"(invalid duration "2562047h47m16.854775808s")"},
      {"9223372036854775807ns1ns", R"(invalid duration "9223372036854775807ns1ns")"},
      {"99999999999999999999999s", R"(invalid duration "99999999999999999999999s")"},
      {"18446744073709551616ns", R"(invalid duration "18446744073709551616ns")"},
  };
  for (const Case& c : cases) {
    const errors::Result<int64_t> got = Parse(c.text);
    // Stops the test on a wrongly accepted text, since error() is read next.
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_TRUE(got.error().Is(errors::Code::kInvalid));
  }
}

TEST(Duration, Format) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  // A std::string, because the cases join it to literals with +, which a string_view does not
  // offer here.
  const std::string micro(kMicro);
  // Units below the leading one stay even when zero, so a minute is "1m0s". One nanosecond under a
  // second still prints in milliseconds, and 123500ms splits into 2 minutes and 3.5 seconds.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {kMicrosecond, "1" + micro + "s"},
      {1500, "1.5" + micro + "s"},
      {2 * kMicrosecond, "2" + micro + "s"},
      {kMillisecond, "1ms"},
      {1500 * kMicrosecond, "1.5ms"},
      {500 * kMillisecond, "500ms"},
      {kSecond - 1, "999.999999ms"},
      {kSecond, "1s"},
      {kSecond + 1, "1.000000001s"},
      {1500 * kMillisecond, "1.5s"},
      {45 * kSecond, "45s"},
      {kMinute, "1m0s"},
      {123500 * kMillisecond, "2m3.5s"},
      {90 * kMinute, "1h30m0s"},
      {kHour + 500 * kMillisecond, "1h0m0.5s"},
      {36 * kHour, "36h0m0s"},
      {-kMinute, "-1m0s"},
      {-7, "-7ns"},
      {-1500, "-1.5" + micro + "s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(Format(c.ns), c.want) << c.ns;
}

TEST(Duration, FormatReadsBack) {
  // INT64_MIN is listed by hand, as the loop below adds each value with its negation and this one
  // cannot be negated.
  std::vector<int64_t> values = {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1, 0};
  for (int64_t unit : {kNanosecond, kMicrosecond, kMillisecond, kSecond, kMinute, kHour}) {
    // Takes both sides of each unit's boundary, plus larger multiples with a small remainder that
    // must survive as a fraction: for microseconds, 59 * unit + 7 is 59007ns, or 59.007 in that
    // unit. The largest, 1000 hours and 1ns, is far inside int64.
    for (int64_t v : {unit - 1, unit, unit + 1, 59 * unit + 7, 1000 * unit + 1}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  for (int64_t v : values) {
    const std::string text = Format(v);
    const errors::Result<int64_t> back = Parse(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
    EXPECT_EQ(*back, v) << text;
  }
}

}  // namespace
}  // namespace korvantile::duration
