/*
 * Checks the calendar conversions against a day-by-day walk and known dates, then time offsets and
 * the local zone. The walk keeps its own date, weekday and day of year, while the anchors fix
 * where day 0 lies. The zone test changes TZ for the whole process and puts it back before it
 * ends.
 */
#include "internal/timefmt/civil.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/timefmt/timefmt.h"

namespace korvantile::timefmt {
namespace {

// Walks the calendar one day at a time from 1600-01-01 to 2400-12-31 and
// checks both conversions against the walk.
TEST(Civil, DayCountsAgreeWithACalendarWalk) {
  int64_t year = 1600;
  int month = 1, day = 1, weekday = 6;  // 1600-01-01 was a Saturday
  int yday = 1;
  // The starting count comes from DaysFromCivil itself, so the walk proves the steps between days,
  // not the origin. It covers two full 400-year cycles and the year 2400.
  for (int64_t days = DaysFromCivil(1600, 1, 1); year <= 2400; ++days) {
    // ASSERT stops at the first mismatch; otherwise one slip could be reported for each later day.
    ASSERT_EQ(DaysFromCivil(year, month, day), days) << year << "-" << month << "-" << day;
    const Civil c = CivilFromDays(days);
    ASSERT_EQ(c.year, year);
    ASSERT_EQ(c.month, month);
    ASSERT_EQ(c.day, day);
    ASSERT_EQ(c.weekday, weekday);
    ASSERT_EQ(c.yday, yday);
    weekday = (weekday + 1) % 7;
    ++yday;
    if (++day > DaysInMonth(year, month)) {
      day = 1;
      if (++month > 12) month = 1, ++year, yday = 1;
    }
  }
}

TEST(Civil, Anchors) {
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  // Thirty years of 365 days, 7 leap days, and 60 days for January and February 2000 make 11017.
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(CivilFromDays(DaysFromCivil(2006, 1, 2)).weekday, 1);  // the reference Monday
  EXPECT_EQ(DaysFromCivil(1, 1, 1), -719162);
  struct Case {
    int64_t year;
    int month, days;
  };
  const Case cases[] = {{2024, 2, 29}, {2023, 2, 28},  {1900, 2, 28}, {2000, 2, 29},
                        {2025, 4, 30}, {2025, 12, 31}, {2025, 0, 0},  {2025, 13, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(DaysInMonth(c.year, c.month), c.days) << c.year << "-" << c.month;
}

TEST(Civil, ToCivilUsesTheTimesOffset) {
  // 2025-10-07 11:55:36.5 UTC shown at +02:00 and at -10:00.
  const int64_t nanos = 1759838136LL * 1'000'000'000 + 500'000'000;
  const Civil east = ToCivil(Time{nanos, 7200, ""});
  EXPECT_EQ(east.day, 7);
  EXPECT_EQ(east.hour, 13);
  EXPECT_EQ(east.nanosecond, 500'000'000);
  const Civil west = ToCivil(Time{nanos, -36000, ""});
  EXPECT_EQ(west.day, 7);
  EXPECT_EQ(west.hour, 1);
  // One nanosecond before the epoch must round down to second -1 with 999,999,999 left over, not
  // toward zero.
  const Civil before = ToCivil(Time{-1, 0, ""});
  EXPECT_EQ(before.year, 1969);
  EXPECT_EQ(before.second, 59);
  EXPECT_EQ(before.nanosecond, 999'999'999);
}

TEST(LocalZone, FollowsTheProcessZone) {
  // A zone rule written out in full needs no zone files.
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv.
  const std::string saved = old != nullptr ? old : "";
  // POSIX zone rules count hours west of UTC, so -3 means three hours east, or 10800 seconds.
  setenv("TZ", "XYZ-3", 1);
  tzset();
  EXPECT_EQ(LocalOffsetSeconds(1786730400), 10800);
  const Time t = InLocalZone(1786730400LL * 1'000'000'000);
  EXPECT_EQ(t.offset_seconds, 10800);
  EXPECT_EQ(t.zone, "XYZ");
  EXPECT_EQ(Format(Layout::Compile("15:04 MST -07:00"), t), "21:00 XYZ +03:00");
  // An unset TZ differs from an empty one, so each case is restored its own way. The checks above
  // use EXPECT, which does not return early and skip this.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace korvantile::timefmt
