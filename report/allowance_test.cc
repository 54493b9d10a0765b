#include "report/allowance.h"

#include <gtest/gtest.h>

namespace korvantile::report {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// 2026-03-10 12:00:00 UTC.
const Time kNoon = Time(seconds(1773144000));
const Time kMidnight = Time(seconds(1773187200));  // 2026-03-11 00:00:00 UTC

TEST(NextReset, IsTheNextUTCMidnight) {
  struct Case {
    Time at;
    Time want;
  };
  const Case cases[] = {
      {kNoon, kMidnight},
      {kMidnight - seconds(1), kMidnight},
      {kMidnight, kMidnight + hours(24)},
      {Time(seconds(0)), Time(seconds(86400))},
      {Time(seconds(-1)), Time(seconds(0))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextReset(c.at), c.want) << c.at.time_since_epoch().count();
  }
}

TEST(Allowance, NothingWithoutALimitOrAuto) {
  Allowance a(0, false);
  EXPECT_FALSE(a.Configured());
  EXPECT_FALSE(a.Allow(kNoon));
  a.Observe(kNoon, 50, 1000, Time{});
  EXPECT_FALSE(a.Allow(kNoon));
}

TEST(Allowance, DailyLimitByCountEndsAtMidnight) {
  Allowance a(100, false);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(a.Allow(kNoon)) << i;
    a.Sent(kNoon);
  }
  EXPECT_FALSE(a.Allow(kNoon));
  EXPECT_FALSE(a.Allow(kMidnight - seconds(1)));
  EXPECT_TRUE(a.Allow(kMidnight));
  EXPECT_EQ(a.sent(), 0);
}

TEST(Allowance, AutoFollowsTheServicesFigures) {
  Allowance a(0, true);
  EXPECT_TRUE(a.Allow(kNoon));
  a.Sent(kNoon);
  a.Observe(kNoon, 999, 1000, Time{});
  EXPECT_EQ(a.limit(), 1000);
  EXPECT_EQ(a.remaining(), 999);
  // An accepted report without figures only counts.
  Allowance quiet(10, false);
  quiet.Sent(kNoon);
  EXPECT_EQ(quiet.sent(), 1);
  EXPECT_EQ(quiet.remaining(), 0);
  EXPECT_TRUE(quiet.Allow(kNoon));
}

TEST(Allowance, SpentByTheServiceProbesOncePerInterval) {
  Allowance a(0, true);
  a.Observe(kNoon, 0, 1000, Time{});
  struct Step {
    int after;  // seconds after noon
    bool allow;
  };
  for (Step s : {Step{0, false}, Step{299, false}, Step{300, true}}) {
    EXPECT_EQ(a.Allow(kNoon + seconds(s.after)), s.allow) << s.after;
  }
  // The probe's answer says 0 again: a new wait from then.
  a.Observe(kNoon + seconds(300), 0, 1000, Time{});
  EXPECT_FALSE(a.Allow(kNoon + seconds(599)));
  EXPECT_TRUE(a.Allow(kNoon + seconds(600)));
  // Exhausted starts the wait too.
  a.Exhausted(kNoon + seconds(600), Time{});
  EXPECT_FALSE(a.Allow(kNoon + seconds(899)));
  EXPECT_TRUE(a.Allow(kNoon + seconds(900)));
}

TEST(Allowance, ServiceResetTimes) {
  Allowance a(0, true);
  const Time soon = kNoon + hours(3);
  a.Exhausted(kNoon, soon);
  EXPECT_EQ(a.ResetsAt(kNoon), soon);
  EXPECT_FALSE(a.Allow(kNoon + seconds(60)));
  // At the service's reset the day starts again, and the next one ends at
  // the following UTC midnight.
  EXPECT_TRUE(a.Allow(soon));
  EXPECT_EQ(a.ResetsAt(soon), kMidnight);
  // A reset already past is ignored.
  a.Observe(soon, 5, 0, soon - seconds(1));
  EXPECT_EQ(a.ResetsAt(soon), kMidnight);
}

}  // namespace
}  // namespace korvantile::report
