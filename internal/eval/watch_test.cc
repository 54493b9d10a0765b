/*
 * Checks the evaluator's watch list and flow counts on made-up lines under a fake clock. Each test
 * builds its own evaluator through Make, feeds it lines at offsets in seconds from kBase, and
 * compares what it offers with numbers worked out from those offsets. The watch tests pass `now`
 * themselves and steer the result through hooks; the flow tests take the table out, put it back,
 * or rebuild it from a restored snapshot.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/clock/fake_clock.h"
#include "internal/eval/evaluator.h"
#include "internal/eval/test_support.h"

namespace korvantile::eval {
namespace {

using testing::kBase;
using testing::kSec;
using testing::Lines;
using testing::MakeRule;

class WatchTest : public ::testing::Test {
 protected:
  // With a negative weight among the parsers, a threshold reached by lines
  // out of order waits as a verdict, so its lines stay remembered.
  std::unique_ptr<Evaluator> Make(std::vector<std::string> thresholds,
                                  std::vector<std::string> parsers = {"fail", "ok:-1"}) {
    Options o;
    // The evaluator gets a pointer to the fixture's clock. Evaluators are locals of the test
    // bodies, so they are gone before the clock is.
    o.clock = &clock_;
    return std::move(*Evaluator::New({MakeRule("ssh", thresholds, parsers)}, o));
  }
  void Feed(Evaluator& e, int n, const std::string& rest, double start = 0) {
    for (int i = 0; i < n; ++i) e.Process(lines_.At(start + i, "fail", rest));
  }
  // The same lines, newest first: out of order.
  void FeedBackwards(Evaluator& e, int n, const std::string& rest) {
    for (int i = n - 1; i >= 0; --i) e.Process(lines_.At(i, "fail", rest));
  }

  clock::FakeClock clock_{kBase};
  Lines lines_;
};

TEST_F(WatchTest, ListsOffendersApproachingTheirNeed) {
  struct Case {
    const char* name;
    int lines;
    bool exempt;
    bool banned;
    bool listed;
  };
  const Case cases[] = {
      {"4 of 5", 4, false, false, true},
      {"5 of 5 is left to the decider", 5, false, false, false},
      {"5 of 5 but exempt", 5, true, false, true},
      {"banned", 4, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Make({"5/10m"});
    // Arrival order is reversed here, yet `first` and `last` below must still be the earliest and
    // latest line times.
    FeedBackwards(*e, c.lines, "203.0.113.7");
    WatchHooks hooks;
    hooks.exempted = [&](std::string_view) { return c.exempt; };
    hooks.banned = [&](std::string_view) { return c.banned; };
    const auto& list = e->WatchSinceFor(kBase + 10 * kSec, 0, hooks);
    ASSERT_EQ(list.size(), c.listed ? 1u : 0u);
    if (c.listed) {
      EXPECT_EQ(list[0].key, "203.0.113.7");
      EXPECT_EQ(list[0].count, c.lines);
      EXPECT_EQ(list[0].need, 5);
      EXPECT_EQ(list[0].first, kBase);
      EXPECT_EQ(list[0].last, kBase + (c.lines - 1) * kSec);
    }
  }
}

TEST_F(WatchTest, OneRecordPerRuleUnderTheClosestThreshold) {
  auto e = Make({"20/1d", "5/10m"}, {"fail"});
  Feed(*e, 4, "203.0.113.7");
  const auto& list = e->WatchSinceFor(kBase + 10 * kSec, 0, {});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].threshold, "5/10m");
  ASSERT_EQ(list[0].progress.size(), 2u);
  EXPECT_EQ(list[0].progress[0].threshold, "20/1d");
  EXPECT_EQ(list[0].progress[0].count, 4);
  // Both thresholds saw the same 4 lines: 4/5 is nearer than 4/20, so the record is under "5/10m"
  // while progress keeps the order in which the thresholds were given.
  EXPECT_EQ(list[0].progress[0].need, 20);
  EXPECT_EQ(list[0].progress[1].count, 4);
}

TEST_F(WatchTest, RecentLinesSinceWhatWasDelivered) {
  struct Case {
    int64_t since;
    std::vector<int64_t> want_seconds;
  };
  // The 12 lines fall on seconds 0 to 11. With 0 the cap on lines leaves the five newest, 7 to 11;
  // with second 9 only strictly later lines count, so 10 and 11.
  const Case cases[] = {
      {0, {7, 8, 9, 10, 11}}, {kBase + 9 * kSec, {10, 11}},  // after the third newest
  };
  for (const Case& c : cases) {
    auto e = Make({"20/1h"});
    Feed(*e, 12, "203.0.113.7 path /" + std::string(600, 'x'));
    WatchHooks hooks;
    hooks.since = [&](std::string_view, std::string_view) { return c.since; };
    const auto& list = e->WatchSinceFor(kBase + 20 * kSec, 0, hooks);
    // ASSERT rather than EXPECT: list[0] below would read past the end of an empty list.
    ASSERT_EQ(list.size(), 1u);
    std::vector<int64_t> got;
    for (const auto& l : list[0].lines) got.push_back((l.unix_nanos - kBase) / kSec);
    EXPECT_EQ(got, c.want_seconds);
    // The 600-character path makes the line longer than the limit, so the raw text is cut to
    // exactly that size, while the fields still hold the address.
    EXPECT_EQ(list[0].lines[0].raw.size(), kMaxWatchedRaw);
    EXPECT_EQ(list[0].lines[0].fields.at("ip"), "203.0.113.7");
  }
}

TEST_F(WatchTest, SameStateGivesAShortRecordAndLimitKeepsTheNewest) {
  auto e = Make({"20/1h"});
  Feed(*e, 2, "203.0.113.1", 0);
  // These lines fall on seconds 5 and 6, after the other address's 0 and 1, so a limit of 1 keeps
  // this one.
  Feed(*e, 2, "203.0.113.2", 5);
  WatchHooks hooks;
  hooks.same = [](std::string_view, std::string_view key, int64_t count, int64_t need, int64_t,
                  int64_t) { return key == "203.0.113.2" && count == 2 && need == 20; };
  const auto& list = e->WatchSinceFor(kBase + 20 * kSec, 1, hooks);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].key, "203.0.113.2");
  EXPECT_TRUE(list[0].same);
  EXPECT_TRUE(list[0].lines.empty());
}

TEST_F(WatchTest, FlowCountsOverflowPastTheirKeyLimit) {
  auto e = Make({"100/1h"}, {"fail"});
  for (size_t i = 0; i < kMaxFlowKeys; ++i) {
    // Splitting i into two octets gives every round its own address, so the table is exactly full
    // after the loop.
    Feed(*e, 1, "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  Feed(*e, 3, "198.51.100.1");
  Feed(*e, 1, "10.0.0.0");
  FlowTable t = e->Flow();
  // The overflow key comes on top of the limit, hence the one more.
  EXPECT_EQ(t.size(), kMaxFlowKeys + 1);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((t[FlowKey{"", false}]), 3);
  EXPECT_EQ((t[FlowKey{"10.0.0.0", false}]), 2);
  EXPECT_TRUE(e->Flow().empty());
  e->Unflow(t);
  Feed(*e, 1, "198.51.100.1");
  FlowTable u = e->Flow();
  // 3 put back by Unflow and 1 from the line just fed.
  EXPECT_EQ((u[FlowKey{"", false}]), 4);  // a new key past the limit is overflow again
  EXPECT_EQ((u[FlowKey{"10.0.0.0", false}]), 2);
}

TEST_F(WatchTest, BackfillCountsLinesOlderThanTheEvaluator) {
  auto a = Make({"100/1h"}, {"fail"});
  Feed(*a, 3, "203.0.113.7", 0);
  Feed(*a, 2, "203.0.113.7", 60);
  // The second evaluator is made an hour after kBase, so all five lines, at seconds 0 to 2 and 60
  // to 61, are older than it.
  clock_.Set(kBase + 3600 * kSec);
  auto b = Make({"100/1h"}, {"fail"});
  ASSERT_TRUE(b->Restore(*a->Snapshot(), kBase + 100 * kSec, nullptr));
  // A later time than the evaluator's making counts from the making only.
  auto minutes = b->FlowBackfill(kBase + 7200 * kSec);
  // A cut at second 30 leaves just the first minute's three lines.
  EXPECT_TRUE(b->FlowBackfill(kBase + 30 * kSec).size() == 1u);
  ASSERT_EQ(minutes.size(), 2u);
  // Backfill keys are the unix seconds at which a minute starts, so these lookups need kBase to
  // lie on a whole minute.
  const int64_t m0 = kBase / kSec;
  EXPECT_EQ((minutes[m0][FlowKey{"203.0.113.7", false}]), 3);
  EXPECT_EQ((minutes[m0 + 60][FlowKey{"203.0.113.7", false}]), 2);
}

}  // namespace
}  // namespace korvantile::eval
