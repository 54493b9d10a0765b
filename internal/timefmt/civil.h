// Civil is a calendar date and wall-clock time in the proleptic Gregorian
// calendar, with the exact conversions to and from day counts that the
// layouts use (no dependence on the C library's time zone functions).
//
// Contract: days are counted from 1970-01-01 (day 0), negative before it;
// months 1-12, days 1-31, weekday 0 = Sunday, yday 1-366. The conversions are
// exact for years within +-10^12 and day counts within +-3*10^14, which covers
// every int64 count of seconds; far beyond that the arithmetic overflows.
//
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <cstdint>

#include "internal/timefmt/time.h"

namespace korvantile::timefmt {

struct Civil {
  int64_t year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int weekday = 4;  // 1970-01-01 was a Thursday
  int yday = 1;
};

bool IsLeapYear(int64_t year);
// The number of days of month (1-12) in year; 0 for a month out of range.
int DaysInMonth(int64_t year, int month);

// Days since 1970-01-01 of the given date (month 1-12, day 1-31, not checked
// against the month's length).
int64_t DaysFromCivil(int64_t year, int month, int day);
// The date of a day count, with weekday and yday; the time fields are 0.
Civil CivilFromDays(int64_t days);

// The civil fields of t in its own offset.
Civil ToCivil(const Time& t);

}  // namespace korvantile::timefmt
