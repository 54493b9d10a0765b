#include "internal/eval/sweep_levels.h"

#include <gtest/gtest.h>

namespace korvantile::eval {
namespace {

constexpr int64_t kStep = kLevelStep;
constexpr int64_t kT0 = 1797292800'000'000'000;  // a first group's time

// The level of a bucket is a lower bound of what it holds, whatever the
// base did since: a bucket is due at every cut above what it holds, and
// not due once a look set it exact, unless the byte cannot reach so far.
TEST(SweepLevelsTest, ABucketIsDueAtEveryCutPastWhatItHolds) {
  struct Case {
    const char* name;
    int64_t held;       // the oldest newest line of the bucket, after its look
    int64_t cut;        // a walk with this cut (the base moves on)
    bool due_before;    // due at a cut a step before what it holds
    bool due_after;     // due at a cut just after what it holds
  };
  const Case cases[] = {
      {"near the first group", kT0 + 5 * kStep, kT0, false, true},
      {"an hour on", kT0 + 130 * kStep, kT0 + 129 * kStep, false, true},
      {"far beyond the byte", kT0 + 4000 * kStep, kT0, true, true},
      {"far beyond, the base moved up", kT0 + 4000 * kStep, kT0 + 3990 * kStep, false, true},
      {"before the base", kT0 - 200 * kStep, kT0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SweepLevels l;
    l.Note(8, 3, kT0);
    l.Advance(8, c.cut);
    l.Set(3, c.held);
    EXPECT_LE(l.Bound(3), c.held);
    EXPECT_EQ(l.Due(3, c.held - kStep), c.due_before);
    EXPECT_EQ(l.Due(3, c.held + 1), c.due_after);
    // The base moving up a long way later keeps the bound below the truth.
    l.Advance(8, c.held + 300 * kStep);
    EXPECT_LE(l.Bound(3), c.held);
    EXPECT_TRUE(l.Due(3, c.held + 1));
  }
}

TEST(SweepLevelsTest, EmptyBucketsAreNeverDueAndARehashMarksEveryBucket) {
  SweepLevels l;
  l.Note(4, 1, kT0 + 10 * kStep);
  // Until a look, a bucket of a new table is due at any cut.
  EXPECT_TRUE(l.Due(2, kT0));
  l.Set(2, INT64_MAX);
  l.Set(1, kT0 + 10 * kStep);
  EXPECT_FALSE(l.Due(2, INT64_MAX));
  EXPECT_FALSE(l.Due(1, kT0 + 10 * kStep));
  // A group made lowers its bucket's bound.
  l.Note(4, 1, kT0);
  EXPECT_TRUE(l.Due(1, kT0 + 1));
  // The table rehashed to 8 buckets: every bucket is looked into once.
  l.Note(8, 5, kT0 + 100 * kStep);
  for (size_t b = 0; b < 8; ++b) EXPECT_TRUE(l.Due(b, kT0)) << b;
}

}  // namespace
}  // namespace korvantile::eval
