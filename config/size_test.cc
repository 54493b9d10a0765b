/*
 * Checks sizes from text to value and back: what ParseSize accepts, the message of each refused
 * text, printing, resolving against a total, and decoding from YAML. The tests are tables of cases
 * run in a loop, and most start from written text. The resolving test builds Size values directly,
 * because it needs shares that parsing refuses, such as infinity.
 */
#include "config/size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "config/decode_testing.h"

namespace korvantile::config {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

TEST(ParseSizeTest, AcceptsSharesAndByteCounts) {
  struct Case {
    std::string text;
    int64_t bytes;
    double percent;
  };
  // The byte counts follow from powers of 1024: 512KB is 512 * 1024 = 524288. At the upper edge,
  // 4194304TB is 2^22 * 2^40 = 2^62.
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
    // An ASSERT ends the test here, because reading the value of a failed result below would be
    // invalid.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->bytes, c.bytes) << c.text;
    EXPECT_EQ(got->percent, c.percent) << c.text;
  }
}

// The rows fall into four groups: a share out of range, a count that is zero or too large for
// int64_t, a product above 2^62, and text of neither form, which gets the hint with examples.
TEST(ParseSizeTest, RefusesWithTheMessageOfItsForm) {
  const std::string share = R"( (write a percentage between 0 and 100, e.g. "50%"))";
  const std::string any = R"( (write 512KB, 64MB, 2GB, or a share like "50%"))";
  struct Case {
    std::string text;
    std::string message;
  };
  // Neighbouring rows separate the checks. 9223372036854775808B is 2^63, one more than int64_t
  // holds, so it is an invalid size, while 4611686018427387905B is 2^62 + 1, which fits but is out
  // of range. "1.%" isn't taken as a decimal, so it gets the general hint and not the share
  // message.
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

TEST(SizeTest, PrintsTheShareOrTheByteCount) {
  struct Case {
    std::string text;
    std::string printed;
  };
  // The unit is not remembered: 64MB comes back as 64 * 1048576 = 67108864 bytes. A share keeps
  // its shortest form, so 0.1% prints without rounding digits.
  const Case cases[] = {
      {"50%", "50%"}, {"12.5%", "12.5%"}, {"0.1%", "0.1%"}, {"64MB", "67108864B"}, {"1B", "1B"},
  };
  for (const Case& c : cases) {
    auto got = ParseSize(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->String(), c.printed);
  }
  // A default Size prints as "0B", a text that ParseSize itself refuses.
  EXPECT_EQ(Size{}.String(), "0B");
  EXPECT_TRUE(Size{}.IsZero());
  EXPECT_FALSE((Size{.bytes = 0, .percent = 0.5}).IsZero());
}

TEST(SizeTest, ResolvesAgainstATotalWithoutOverflow) {
  struct Case {
    Size size;
    int64_t total;
    int64_t want;
  };
  // A byte count ignores the total, even a total of 0, while a share of a total at or below 0
  // gives 0. 12.5% of 1001 is 125.125 and truncates to 125.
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

TEST(SizeYAMLTest, DecodesScalarsAsTextAndRefusesCollections) {
  struct Case {
    std::string doc;
    Size want;
    std::string fault;
  };
  // A bare 64 is judged by its text, so it is refused for lacking a unit although YAML would read
  // a number. A key without a value leaves the default and reports no fault.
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
    EXPECT_EQ(got.value, c.want) << c.doc;
  }
}

}  // namespace
}  // namespace korvantile::config
