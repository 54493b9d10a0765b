/*
 * Checks which spellings decode to a factor and how scaling rounds and saturates. Both tests walk
 * a table and print the document or the operands on failure, so that a failing row can be found.
 */
#include "config/multiplier.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "config/decode_testing.h"

namespace korvantile::config {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

TEST(MultiplierYAMLTest, AcceptsALowerCaseXAfterAPositiveNumber) {
  struct Case {
    std::string doc;
    double value;
    std::string fault;
  };
  // Belongs to spelling faults. "0x", "0.0x" and the 400 nines have the right form and fail on the
  // number, so their messages end without it.
  const std::string hint = R"( (write "3x" or "0.5x"))";
  // A bare "v:" is no fault and leaves value at its default 0. The refused rows expect the same 0,
  // because a fault assigns nothing. The "3X" row puts another key first to show that the reported
  // line follows the value.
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

TEST(MultiplierTest, ScalesPointsUpwardAndSaturates) {
  struct Case {
    double factor;
    int64_t points;
    int64_t want;
  };
  // 0.1 x 5 is 0.5 and rounds up to 1; 1e308 x 5 overflows to infinity and saturates; infinity x 0
  // is NaN and gives 0.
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

}  // namespace
}  // namespace korvantile::config
