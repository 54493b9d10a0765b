/*
 * Checks the duration type from both sides: text to nanoseconds and back, and the YAML decoding of
 * one span or a list. The tests are tables of inputs with exact results, and for refused input the
 * full message is compared, since its wording depends on which form the text took. A round trip
 * joins the two directions by feeding printed text back into the parser. The YAML tests go through
 * DecodeKey, which returns the value together with the fault text.
 */
#include "config/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "config/decode_testing.h"

namespace korvantile::config {
namespace {

// Units for the expected values, spelled out here; days and weeks use the constants of the header.
constexpr int64_t kSecond = 1000 * 1000 * 1000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

TEST(ParseDurationTest, AcceptsDaysWeeksAndTheStandardText) {
  struct Case {
    std::string text;
    int64_t ns;
  };
  // 106751d and 15250w are the largest counts that fit into 64-bit nanoseconds. A leading zero is
  // accepted, as in 007d, and so is a plus sign in the standard text.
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
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->ns, c.ns) << c.text;
  }
}

TEST(ParseDurationTest, RefusesWithTheMessageOfItsForm) {
  const std::string hint = " (write 30s, 10m, 2h, 30d or 4w)";
  struct Case {
    std::string text;
    std::string message;
  };
  // The form decides the message. Digits followed by a small d or w get the short one, even when
  // the count is too long for any integer. 1d12h is not of that form, because 1d12 before the last
  // letter is not all digits, so it falls to the standard parser and gets the hint; 30D and -1d go
  // the same way.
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
    EXPECT_TRUE(got.error().Is(errors::Code::kInvalid)) << c.text;
  }
}

TEST(FormatDurationTest, PrintsDaysThenHoursMinutesSeconds) {
  struct Case {
    int64_t ns;
    std::string text;
  };
  // 24h prints as 1d, but 36h and 25h1s stay in hours, because days are used only when nothing is
  // left over. A negative whole day is not printed in days at all, but as -24h0m0s.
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

TEST(DurationsYAMLTest, DecodesOneOrAListInOrder) {
  struct Case {
    std::string doc;
    std::vector<int64_t> spans;
    std::string fault;
  };
  // One bad item empties the whole result: [10m, 10] yields no spans, not the good first one. Null
  // is treated differently here than for a single duration, where it is accepted; inside a list it
  // is refused as the empty text. An empty list is valid and gives no spans.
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
    std::vector<int64_t> spans;
    // Copied out as plain numbers, in the order of the list, so they can be compared with the
    // case.
    for (Duration d : got.value) spans.push_back(d.ns);
    EXPECT_EQ(spans, c.spans) << c.doc;
  }
}

}  // namespace
}  // namespace korvantile::config
