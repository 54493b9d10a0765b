/*
 * Pins down how thresholds are read, printed and refused, first from bare text and then through
 * YAML. Accepted cases compare the points, the window in nanoseconds and the printed form, which
 * may differ from what was written. Refused cases compare the whole message, so a change of
 * wording in the duration parser shows up here too.
 */
#include "config/threshold.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "config/decode_testing.h"

namespace korvantile::config {
namespace {

// Nanoseconds, the unit of Duration's `ns` that the cases are compared with.
constexpr int64_t kSecond = 1000 * 1000 * 1000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

TEST(ParseThresholdTest, ReadsPointsAndWindow) {
  struct Case {
    std::string text;
    int64_t points;
    int64_t window;
    std::string printed;
  };
  // Printing picks the largest units: 24h comes back as 1d and 90m as 1h30m. The last row holds
  // the largest int64_t count, which must be read without overflow.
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
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->points, c.points) << c.text;
    EXPECT_EQ(got->window.ns, c.window) << c.text;
    EXPECT_EQ(got->String(), c.printed) << c.text;
  }
}

TEST(ParseThresholdTest, RefusesWithTheMessageOfThePartAtFault) {
  const std::string count = ": the count before the slash is a whole number of at least 1";
  const std::string hint = " (write 30s, 10m, 2h, 30d or 4w)";
  struct Case {
    std::string text;
    std::string message;
  };
  // The rows follow the order of the checks: no slash, a bad count, then a bad window, whose own
  // message is appended. "5/10m/x" is cut at the first slash, which leaves "10m/x" as the window.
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

}  // namespace
}  // namespace korvantile::config
