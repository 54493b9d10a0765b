#include "cmd/korvantile-agent/stamps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "internal/timefmt/instant.h"
#include "internal/timefmt/timefmt.h"
#include "internal/timefmt/tz_testing.h"

namespace korvantile::agentmain {
namespace {

constexpr int64_t kStampSecond = timefmt::instant::kNanosPerSecond;

std::string StampInFull(int64_t unix_nanos) {
  std::string out;
  timefmt::AppendFormat(&out, timefmt::Layout::Compile(timefmt::kRFC3339),
                        timefmt::InLocalZone(unix_nanos));
  return out;
}

// Stamps every step from a start on, in one object as a report's blocks
// take them, each against the full formatting; the first difference is
// named.
void ExpectStampsAsInFull(int64_t from_nanos, int64_t step_nanos, int count) {
  LocalStamps stamps;
  std::string out;
  for (int i = 0; i < count; ++i) {
    const int64_t t = from_nanos + i * step_nanos;
    out.assign("x");  // appended after text already there
    stamps.Append(&out, t);
    ASSERT_EQ(out, "x" + StampInFull(t)) << "at " << t;
  }
}

TEST(LocalStampsTest, SameAsFormattingInFull) {
  // 2026-03-29T00:00:00Z (Berlin springs forward at 01:00Z) and
  // 2026-10-25T00:00:00Z (it falls back at 01:00Z); Sydney's changes on
  // 2026-04-05 and 2026-10-04 lie at 16:00Z the day before.
  constexpr int64_t kSpring = 1774742400;
  constexpr int64_t kAutumn = 1792886400;
  constexpr int64_t kSydneyAutumn = 1775318400;
  struct Case {
    const char* name;
    const char* tz;
    int64_t from_seconds;
  };
  const Case cases[] = {
      {"utc", "UTC0", kSpring},
      {"berlin spring", timefmt::kBerlinRules, kSpring},
      {"berlin autumn", timefmt::kBerlinRules, kAutumn},
      // A change half a minute into a minute (as early ones of real zones).
      {"change within a minute", "CET-1CEST,M3.5.0/2:00:30,M10.5.0/3", kSpring},
      {"sydney", timefmt::kSydneyRules, kSydneyAutumn},
      // Offsets of half and three quarters of an hour, and one with seconds.
      {"kolkata", "IST-5:30", kSpring},
      {"st johns", "NST3:30NDT,M3.2.0,M11.1.0", kSpring},
      {"chatham", "CHAST-12:45", kSpring},
      {"offset with seconds", "LMT-0:53:28", kSpring},
      {"before 1970", "CET-1CEST,M3.5.0,M10.5.0/3", -86400 * 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timefmt::TzForTest tz(c.tz);
    // Two hours each side of the change at steps that cross minutes at
    // every second of them, then stamps within one second and going back.
    ExpectStampsAsInFull((c.from_seconds - 7200) * kStampSecond + 123, 7 * kStampSecond + 1, 2100);
    ExpectStampsAsInFull(c.from_seconds * kStampSecond - 1, kStampSecond / 3, 400);
    ExpectStampsAsInFull((c.from_seconds + 7200) * kStampSecond, -13 * kStampSecond, 1200);
  }
  // The ends of the range, where a minute's bounds would overflow.
  timefmt::TzForTest tz(timefmt::kBerlinRules);
  ExpectStampsAsInFull(std::numeric_limits<int64_t>::max() - 150 * kStampSecond, kStampSecond, 150);
  ExpectStampsAsInFull(std::numeric_limits<int64_t>::min(), kStampSecond, 150);
}

}  // namespace
}  // namespace korvantile::agentmain
