/*
 * Checks the number conversions mostly through tables of inputs and expected results, where
 * nullopt marks a refused text. Many cases sit on an edge: the integer limits and their
 * neighbours, stray signs and blanks, and doubles near the ends of their range.
 */
#include "internal/text/number.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace korvantile::text {
namespace {

TEST(Number, FormatShortestWritesNoExponent) {
  struct Case {
    double in;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0"},
      {50, "50"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {-0.5, "-0.5"},
      {1.0 / 3, "0.3333333333333333"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatShortest(c.in), c.want);
}

TEST(Number, FormatShortestReadsBackTheSameDouble) {
  // These include very long fixed forms: 5e-324 has 323 zeros between the point and its 5, and
  // max() has 309 digits.
  const double values[] = {0.1 + 0.2, 99.99, 1e-300, 5e-324, std::numeric_limits<double>::max(),
                           -2.5e10,   100};
  for (double v : values) {
    const std::string s = FormatShortest(v);
    // A text with an exponent would also read back equal, so its absence needs a check of its own.
    EXPECT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    EXPECT_EQ(ParseDouble(s), v) << s;
  }
}

TEST(Number, ParseInt) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  };
  // The limits are paired with the values one beyond them; the run of 23 nines does not even fit
  // uint64_t, so from_chars refuses it before the sign's range check.
  const Case cases[] = {
      {"0", 0},
      {"+5", 5},
      {"-5", -5},
      {"00012", 12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << c.in;
}

TEST(Number, ParseUint) {
  struct Case {
    std::string_view in;
    std::optional<uint64_t> want;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value accepted. The signed texts already fail at
  // IsDigits.
  const Case cases[] = {
      {"0", 0},
      {"65535", 65535},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUint(c.in), c.want) << c.in;
}

TEST(Number, ParseDouble) {
  struct Case {
    std::string_view in;
    std::optional<double> want;
  };
  // from_chars itself rejects "+1" and " 1", while "1,5" reads as 1 and is refused for the
  // characters left over.
  const Case cases[] = {
      {"1.5", 1.5},
      {"-2", -2},
      {"1e3", 1000},
      {".5", 0.5},
      {"0.5", 0.5},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1.5x", std::nullopt},
      {"1,5", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDouble(c.in), c.want) << c.in;
  // NaN compares unequal even to itself, so it cannot go in the table.
  const std::optional<double> nan = ParseDouble("nan");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace korvantile::text
