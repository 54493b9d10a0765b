/*
 * Checks reading by a layout from both sides: tables pin the fields and the exact fault texts, and
 * later tests turn fields into instants and back. A layout is compiled first, then Parse yields
 * civil fields with flags for what the value told, and ToTime joins those fields with a default
 * offset to make a Time or a refusal. The syslog shortcut is held against the general walk value
 * by value, and Format output is read back to the same instant. The last test feeds damaged stamps
 * from a fixed pseudo-random sequence, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include "internal/duration/duration.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::timefmt {
namespace {

using duration::kSecond;

// The civil fields a parse is expected to give.
struct Want {
  int64_t year;
  int month, day, hour, minute, second, nanosecond;
  // A zone and an offset are told apart: "CEST" sets has_zone alone, while "UTC", "GMT+3" and
  // "-05" set both.
  bool has_year, has_zone, has_offset;
  int offset;
  std::string_view zone;
};

TEST(Parse, ReadsFieldsAndZones) {
  struct Case {
    std::string_view layout, value;
    Want want;
  };
  // Fields the layout lacks keep defaults: year 0, month 1, day 1 and zeros for the time.
  // Two-digit years turn at 69, so "69" is 1969 and "68" is 2068. A day of the year becomes month
  // and day: day 60 is 29 February in 2024 (31 + 29) but 1 March in 2023 (31 + 28 + 1). Offsets
  // are signed seconds east of UTC, so "+05:30:45" is 18000 + 1800 + 45 = 19845. Fraction digits
  // after the ninth are cut, not rounded.
  const Case cases[] = {
      {"02/Jan/2006:15:04:05 -0700",
       "10/Oct/2025:13:55:36 +0200",
       {2025, 10, 10, 13, 55, 36, 0, true, true, true, 7200, ""}},
      {"Jan _2 15:04:05", "Oct  7 13:55:36", {0, 10, 7, 13, 55, 36, 0, false, false, false, 0, ""}},
      {"Jan _2 15:04:05", "Oct 17 03:05:09", {0, 10, 17, 3, 5, 9, 0, false, false, false, 0, ""}},
      // A blank in the layout takes a run of blanks in the value.
      {"Jan 2 15:04:05",
       "Oct    7 13:55:36",
       {0, 10, 7, 13, 55, 36, 0, false, false, false, 0, ""}},
      {"Jan _2", "Oct 7", {0, 10, 7, 0, 0, 0, 0, false, false, false, 0, ""}},
      // Names are read without regard to letter case.
      {"Mon, 02 January 2006",
       "tue, 07 OCTOBER 2025",
       {2025, 10, 7, 0, 0, 0, 0, true, false, false, 0, ""}},
      // A fraction the layout does not write is read after the seconds.
      {"2006-01-02T15:04:05Z07:00",
       "2025-10-07T13:55:36.25-07:00",
       {2025, 10, 7, 13, 55, 36, 250'000'000, true, true, true, -25200, ""}},
      {"2006-01-02T15:04:05Z07:00",
       "2025-10-07T13:55:36Z",
       {2025, 10, 7, 13, 55, 36, 0, true, true, true, 0, ""}},
      {"15:04:05.000",
       "13:55:36.120",
       {0, 1, 1, 13, 55, 36, 120'000'000, false, false, false, 0, ""}},
      {"15:04:05,999",
       "13:55:36,1234567891",
       {0, 1, 1, 13, 55, 36, 123'456'789, false, false, false, 0, ""}},
      {"15:04:05.999", "13:55:36", {0, 1, 1, 13, 55, 36, 0, false, false, false, 0, ""}},
      {"3:04 PM", "12:30 AM", {0, 1, 1, 0, 30, 0, 0, false, false, false, 0, ""}},
      {"3:04 PM", "12:30 PM", {0, 1, 1, 12, 30, 0, 0, false, false, false, 0, ""}},
      {"03:04pm", "01:05pm", {0, 1, 1, 13, 5, 0, 0, false, false, false, 0, ""}},
      {"06-1-2", "69-1-2", {1969, 1, 2, 0, 0, 0, 0, true, false, false, 0, ""}},
      {"06-1-2", "68-12-31", {2068, 12, 31, 0, 0, 0, 0, true, false, false, 0, ""}},
      {"2006 002", "2024 060", {2024, 2, 29, 0, 0, 0, 0, true, false, false, 0, ""}},
      {"2006 __2", "2023  60", {2023, 3, 1, 0, 0, 0, 0, true, false, false, 0, ""}},
      {"Jan 2", "Feb 29", {0, 2, 29, 0, 0, 0, 0, false, false, false, 0, ""}},
      {"15:04 MST", "13:55 CEST", {0, 1, 1, 13, 55, 0, 0, false, true, false, 0, "CEST"}},
      {"15:04 MST", "13:55 UTC", {0, 1, 1, 13, 55, 0, 0, false, true, true, 0, "UTC"}},
      {"15:04 MST", "13:55 GMT+3", {0, 1, 1, 13, 55, 0, 0, false, true, true, 10800, "GMT+3"}},
      {"15:04 MST", "13:55 -05", {0, 1, 1, 13, 55, 0, 0, false, true, true, -18000, "-05"}},
      // What the element writes for a zone without an abbreviation reads back.
      {"15:04 MST", "13:55 +0530", {0, 1, 1, 13, 55, 0, 0, false, true, true, 19800, "+0530"}},
      {"15:04 MST", "13:55 -0330", {0, 1, 1, 13, 55, 0, 0, false, true, true, -12600, "-0330"}},
      {"-07:00:00", "+05:30:45", {0, 1, 1, 0, 0, 0, 0, false, true, true, 19845, ""}},
      {"Z07", "-03", {0, 1, 1, 0, 0, 0, 0, false, true, true, -10800, ""}},
  };
  for (const Case& c : cases) {
    const errors::Result<Parsed> got = Parse(Layout::Compile(c.layout), c.value);
    // The assertion leaves the test on a refusal, so the dereference below never meets an empty
    // result.
    ASSERT_TRUE(got.has_value()) << c.value << " as " << c.layout << ": " << got.error().message();
    const Want& w = c.want;
    const Parsed& p = *got;
    EXPECT_EQ(p.year, w.year) << c.value;
    EXPECT_EQ(p.month, w.month) << c.value;
    EXPECT_EQ(p.day, w.day) << c.value;
    EXPECT_EQ(p.hour, w.hour) << c.value;
    EXPECT_EQ(p.minute, w.minute) << c.value;
    EXPECT_EQ(p.second, w.second) << c.value;
    EXPECT_EQ(p.nanosecond, w.nanosecond) << c.value;
    EXPECT_EQ(p.has_year, w.has_year) << c.value;
    // The check runs one way: a year implies a date, but has_date may be set without has_year, as
    // a month and day can be read alone.
    EXPECT_TRUE(p.has_date || !w.has_year) << c.value;
    EXPECT_EQ(p.has_zone, w.has_zone) << c.value;
    EXPECT_EQ(p.has_offset, w.has_offset) << c.value;
    EXPECT_EQ(p.offset_seconds, w.offset) << c.value;
    EXPECT_EQ(p.zone, w.zone) << c.value;
  }
}

TEST(Parse, RefusesNamingValueAndLayout) {
  struct Case {
    std::string_view layout, value, message;
  };
  // A value that does not fit the layout is reported with the whole layout, then the unread rest
  // and the element that stopped it. With "2025-1-02", the year and the dash are consumed and
  // "1-02" fails at "01", which needs two digits. Extra text and range faults name the value
  // alone. When the value ends before " -0700", the blank matches nothing and the fault falls on
  // "-0700". "Feb 30" is refused even without a year, although "Feb 29" is accepted.
  const Case cases[] = {
      {"2006-01-02", "2025-1-02",
       R"(parsing time "2025-1-02" as "2006-01-02": cannot parse "1-02" as "01")"},
      {"2006-01-02", "2025/10/07",
       R"(parsing time "2025/10/07" as "2006-01-02": cannot parse "/10/07" as "-")"},
      {"2006-01-02", "25-10-07",
       R"(parsing time "25-10-07" as "2006-01-02": cannot parse "25-10-07" as "2006")"},
      {"02/Jan/2006:15:04:05 -0700", "10/Oct/2025:13:55:36",
       R"(parsing time "10/Oct/2025:13:55:36" as "02/Jan/2006:15:04:05 -0700": cannot parse "" as "-0700")"},
      {"02/Jan/2006:15:04:05 -0700", "10/Oct/2025:13:55:36 +02:00",
       R"(parsing time "10/Oct/2025:13:55:36 +02:00" as "02/Jan/2006:15:04:05 -0700": cannot parse "+02:00" as "-0700")"},
      {"Jan _2", "Foo  7", R"(parsing time "Foo  7" as "Jan _2": cannot parse "Foo  7" as "Jan")"},
      {"15:04:05.000", "13:55:36.12",
       R"(parsing time "13:55:36.12" as "15:04:05.000": cannot parse ".12" as ".000")"},
      {"3:04 PM", "1:00 XM", R"(parsing time "1:00 XM" as "3:04 PM": cannot parse "XM" as "PM")"},
      {"15:04 MST", "13:55 cest",
       R"(parsing time "13:55 cest" as "15:04 MST": cannot parse "cest" as "MST")"},
      {"2006", "2025x", R"(parsing time "2025x": extra text: "x")"},
      {"hello", "hello!", R"(parsing time "hello!": extra text: "!")"},
      {"2006-01-02", "2025-13-01", R"(parsing time "2025-13-01": month out of range)"},
      {"2006-01-02", "2025-00-01", R"(parsing time "2025-00-01": month out of range)"},
      {"2006-01-02", "2025-01-32", R"(parsing time "2025-01-32": day out of range)"},
      {"2006-01-02", "2025-02-30", R"(parsing time "2025-02-30": day out of range)"},
      {"2006-01-02", "2023-02-29", R"(parsing time "2023-02-29": day out of range)"},
      {"2006-01-02", "2025-04-31", R"(parsing time "2025-04-31": day out of range)"},
      {"Jan _2", "Feb 30", R"(parsing time "Feb 30": day out of range)"},
      {"15:04", "25:00", R"(parsing time "25:00": hour out of range)"},
      {"3:04 PM", "13:00 PM", R"(parsing time "13:00 PM": hour out of range)"},
      {"15:04", "10:60", R"(parsing time "10:60": minute out of range)"},
      {"15:04:05", "10:00:61", R"(parsing time "10:00:61": second out of range)"},
      {"2006 002", "2023 366", R"(parsing time "2023 366": day-of-year out of range)"},
      {"2006 002", "2023 000", R"(parsing time "2023 000": day-of-year out of range)"},
      {"2006-01 002", "2023-03 001",
       R"(parsing time "2023-03 001": day-of-year does not match month)"},
      {"-07:00", "+25:00", R"(parsing time "+25:00": time zone offset hour out of range)"},
      {"-0700", "+0160", R"(parsing time "+0160": time zone offset minute out of range)"},
      {"2006-01-02", "", R"(parsing time "" as "2006-01-02": cannot parse "" as "2006")"},
      // Outside bytes are quoted, not copied into the message.
      {"2006", "\n\xff", R"(parsing time "\n\xff" as "2006": cannot parse "\n\xff" as "2006")"},
  };
  for (const Case& c : cases) {
    const errors::Result<Parsed> got = Parse(Layout::Compile(c.layout), c.value);
    ASSERT_FALSE(got.has_value()) << c.value << " as " << c.layout;
    // The text is compared whole, so any change of wording, quoting or order in the messages has
    // to be made in this table too.
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_TRUE(got.error().Is(errors::Code::kInvalid));
  }
}

// The classic syslog stamp is read on a shortcut; "Jan  _2 15:04:05" (its
// blank a run of two, which takes the same values) is read by walking the
// layout. Both give the same fields, or the same refusal, for every value.
TEST(Parse, ClassicSyslogShortcutReadsAsTheLayoutDoes) {
  const Layout shortcut = Layout::Compile("Jan _2 15:04:05");
  const Layout walked = Layout::Compile("Jan  _2 15:04:05");
  // These two assertions keep the comparison meaningful: if both layouts took the same path, the
  // loop would compare that path with itself.
  ASSERT_TRUE(shortcut.IsClassicSyslog());
  ASSERT_FALSE(walked.IsClassicSyslog());
  // Many of the bad values keep the stamp's length of 15 bytes, such as "Jan 7  10:00:00" and "Jan
  // 17 1:00:000", so a length test alone cannot turn them away. Others are a byte or more too
  // short or too long.
  const std::string_view values[] = {
      "Dec 17 02:46:28", "Dec  7 02:46:28", "Dec 07 02:46:28", "dec 17 02:46:28",
      "DEC 17 23:59:59", "Feb 29 00:00:00", "Feb 30 00:00:00", "Apr 31 10:00:00",
      "Jan 00 10:00:00", "Jan  0 10:00:00", "Jan 32 10:00:00", "Jan 17 24:00:00",
      "Jan 17 10:60:00", "Jan 17 10:00:60", "Jan 7  10:00:00", "Jan 17 1:00:000",
      "Foo 17 10:00:00", "Jan 17 10:00:0x", "Jan 17T10:00:00", "Jan 17 10-00:00",
      "Jan 17 10:00:00.5", "Jan 7 10:00:00", "Jan 17 10:00:0", "",
      "Sep 1a 10:00:00", "Jun  7 08:09:10",
  };
  for (std::string_view v : values) {
    const errors::Result<Parsed> got = Parse(shortcut, v);
    const errors::Result<Parsed> want = Parse(walked, v);
    ASSERT_EQ(got.has_value(), want.has_value()) << v;
    if (!want) {
      // The same reason, told of the other layout's text.
      std::string told = want.error().message();
      // The first pair rewrites the quoted layout, the second the element when the run of blanks
      // is itself what failed. Range faults quote no layout, so find gives npos and the text stays
      // as it is.
      for (auto [from, to] : {std::pair{"\"Jan  _2 ", "\"Jan _2 "}, std::pair{"as \"  \"", "as \" \""}}) {
        if (const size_t at = told.find(from); at != std::string::npos) told.replace(at, std::strlen(from), to);
      }
      EXPECT_EQ(got.error().message(), told) << v;
      continue;
    }
    EXPECT_EQ(std::tie(got->year, got->month, got->day, got->hour, got->minute, got->second,
                       got->nanosecond, got->has_year, got->has_date, got->has_zone,
                       got->has_offset, got->zone),
              std::tie(want->year, want->month, want->day, want->hour, want->minute, want->second,
                       want->nanosecond, want->has_year, want->has_date, want->has_zone,
                       want->has_offset, want->zone))
        << v;
  }
}

TEST(Parse, ToTimeFillsInWhatIsMissing) {
  const Layout syslog = Layout::Compile("Jan _2 15:04:05");
  Parsed p = *Parse(syslog, "Oct  7 13:55:36");
  // Year 0 is outside the nanosecond range of Time: refused, not wrapped.
  EXPECT_FALSE(p.ToTime(0).has_value());
  // A caller that knows the year sets it on the parsed fields before asking for a Time. 13:55:36
  // at the default offset of 7200 seconds is 11:55:36 UTC, which is the expected 1759838136.
  p.year = 2025;
  p.has_year = true;
  const errors::Result<Time> t = p.ToTime(7200);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(*t, (Time{1759838136 * kSecond, 7200, ""}));

  // A zone that tells its offset wins over the default.
  Parsed with_zone =
      *Parse(Layout::Compile("2006-01-02 15:04:05 -0700"), "2025-10-07 11:55:36 +0000");
  // The value is already in UTC here. Were the default of 7200 used instead, the instant would
  // come out two hours early.
  EXPECT_EQ(with_zone.ToTime(7200)->unix_nanos, 1759838136 * kSecond);
  // An abbreviation alone does not: the default offset applies, the name stays.
  Parsed named = *Parse(Layout::Compile("2006-01-02 15:04:05 MST"), "2025-10-07 13:55:36 CEST");
  EXPECT_EQ(*named.ToTime(7200), (Time{1759838136 * kSecond, 7200, "CEST"}));

  // 29 February read without a year must exist in the year filled in.
  Parsed leap = *Parse(Layout::Compile("Jan 2"), "Feb 29");
  // has_year stays unset, yet ToTime works with the year stored here. It checks the day again,
  // because Parse could not know whether the year would be a leap year.
  leap.year = 2023;
  const errors::Result<Time> refused = leap.ToTime(0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "time 2023-02-29T00:00:00: day out of range");
  leap.year = 2024;
  EXPECT_EQ(leap.ToTime(0)->unix_nanos, 1709164800 * kSecond);

  // Parse accepts year 9999 because the fields hold it. The refusal comes from ToTime, since
  // 64-bit nanoseconds counted from 1970 end in the year 2262.
  Parsed late = *Parse(Layout::Compile("2006"), "9999");
  EXPECT_EQ(late.ToTime(0).error().message(), "time 9999-01-01T00:00:00 is out of range");
}

TEST(Parse, FormatThenParseGivesTheSameInstant) {
  // Moments with whole-minute offsets, in and around the 2-digit year span.
  const Time moments[] = {
      {0, 0, ""},
      {951805800 * kSecond + 500'000'000, 19800, ""},    // 2000-02-29 12:00:00.5 +05:30
      {1767250799 * kSecond + 999'999'999, -25200, ""},  // 2025-12-31 23:59:59.999999999 -07:00
      {915148800 * kSecond, 0, ""},                      // 1999-01-01
      {2147483648 * kSecond + 123'000'000, 3600, ""},    // 2038-01-19 04:14:08.123 +01:00
      {-1 * kSecond + 1, 0, ""},                         // 1969-12-31 23:59:59.000000001
  };
  struct Case {
    std::string_view layout;
    int64_t precision;  // the smallest step the layout keeps, in ns
  };
  // Each layout carries a full date, time and offset, without which the instant could not be
  // rebuilt. Those with "06" limit the moments above to the years 1969 to 2068: one in 1968 would
  // be written "68" and read as 2068.
  const Case layouts[] = {
      {kRFC3339, kSecond},
      {kRFC3339Nano, 1},
      {"02/Jan/2006:15:04:05 -0700", kSecond},
      {"Mon Jan _2 15:04:05 -0700 2006", kSecond},
      {"Monday, 02-Jan-06 15:04:05.000 -07:00", 1'000'000},
      {"2006-002T15:04:05.000000000Z0700", 1},
      {"January 2 2006 3:04:05.999999999 PM -07:00:00", 1},
      {"20060102150405-0700", kSecond},
      {"2006 __2 03:04:05,999 pm Z070000", 1'000'000},
      {"2006-01-02 15:04:05.999999999 MST", 1},
  };
  for (const Case& c : layouts) {
    const Layout layout = Layout::Compile(c.layout);
    for (const Time& m : moments) {
      const std::string text = Format(layout, m);
      const errors::Result<Parsed> p = Parse(layout, text);
      ASSERT_TRUE(p.has_value()) << text << " as " << c.layout << ": " << p.error().message();
      const errors::Result<Time> back = p->ToTime(0);
      ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
      int64_t want = m.unix_nanos - m.unix_nanos % c.precision;
      // Format drops digits towards the past, while % truncates towards zero, so negative instants
      // need one more step down. At -999'999'999 ns with a precision of one second, the line above
      // gives 0 and this one gives -1'000'000'000, the 23:59:59 that was printed.
      if (m.unix_nanos % c.precision < 0) want -= c.precision;
      EXPECT_EQ(back->unix_nanos, want) << text << " as " << c.layout;
      // Holds for offsets in whole minutes, as layouts such as "-0700" have no place for the
      // seconds of an offset.
      EXPECT_EQ(back->offset_seconds, m.offset_seconds) << text << " as " << c.layout;
    }
  }
}

// Mangled log stamps (cut, spliced, bytes flipped) must give a value or a
// kInvalid fault, never a crash or a read past the end.
TEST(Parse, MangledValuesNeverCrash) {
  const std::string_view layouts[] = {"02/Jan/2006:15:04:05 -0700", "Jan _2 15:04:05", kRFC3339Nano,
                                      "Monday 002 __2 3:04:05.000 PM MST Z07:00:00"};
  const std::string_view seeds[] = {"10/Oct/2025:13:55:36 +0200", "Oct  7 13:55:36",
                                    "2025-10-07T13:55:36.25+02:00",
                                    "Tuesday 280 280 1:55:36.500 PM CEST +02:00:00"};
  uint64_t state = 42;
  auto next = [&state] {
    // A linear congruential step that relies on unsigned wraparound. The shift in the return drops
    // the low bits, which repeat with short periods in such a generator, and leaves 31 bits.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  };
  for (std::string_view layout_text : layouts) {
    const Layout layout = Layout::Compile(layout_text);
    for (int round = 0; round < 3000; ++round) {
      // The seed is drawn without regard to the layout, so a layout also meets stamps written for
      // another one.
      std::string value(seeds[next() % 4]);
      // The + 1 lets the cut keep the full length as well as leave nothing.
      value.resize(next() % (value.size() + 1));
      // The test for empty guards the modulo below, which would otherwise divide by zero after a
      // cut to length 0.
      for (int flips = next() % 4; flips > 0 && !value.empty(); --flips) {
        value[next() % value.size()] = static_cast<char>(next() % 256);
      }
      const errors::Result<Parsed> p = Parse(layout, value);
      if (!p) {
        EXPECT_TRUE(p.error().Is(errors::Code::kInvalid)) << p.error().message();
        continue;
      }
      // Fields that parse may still be refused here, as a syslog stamp is with its year 0, so both
      // outcomes are allowed and just the kind of fault is checked.
      const errors::Result<Time> t = p->ToTime(0);
      if (!t) {
        EXPECT_TRUE(t.error().Is(errors::Code::kInvalid));
      }
      (void)ParseRFC3339(value);
    }
  }
}

}  // namespace
}  // namespace korvantile::timefmt
