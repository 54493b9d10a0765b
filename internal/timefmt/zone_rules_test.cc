/*
 * Checks which offset a wall time is read with, setting TZ to rules written in full so that the
 * results do not depend on the machine's zone. A table covers single cases, a sweep compares each
 * minute around Berlin's two changes with localtime_r, and a threaded test shares one cache. The
 * last test goes through Parsed::ToTimeIn. In each test TZ is set before the first lookup, because
 * a ZoneRules keeps answers from the zone in force when they were cached.
 */
#include "internal/timefmt/zone_rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include "internal/timefmt/civil.h"
#include "internal/timefmt/parsed.h"
#include "internal/timefmt/tz_testing.h"

namespace korvantile::timefmt {
namespace {

// Seconds of a civil time taken as if at UTC. With an offset already subtracted, the same number
// is a Unix time, which is how the last test uses it.
int64_t Wall(int64_t y, int mo, int d, int h, int mi) {
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60;
}

constexpr const char* kBerlin = kBerlinRules;
constexpr const char* kSydney = kSydneyRules;
constexpr const char* kTokyo = kTokyoRules;

TEST(ZoneRules, OffsetOfTheStampsOwnDate) {
  struct Case {
    const char* name;
    const char* tz;
    int64_t wall;
    int want;
  };
  // In the repeated hour, 02:30 could be 00:30Z at 7200 or 01:30Z at 3600, and the earlier one is
  // wanted. The 1969 row is wall second -1800, whose hour must round down to -1 and not to 0.
  const Case cases[] = {
      {"winter", kBerlin, Wall(2026, 3, 28, 12, 0), 3600},
      {"summer", kBerlin, Wall(2026, 6, 1, 12, 0), 7200},
      {"the night of the change forward, before it", kBerlin, Wall(2026, 3, 29, 1, 30), 3600},
      {"in the gap forward: the offset before the change", kBerlin, Wall(2026, 3, 29, 2, 30),
       3600},
      {"the first minute after the gap", kBerlin, Wall(2026, 3, 29, 3, 0), 7200},
      {"the hour before the repeated one", kBerlin, Wall(2026, 10, 25, 1, 59), 7200},
      {"the repeated hour: the earlier reading", kBerlin, Wall(2026, 10, 25, 2, 30), 7200},
      {"after the repeated hour", kBerlin, Wall(2026, 10, 25, 3, 0), 3600},
      {"southern summer", kSydney, Wall(2026, 1, 15, 12, 0), 39600},
      {"southern repeated hour", kSydney, Wall(2026, 4, 5, 2, 30), 39600},
      {"a zone with no changes", kTokyo, Wall(2026, 3, 29, 2, 30), 32400},
      {"before 1970", kBerlin, Wall(1969, 12, 31, 23, 30), 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TzForTest zone(c.tz);
    // New for each case: cached answers are keyed by the hour alone, so one filled under Berlin
    // would also be given for Sydney.
    const ZoneRules rules;
    EXPECT_EQ(rules.OffsetOfWall(c.wall), c.want);
    EXPECT_EQ(rules.OffsetOfWall(c.wall), c.want);  // from the cache
  }
}

TEST(ZoneRules, EveryMinuteOfTheChangingDaysMatchesTheLibrary) {
  // Cached or worked out, each wall time read with its offset gives an
  // instant the C library shows at that wall time (outside the gap).
  TzForTest zone(kBerlin);
  const ZoneRules rules;
  for (const int64_t day : {Wall(2026, 3, 29, 0, 0), Wall(2026, 10, 25, 0, 0)}) {
    // Runs 49 hours, from an hour before midnight to the end of the following day, so that hours
    // well clear of the change are covered too.
    for (int64_t wall = day - 3600; wall < day + 2 * 86400; wall += 60) {
      const std::optional<int> offset = rules.OffsetOfWall(wall);
      ASSERT_TRUE(offset.has_value());
      const std::time_t t = static_cast<std::time_t>(wall - *offset);
      std::tm tm{};
      ASSERT_NE(localtime_r(&t, &tm), nullptr);
      // A wall time in the gap cannot read back as itself: 02:30 at 3600 is 01:30Z, which the
      // library shows as 03:30 at 7200.
      const bool in_gap = wall >= Wall(2026, 3, 29, 2, 0) && wall < Wall(2026, 3, 29, 3, 0);
      if (in_gap) continue;
      EXPECT_EQ(tm.tm_gmtoff, *offset) << wall;
      EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60, ((wall % 86400) + 86400) % 86400) << wall;
    }
  }
}

TEST(ZoneRules, OneObjectServesManyThreads) {
  // Readers on several threads share the cache: each sees the answer a
  // fresh object gives, whoever filled the slot.
  TzForTest zone(kBerlin);
  const ZoneRules shared;
  const ZoneRules fresh;
  std::vector<int> want;
  const int64_t from = Wall(2026, 3, 20, 0, 0);
  // Worked out on one thread before the readers start. The 480 hours cross the change of 29 March
  // and outnumber the 256 slots, so hours 256 apart keep replacing each other while the threads
  // read.
  for (int64_t h = 0; h < 24 * 20; ++h) want.push_back(*fresh.OffsetOfWall(from + h * 3600 + 1800));
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it; the other captures are references that
    // stay valid until the joins.
    readers.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Starts 0, 1 and 2 with a step of 3 cover every hour between them, and the fourth thread
        // repeats the first one's hours, so slots are contended.
        for (size_t h = static_cast<size_t>(t); h < want.size(); h += 3) {
          if (shared.OffsetOfWall(from + static_cast<int64_t>(h) * 3600 + 1800) != want[h]) ++wrong;
        }
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ZoneRules, ParsedStampTakesTheRulesOfItsDate) {
  TzForTest zone(kBerlin);
  // ref keeps a bare pointer to this object, so it must outlive ref.
  const ZoneRules rules;
  // A reference after the spring change, in summer time.
  const Time ref{1'774'756'800LL * 1'000'000'000, 7200, "CEST", &rules};
  Parsed p;
  p.year = 2026;
  p.month = 3;
  p.day = 29;
  p.hour = 1;
  p.minute = 30;
  auto t = p.ToTimeIn(ref);
  ASSERT_TRUE(t.has_value());
  // 01:30 comes before the change at 02:00, so the winter offset applies and gives 00:30Z, not
  // 23:30Z of the day before.
  EXPECT_EQ(t->unix_nanos, (Wall(2026, 3, 29, 0, 30)) * 1'000'000'000);
  EXPECT_EQ(t->offset_seconds, 3600);
  // Without rules, the reference's offset; with an offset read, that one.
  EXPECT_EQ(p.ToTimeIn(Time{ref.unix_nanos, 7200, "CEST"})->unix_nanos,
            Wall(2026, 3, 28, 23, 30) * 1'000'000'000);
  // An offset of 0 that was read still counts as known: has_offset decides, not the number, and
  // the rules are not asked.
  p.has_offset = true;
  p.offset_seconds = 0;
  EXPECT_EQ(p.ToTimeIn(ref)->unix_nanos, Wall(2026, 3, 29, 1, 30) * 1'000'000'000);
}

}  // namespace
}  // namespace korvantile::timefmt
