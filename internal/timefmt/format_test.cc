/*
 * Checks the text written for a Time, by comparing whole strings against tables of cases. One test
 * compiles a layout for each row and formats a moment with it, covering the elements, the zone
 * fallbacks and the extremes of the instant and offset ranges. The other runs the two RFC 3339
 * writers, one on plain second counts and one on a Time with nanoseconds and an offset. The rows
 * share a fixed October moment or build their own through a small helper.
 */
#include <climits>
#include <cstdint>

#include <gtest/gtest.h>

#include "internal/duration/duration.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::timefmt {
namespace {

using duration::kSecond;

// 2025-10-07 13:55:36.5 at +02:00 (a Tuesday, day 280 of the year).
const Time kOctober{1759838136 * kSecond + 500'000'000, 7200, "CEST"};

// The nanoseconds are added to the seconds, so a moment before the epoch takes a negative second
// and a positive fraction: At(-1, 500'000'000, 0) is half a second before it. The product must fit
// int64_t, which is why the range ends below are built as a Time directly.
Time At(int64_t unix_seconds, int64_t nanos, int offset, std::string zone = "") {
  return Time{unix_seconds * kSecond + nanos, offset, std::move(zone)};
}

TEST(Format, WritesEachElement) {
  struct Case {
    std::string_view layout;
    Time t;
    std::string_view want;
  };
  // 1231115400 is 00:30:00 on 5 January 2009, picked up by rows that need single-digit fields,
  // midnight as 12 and a day of the year below 10. The INT_MIN row splits 2147483648 seconds into
  // 596523 hours, 14 minutes and 8 seconds.
  const Case cases[] = {
      {"02/Jan/2006:15:04:05 -0700", kOctober, "07/Oct/2025:13:55:36 +0200"},
      {"Jan _2 15:04:05", kOctober, "Oct  7 13:55:36"},
      {"Jan _2 15:04:05", At(1760097336, 0, 7200), "Oct 10 13:55:36"},
      {"2006-01-02T15:04:05Z07:00", kOctober, "2025-10-07T13:55:36+02:00"},
      {"2006-01-02T15:04:05Z07:00", At(1786730400, 0, 0), "2026-08-14T18:00:00Z"},
      {"Monday, January 2, 2006 3:04:05 PM MST", kOctober,
       "Tuesday, October 7, 2025 1:55:36 PM CEST"},
      {"Mon Jan _2 15:04:05 MST 2006", At(1786730400, 0, 0), "Fri Aug 14 18:00:00 UTC 2026"},
      {"MST", At(0, 0, 3600), "+0100"},
      {"MST", At(0, 0, -12600), "-0330"},
      {"06 1 2 3 4 5 pm", At(1231115400, 0, 0), "09 1 5 12 30 0 am"},
      {"3:04 PM", At(1231156800, 0, 0), "12:00 PM"},
      {"03:04 PM", At(1231115400 + 3600, 0, 0), "01:30 AM"},
      {"002 __2", kOctober, "280 280"},
      {"002 __2", At(1231115400, 0, 0), "005   5"},
      {"15:04:05.000", kOctober, "13:55:36.500"},
      {"15:04:05,000", kOctober, "13:55:36,500"},
      {"15:04:05.999", kOctober, "13:55:36.5"},
      {"15:04:05.999", At(0, 0, 0), "00:00:00"},
      {"05.000", At(0, 123'456'789, 0), "00.123"},
      {"05.999999999", At(0, 123'456'789, 0), "00.123456789"},
      {"05.000000000", At(0, 100'000'000, 0), "00.100000000"},
      {"-0700|-07:00|-07|-070000|-07:00:00", At(0, 0, -25200),
       "-0700|-07:00|-07|-070000|-07:00:00"},
      {"-0700|-07:00:00|Z070000", At(0, 0, 19845), "+0530|+05:30:45|+053045"},
      {"Z0700|Z07:00|Z07|Z070000|Z07:00:00", At(0, 0, 0), "Z|Z|Z|Z|Z"},
      {"-0700|-07", At(0, 0, 0), "+0000|+00"},
      // Before the epoch the fields still count forward within the second.
      {"2006-01-02T15:04:05.999999999Z07:00", At(-1, 500'000'000, 0), "1969-12-31T23:59:59.5Z"},
      {"hello", kOctober, "hello"},
      // The ends of the nanosecond range, and offsets far outside any real zone.
      {"2006-01-02T15:04:05.999999999Z07:00", Time{INT64_MIN, 0, ""},
       "1677-09-21T00:12:43.145224192Z"},
      {"2006-01-02T15:04:05.999999999Z07:00", Time{INT64_MAX, 0, ""},
       "2262-04-11T23:47:16.854775807Z"},
      {"Mon 002 3PM", Time{INT64_MIN, 0, ""}, "Tue 264 12AM"},
      {"-07:00:00|MST", At(0, 0, INT_MIN), "-596523:14:08|-59652314"},
      {"Z07:00:00|MST", At(0, 0, INT_MAX), "+596523:14:07|+59652314"},
  };
  for (const Case& c : cases) {
    // The layout is printed on a failure, since the rows share this one line.
    EXPECT_EQ(Format(Layout::Compile(c.layout), c.t), c.want) << c.layout;
  }
}

TEST(Format, RFC3339Writers) {
  struct SecondsCase {
    int64_t seconds;
    std::string_view want;
  };
  // The row for -1 needs the borrow from the previous day; the last two rows are the final second
  // of year 9999 and the first of year 1.
  const SecondsCase seconds_cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1786730400, "2026-08-14T18:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
  };
  for (const SecondsCase& c : seconds_cases) EXPECT_EQ(FormatRFC3339(c.seconds), c.want);

  struct NanoCase {
    Time t;
    std::string_view want;
  };
  // The fraction takes as many digits as it needs: none for zero, one for half a second, nine for
  // a single nanosecond. The offset moves the clock fields too, so 18:00 UTC reads 20:00 at
  // +02:00.
  const NanoCase nano_cases[] = {
      {At(1786730400, 0, 0), "2026-08-14T18:00:00Z"},
      {At(1786730400, 500'000'000, 7200), "2026-08-14T20:00:00.5+02:00"},
      {At(1786730400, 1, -3600), "2026-08-14T17:00:00.000000001-01:00"},
  };
  for (const NanoCase& c : nano_cases) EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
}

}  // namespace
}  // namespace korvantile::timefmt
