/*
 * Tests the system clock against std::time and the fake clock against exact values. The real clock
 * can only be checked within bounds; the fake one is moved by hand, so its wall and monotonic
 * readings are compared to the nanosecond.
 */
#include <ctime>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/clock/fake_clock.h"

namespace korvantile::clock {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

TEST(SystemClock, ReadsTheRealClocks) {
  const Clock& c = SystemClock();
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const int64_t now = c.NowUnixSeconds();
  EXPECT_GE(now, before);
  // The five seconds leave room for a slow run between the two readings.
  EXPECT_LE(now, before + 5);
  EXPECT_EQ(&c, &SystemClock());
  const int64_t m1 = c.MonotonicNanos();
  const int64_t m2 = c.MonotonicNanos();
  EXPECT_GE(m2, m1);
}

TEST(FakeClock, SetMovesWallTimeOnlyAdvanceMovesBoth) {
  FakeClock c(1786730400 * kSecond);
  EXPECT_EQ(c.NowUnixSeconds(), 1786730400);
  EXPECT_EQ(c.MonotonicNanos(), 0);

  c.Advance(90 * kSecond);
  EXPECT_EQ(c.NowUnixNanos(), (1786730400 + 90) * kSecond);
  EXPECT_EQ(c.MonotonicNanos(), 90 * kSecond);

  // Setting the wall clock back does not take monotonic time back.
  c.Set(1000 * kSecond);
  EXPECT_EQ(c.NowUnixSeconds(), 1000);
  EXPECT_EQ(c.MonotonicNanos(), 90 * kSecond);

  // A negative step moves the wall time from 1000 to 999 seconds and leaves the monotonic part
  // alone.
  c.Advance(-kSecond);
  EXPECT_EQ(c.NowUnixSeconds(), 999);
  EXPECT_EQ(c.MonotonicNanos(), 90 * kSecond);
}

TEST(FakeClock, WholeSecondsRoundDownBeforeTheEpoch) {
  const struct {
    int64_t nanos, seconds;
  } cases[] = {{0, 0}, {kSecond - 1, 0}, {-1, -1}, {-kSecond, -1}, {-kSecond - 1, -2}};
  // The last case, one nanosecond past a full second before the epoch, divides to -1 with
  // remainder -1 and so gives -2.
  for (const auto& c : cases) EXPECT_EQ(FakeClock(c.nanos).NowUnixSeconds(), c.seconds) << c.nanos;
}

TEST(FakeClock, AdvancesFromManyThreadsAddUp) {
  FakeClock c(0);
  constexpr int kThreads = 4, kSteps = 10000;
  {
    // Leaving this scope destroys the jthreads, which joins them, so the totals below are read
    // after the last Advance.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&c] {
        for (int s = 0; s < kSteps; ++s) {
          c.Advance(3);
          (void)c.NowUnixNanos();
        }
      });
    }
  }
  EXPECT_EQ(c.NowUnixNanos(), 3 * kThreads * kSteps);
  EXPECT_EQ(c.MonotonicNanos(), 3 * kThreads * kSteps);
}

}  // namespace
}  // namespace korvantile::clock
