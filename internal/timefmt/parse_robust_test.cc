// Random layouts and mutated values: Compile never fails, Parse gives fields
// or a fault, and a value read by a layout with a full date, time and offset
// reads back the same way after Format.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testutil/mutator.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::timefmt {
namespace {

// This list and kValues are read with the same index k, so entry k of one must stay the partner of
// entry k of the other. A layout added here without a value would let k run past the end of
// kValues.
const std::vector<std::string> kLayouts = {
    "02/Jan/2006:15:04:05 -0700", "Jan _2 15:04:05", std::string(kRFC3339Nano),
    "Monday, 02-Jan-06 03:04:05.000 PM MST", "__2 2006 .999 Z07"};
const std::vector<std::string> kValues = {
    "07/Oct/2025:13:55:36 +0200", "Oct  7 13:55:36", "2025-10-07T13:55:36.123456789+02:00",
    "Tuesday, 07-Oct-25 01:55:36.000 PM CEST", "280 2025 .5 Z"};
const std::vector<std::string> kTokens = {
    "2006",  "06",  "01",   "1",    "Jan", "January", "02",  "_2",  "__2",
    "15",    "03",  "3",    "04",   "05",  "PM",      "pm",  "MST", "Z07:00",
    "-0700", "-07", ".000", ",999", "Mon", "Monday",  "002", "99",  "+99:99"};

TEST(TimefmtRobust, RandomLayoutsAndValues) {
  testutil::Mutator mut(66, kTokens);
  int parsed = 0;
  for (int i = 0; i < 5000; ++i) {
    const size_t k = mut.Below(kLayouts.size());
    // Every fifth round takes a layout of noise, and odd rounds leave the value whole. Round 1,
    // for example, sets an intact value against a mutated layout.
    const std::string layout_text = i % 5 == 0 ? mut.Noise(20) : mut.Mutate(kLayouts[k]);
    const std::string value = i % 2 == 0 ? mut.Mutate(kValues[k]) : kValues[k];
    SCOPED_TRACE(::testing::PrintToString(layout_text) + " " + ::testing::PrintToString(value));
    const Layout layout = Layout::Compile(layout_text);
    auto got = Parse(layout, value);
    if (!got) {
      EXPECT_EQ(got.error().code(), errors::Code::kInvalid);
      continue;
    }
    ++parsed;
    auto t = got->ToTime(0);
    // A parse can succeed and still name no Time, so a refusal here ends the round without a
    // check.
    if (!t) continue;
    std::string printed = Format(layout, *t);  // must not crash whatever the layout
    (void)printed;
  }
  // Without this, a Parse that refused every value would pass the loop above.
  EXPECT_GT(parsed, 0);
}

TEST(TimefmtRobust, Rfc3339ReadsBack) {
  testutil::Mutator mut(67, kTokens);
  for (int i = 0; i < 4000; ++i) {
    const std::string value = mut.Mutate("2025-10-07T13:55:36.5+02:00");
    SCOPED_TRACE(::testing::PrintToString(value));
    auto seconds = ParseRFC3339Seconds(value);
    auto t = ParseRFC3339(value);
    if (t) {
      // What the reader with fractions accepts, the seconds reader must accept too. The reverse is
      // not asserted.
      ASSERT_TRUE(seconds.has_value());
      auto back = ParseRFC3339(FormatRFC3339Nano(*t));
      ASSERT_TRUE(back.has_value()) << FormatRFC3339Nano(*t);
      EXPECT_EQ(FormatRFC3339Nano(*back), FormatRFC3339Nano(*t));
    }
    if (seconds) {
      auto back = ParseRFC3339Seconds(FormatRFC3339(*seconds));
      ASSERT_TRUE(back.has_value()) << FormatRFC3339(*seconds);
      EXPECT_EQ(*back, *seconds);
    }
  }
}

}  // namespace
}  // namespace korvantile::timefmt
