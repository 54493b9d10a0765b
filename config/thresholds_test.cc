/*
 * Decodes small YAML documents into Thresholds and compares the fault and the printed items, in
 * written order. The refused cases expect an empty list as well as a message, and a last test
 * separates a key without a value from one with a threshold.
 */
#include "config/thresholds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/decode_testing.h"

namespace korvantile::config {
namespace {

TEST(ThresholdsYAMLTest, DecodesOneOrAListAndRefusesTheOldSetPerLevel) {
  const std::string per_level =
      "threshold is written \"5/10m\", or a list — a set per level is no more: the machine's level "
      "scales the numbers (instant, strict, standard, lenient)";
  struct Case {
    std::string doc;
    std::vector<std::string> printed;
    std::string fault;
  };
  // One bad item discards the list: 3/1m followed by 3 yields nothing, with the fault on the bad
  // item's line. In [[3/1m]] the inner list reaches Threshold's own decoder, hence the message
  // about a single threshold.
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

TEST(ThresholdsTest, IsZeroOnlyWhenNothingWasWritten) {
  // A key with no value is null, which decodes without a fault and leaves the list empty.
  EXPECT_TRUE(testing::DecodeKey<Thresholds>("v:").value.IsZero());
  EXPECT_FALSE(testing::DecodeKey<Thresholds>("v: 1/1m").value.IsZero());
}

}  // namespace
}  // namespace korvantile::config
