/*
 * Checks the factor arithmetic through tables of cases, each turned into a Factor by FromDouble
 * and compared with the exact decimal result. The cases centre on places where rounding in
 * floating point would go one too high, on saturation at the largest count, and on inputs that
 * must come back unchanged. No state is shared between the tests.
 */
#include "internal/sanction/factor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace korvantile::sanction {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(FactorTest, MulCeil) {
  struct Case {
    double factor;
    int64_t points;
    int64_t want;
  };
  // 1.0000001 x 10 is barely above 10 and must still round up to 11; 1e20 x 5 exceeds the range
  // and saturates.
  const Case cases[] = {
      {1.1, 50, 55},  // the double nearest 1.1 lies above it: 55.000000000000007
      {1.5, 5, 8},         {0.1, 5, 1},
      {3, 7, 21},          {0.5, 7, 4},
      {0.3, 10, 3},        {2.675, 1000, 2675},
      {1.0000001, 10, 11}, {1e20, 5, kMax},
      {1e-30, 5, 1},       {0.00012345678901234567, 1000000, 124},
      {1.1, kMax, kMax},   {1.5, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Factor::FromDouble(c.factor).MulCeil(c.points), c.want)
        << c.factor << " x " << c.points;
  }
  EXPECT_TRUE(Factor::FromDouble(0).IsZero());
  EXPECT_EQ(Factor().MulCeil(5), 0);
}

TEST(FactorTest, DivPowCeil) {
  struct Case {
    double factor;
    int64_t points;
    int64_t n;
    int64_t want;
  };
  // 1.01^64 is about 1.89, so 10 points give 5.29 and round up to 6; 1.5^64 far exceeds 1000, so
  // that case ends early at 1.
  const Case cases[] = {
      {1.4, 21, 1, 15},  // 21 / 1.4 is 15 exactly; in doubles 15.000000000000002
      {2, 10, 1, 5},
      {2, 10, 3, 2},
      {2, 1, 5, 1},
      {1.1, 121, 2, 100},
      {1.1, 122, 2, 101},
      {1.5, 1000, 64, 1},
      {1.01, 10, 64, 6},
      {1.01, 10, 200, 2},
      {3, kMax, 1, 3074457345618258603},
      {1e30, 5, 1, 1},
      // Not tightening: a factor of 1 or below, or n below 1.
      {1, 10, 3, 10},
      {0.5, 10, 3, 10},
      {2, 10, 0, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Factor::FromDouble(c.factor).DivPowCeil(c.points, c.n), c.want)
        << c.points << " / " << c.factor << "^" << c.n;
  }
}

TEST(FactorTest, AboveOne) {
  struct Case {
    double factor;
    bool want;
  };
  // 10 is held as mantissa 1 with exponent 1, so it is above one by its exponent alone.
  const Case cases[] = {{0, false},  {0.5, false}, {1, false},        {1.0000001, true},
                        {1.5, true}, {10, true},   {0.999999, false}, {1e300, true}};
  for (const auto& c : cases)
    EXPECT_EQ(Factor::FromDouble(c.factor).AboveOne(), c.want) << c.factor;
}

}  // namespace
}  // namespace korvantile::sanction
