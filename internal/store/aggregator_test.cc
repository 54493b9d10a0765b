/*
 * Runs an Aggregator over a store opened on a database file and checks its counts against those of
 * a second Aggregator made afresh, whose first computation is a full one. Times are passed in as
 * offsets from kT0, so windows, midnights and the hourly anchor are reached without waiting. The
 * fixture pins the time zone to New York to keep local and UTC midnight apart, and the last test
 * runs random arrivals and lifts across both.
 */
#include "internal/store/aggregator.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/store/sanction_value.h"
#include "internal/store/store.h"
#include "internal/store/test_support.h"

namespace korvantile::store {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// 2026-12-15 20:00:00Z: local midnight in New York (05:00Z) and UTC midnight
// both fall within the next day of simulated time.
constexpr int64_t kStart = 1797364800;

class AggregatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because setenv may overwrite what getenv returned; an unset TZ stays
    // nullopt, which TearDown tells apart from an empty one.
    if (const char* old = getenv("TZ")) old_tz_ = old;
    setenv("TZ", "America/New_York", 1);
    tzset();
    auto store = Store::Open(dir_.File("agent.db"));
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_.emplace(std::move(*store));
  }
  void TearDown() override {
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // The value must be one that ParseValue accepts; a failed insert is reported and gives id 0.
  int64_t Add(std::string_view value, std::string_view origin, Time start, Time end,
              bool enforced = true) {
    Sanction s;
    s.value = *ParseValue(value);
    s.origin = origin;
    s.start = start;
    s.end = end;
    s.enforced = enforced;
    auto id = store_->AddSanction(s);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }

  // What a computation from scratch finds at now.
  Aggregates FullCount(Time now) {
    // A new Aggregator has no last computation, so Next must anchor; the check on full keeps this
    // from comparing one step with another. Pass the same now as the computation under test, as
    // equality takes in counted_at.
    Aggregator fresh(*store_);
    auto got = fresh.Next(now);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(got.has_value() && got->full);
    return got.has_value() ? got->aggregates : Aggregates{};
  }

  Aggregator::Outcome MustNext(Aggregator& a, Time now) {
    auto got = a.Next(now);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(Aggregator::Outcome{});
  }

  std::optional<std::string> old_tz_;
  // Declared before store_, so it outlives the store opened in it.
  TestDir dir_;
  std::optional<Store> store_;
};

const Time kT0 = FromUnixSeconds(kStart);

TEST_F(AggregatorTest, AnchorsFirstThenStepsOverArrivalsAndDepartures) {
  Aggregator a(*store_);
  const int64_t short_ban = Add("192.0.2.1", "ssh", kT0 - minutes(5), kT0 + minutes(1));
  (void)short_ban;
  auto first = MustNext(a, kT0);
  EXPECT_TRUE(first.full);
  EXPECT_EQ(first.aggregates.active_total, 1);

  auto same = MustNext(a, kT0 + seconds(2));
  EXPECT_FALSE(same.full);
  // The same counts, now taken two seconds later over the same rows; the
  // ban begun five minutes before kT0 has left the last five minutes.
  Aggregates later = first.aggregates;
  later.counted_at += 2;
  // At kT0 the five-minute window begins exactly at the ban's start and still includes it; two
  // seconds on, its edge has passed the start.
  EXPECT_EQ(later.new_5m, 1);
  later.new_5m = 0;
  EXPECT_EQ(same.aggregates, later);

  // A ban active now and a recorded-only decision arrive.
  Add("198.51.100.0/24", "ssh", kT0 + seconds(3), kT0 + hours(2));
  Add("192.0.2.9", "web", kT0 + seconds(3), kT0 + hours(2), /*enforced=*/false);
  auto stepped = MustNext(a, kT0 + seconds(4));
  EXPECT_FALSE(stepped.full);
  EXPECT_EQ(stepped.aggregates.active_total, 2);
  EXPECT_EQ(stepped.aggregates.active_ranges, 1);
  EXPECT_EQ(stepped.aggregates.by_origin, (std::map<std::string, int64_t>{{"ssh", 2}}));
  EXPECT_EQ(stepped.aggregates.historical_rows, 3);
  EXPECT_EQ(stepped.aggregates.new_1h, 2);
  EXPECT_EQ(stepped.aggregates.new_7d, 2);
  EXPECT_EQ(stepped.aggregates, FullCount(kT0 + seconds(4)));

  // The short ban ends; then the range is lifted and ssh leaves the table.
  auto ended = MustNext(a, kT0 + minutes(2));
  EXPECT_EQ(ended.aggregates.active_total, 1);
  const int64_t range_id = Add("203.0.113.7", "mail", kT0 + minutes(2), kT0 + hours(1));
  // range_id is the id of the mail ban, the fourth row; two below it is the /24, stored second.
  // The lift at minute 3 falls between the computations at 2 and 4, so the step takes it as a
  // departure.
  ASSERT_TRUE(store_->EndSanction(range_id - 2, kT0 + minutes(3), "cli", "test").has_value());
  auto lifted = MustNext(a, kT0 + minutes(4));
  EXPECT_FALSE(lifted.full);
  EXPECT_EQ(lifted.aggregates.by_origin, (std::map<std::string, int64_t>{{"mail", 1}}));
  EXPECT_EQ(lifted.aggregates.active_ranges, 0);
  EXPECT_EQ(lifted.aggregates, FullCount(kT0 + minutes(4)));
}

TEST_F(AggregatorTest, WindowsSlideAndAnchorsComeBack) {
  Aggregator a(*store_);
  Add("192.0.2.1", "ssh", kT0 - minutes(59), kT0 + hours(5));
  EXPECT_EQ(MustNext(a, kT0).aggregates.new_1h, 1);
  // 61 minutes after its start the ban leaves the last hour, not the day.
  auto later = MustNext(a, kT0 + minutes(2));
  EXPECT_FALSE(later.full);
  EXPECT_EQ(later.aggregates.new_1h, 0);
  EXPECT_EQ(later.aggregates.new_24h, 1);

  // Reaching the hour exactly is enough to anchor. The last call, at 20 seconds past, is earlier
  // than the computation at 30 and so anchors again.
  EXPECT_TRUE(MustNext(a, kT0 + hours(1)).full) << "an hour after the anchor";
  EXPECT_FALSE(MustNext(a, kT0 + hours(1) + seconds(30)).full);
  EXPECT_TRUE(MustNext(a, kT0 + hours(1) + seconds(20)).full) << "the clock went back";
}

TEST_F(AggregatorTest, AStepOutOfTrueAnchorsAtOnce) {
  Aggregator a(*store_);
  MustNext(a, kT0);
  // Stored with a start in the future: not active at its arrival.
  Add("192.0.2.1", "ssh", kT0 + minutes(1), kT0 + minutes(2));
  EXPECT_FALSE(MustNext(a, kT0 + seconds(10)).full);
  // The row arrived at 10 seconds with its start at 60 still ahead; by 90 its id is no longer
  // above max_id_, so it is not read as an arrival again.
  EXPECT_FALSE(MustNext(a, kT0 + seconds(90)).full);
  EXPECT_EQ(a.Last().active_total, 0) << "its start passed unseen";
  // Its end is a departure the steps never saw arrive.
  auto after = MustNext(a, kT0 + minutes(3));
  // The end at 120 seconds lies between the computations at 90 and 180, so the departure takes
  // active_total from 0 to -1 and the step gives way to an anchor.
  EXPECT_TRUE(after.full);
  EXPECT_EQ(after.aggregates.active_total, 0);
  EXPECT_EQ(after.aggregates, FullCount(kT0 + minutes(3)));
}

TEST_F(AggregatorTest, DetectOnlyViewCountsRecordedDecisions) {
  // Set before the first computation, because a step builds on counts taken under the flag of that
  // time.
  store_->DetectOnlyView(true);
  Aggregator a(*store_);
  MustNext(a, kT0);
  Add("192.0.2.1", "ssh", kT0, kT0 + hours(1), /*enforced=*/false);
  Add("192.0.2.2", "ssh", kT0, kT0 + hours(1), /*enforced=*/true);
  auto got = MustNext(a, kT0 + seconds(5));
  EXPECT_FALSE(got.full);
  EXPECT_EQ(got.aggregates.active_total, 1);
  EXPECT_EQ(got.aggregates.historical_rows, 2);
}

TEST_F(AggregatorTest, AFailedComputationKeepsTheLastCounts) {
  Aggregator a(*store_);
  Add("192.0.2.1", "ssh", kT0, kT0 + hours(1));
  const Aggregates before = MustNext(a, kT0).aggregates;
  ASSERT_TRUE(store_->Close().has_value());
  // The closed store already fails the first query in Compute, before a count is touched.
  auto got = a.Next(kT0 + seconds(5));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("store: aggregates: ")) << got.error().message();
  EXPECT_EQ(a.Last(), before);
  EXPECT_FALSE(Aggregator::IsNegativeDelta(got.error()));
}

// A day and a half of arrivals, lifts and natural ends across both
// midnights: after every computation the counts equal a full count.
TEST_F(AggregatorTest, MatchesAFullCountThroughADayOfTraffic) {
  // The seed is fixed so that a failing round fails again on the next run.
  std::mt19937 rng(20261216);
  const char* origins[] = {"ssh", "web", "mail", "fleet:a/b"};
  std::vector<int64_t> ids;
  Aggregator a(*store_);
  Time now = kT0;
  int steps = 0;
  bool crossed_local = false, crossed_utc = false;
  for (int round = 0; round < 220; ++round) {
    const Time prev = now;
    // Gaps of 60 to 659 seconds, about six minutes on average, bring 220 rounds to some 22 hours;
    // UTC midnight is 4 hours after kT0 and the local one 9.
    now += seconds(60 + rng() % 600);
    crossed_local |= Midnight(now, Zone::kLocal) != Midnight(prev, Zone::kLocal);
    crossed_utc |= Midnight(now, Zone::kUTC) != Midnight(prev, Zone::kUTC);
    for (unsigned n = rng() % 4; n > 0; --n) {
      // Drawn from the time between prev and now: a start still ahead would go unseen by later
      // steps and break the match.
      const Time start = prev + seconds(rng() % std::max<int64_t>(1, (now - prev).count()));
      const bool range = rng() % 5 == 0;
      const std::string value = range ? "198.51." + std::to_string(rng() % 256) + ".0/24"
                                      : "192.0.2." + std::to_string(rng() % 256);
      ids.push_back(Add(value, origins[rng() % 4], start, start + minutes(5 + rng() % 300),
                        rng() % 6 != 0));
    }
    if (!ids.empty() && rng() % 3 == 0) {
      const int64_t id = ids[rng() % ids.size()];
      // Not before prev, since departures begin there and Next does not look for lifts behind the
      // last computation.
      const Time at = prev + seconds(rng() % std::max<int64_t>(1, (now - prev).count()));
      ASSERT_TRUE(store_->EndSanction(id, at, "cli", "simulated").has_value());
    }
    auto got = MustNext(a, now);
    steps += got.full ? 0 : 1;
    ASSERT_EQ(got.aggregates, FullCount(now)) << "round " << round;
  }
  EXPECT_TRUE(crossed_local);
  EXPECT_TRUE(crossed_utc);
  // Hourly anchors leave some 200 of the 220 rounds to steps; a run that mostly anchored would
  // match FullCount without testing Step.
  EXPECT_GT(steps, 150);
}

}  // namespace
}  // namespace korvantile::store
