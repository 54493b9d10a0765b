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

class SnapshotTest : public ::testing::Test {
 protected:
  std::unique_ptr<Evaluator> Make(std::vector<std::string> thresholds, Options o = {}) {
    o.clock = &clock_;
    auto e = Evaluator::New({MakeRule("ssh", thresholds, {"fail", "ok:-1"})}, std::move(o));
    EXPECT_TRUE(e);
    return std::move(*e);
  }
  // The rule has negative weights: a reached threshold waits as a verdict.
  static std::vector<Trigger> Decide(Evaluator& e, const Event& ev) {
    std::vector<Trigger> out = e.Process(ev);
    for (Trigger& t : e.Flush()) out.push_back(std::move(t));
    return out;
  }
  FieldsFn Fields() {
    return [this](std::string_view p, std::string_view raw) {
      return lines_.engine().FieldsOf(p, raw);
    };
  }

  clock::FakeClock clock_{kBase};
  Lines lines_;
};

TEST_F(SnapshotTest, RoundTripKeepsGroupsWithPositiveLines) {
  auto a = Make({"100/1h", "1000/1d"});
  for (int i = 0; i < 5; ++i)
    a->Process(lines_.At(i, "fail", "203.0.113.7 user \xff" + std::to_string(i)));
  a->Process(lines_.At(6, "ok", "203.0.113.7"));
  a->Process(lines_.At(7, "ok", "198.51.100.9"));  // only negative lines: not saved
  auto bytes = a->Snapshot();
  ASSERT_TRUE(bytes);

  auto b = Make({"100/1h", "1000/1d"});
  auto n = b->Restore(*bytes, kBase + 10 * kSec, Fields());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 12);
  EXPECT_EQ(b->Events(), 12);
  auto again = b->Snapshot();
  ASSERT_TRUE(again);
  // Same lines in the same order (the saved time aside, which the clock fixes).
  EXPECT_EQ(*again, *bytes);
  auto f = b->Forget("203.0.113.7", kBase);
  EXPECT_EQ(f, 12);
}

TEST_F(SnapshotTest, RestoredFieldsAreDerivedAgain) {
  auto a = Make({"6/1h"});
  for (int i = 0; i < 5; ++i)
    a->Process(lines_.At(i, "fail", "203.0.113.7 user u" + std::to_string(i)));
  auto b = Make({"6/1h"});
  ASSERT_TRUE(b->Restore(*a->Snapshot(), kBase, Fields()));
  auto t = Decide(*b, lines_.At(6, "fail", "203.0.113.7"));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].evidence[0].fields.Get("user"), "u0");
  EXPECT_EQ(t[0].evidence[0].raw, "fail from 203.0.113.7 user u0");

  auto c = Make({"6/1h"});  // without a fields function: the raw line stays
  ASSERT_TRUE(c->Restore(*a->Snapshot(), kBase, nullptr));
  t = Decide(*c, lines_.At(6, "fail", "203.0.113.7"));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].evidence[0].fields.Get("user"), "");
  EXPECT_EQ(t[0].evidence[0].raw, "fail from 203.0.113.7 user u0");
}

TEST_F(SnapshotTest, OldLinesAndUnknownRulesAreDropped) {
  auto a = Make({"100/10m", "1000/1d"});
  for (int i = 0; i < 3; ++i) a->Process(lines_.At(i, "fail", "203.0.113.7"));
  auto bytes = *a->Snapshot();
  // An hour later only the day's threshold keeps its lines.
  auto b = Make({"100/10m", "1000/1d"});
  EXPECT_EQ(*b->Restore(bytes, kBase + 3600 * kSec, Fields()), 3);
  // One threshold fewer: only ssh#0 exists, and takes the lines of ssh#0.
  auto c = Make({"100/1d"});
  EXPECT_EQ(*c->Restore(bytes, kBase, Fields()), 3);
}

TEST_F(SnapshotTest, RestoreOverExistingGroupsKeepsTheCount) {
  auto a = Make({"100/1h"});
  for (int i = 0; i < 4; ++i) a->Process(lines_.At(i, "fail", "203.0.113.7"));
  auto bytes = *a->Snapshot();
  ASSERT_EQ(*a->Restore(bytes, kBase, Fields()), 4);
  ASSERT_EQ(*a->Restore(bytes, kBase, Fields()), 4);
  EXPECT_EQ(a->Events(), 4);
  EXPECT_EQ(a->Forget("203.0.113.7", kBase), 4);
  EXPECT_EQ(a->Events(), 0);
}

TEST_F(SnapshotTest, BudgetStopsARuleButNotTheNext) {
  auto a = Make({"100/1h", "200/1h"});
  for (int i = 0; i < 3; ++i) a->Process(lines_.At(i, "fail", "203.0.113.1"));
  for (int i = 0; i < 3; ++i) a->Process(lines_.At(i, "fail", "203.0.113.2"));
  auto bytes = *a->Snapshot();
  Options o;
  o.max_events_total = 5;
  auto b = Make({"100/1h", "200/1h"}, o);
  auto n = b->Restore(bytes, kBase, Fields());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);  // one group under ssh#0; ssh#1's first group would pass the budget
  EXPECT_EQ(b->Events(), 3);
}

TEST_F(SnapshotTest, CountScaleDecidesTheRestoredNeed) {
  auto a = Make({"5/1h"});
  a->Process(lines_.At(0, "fail", "203.0.113.7"));
  Options o;
  o.count_scale = [](std::string_view, std::string_view, int64_t) { return int64_t{2}; };
  auto b = Make({"5/1h"}, o);
  ASSERT_TRUE(b->Restore(*a->Snapshot(), kBase, Fields()));
  auto t = Decide(*b, lines_.At(1, "fail", "203.0.113.7"));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].need, 2);
}

TEST_F(SnapshotTest, RefusedSnapshotsChangeNothing) {
  auto b = Make({"5/1h"});
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"not MessagePack", "garbage", "eval restore: expected a record at byte 0"},
      {"version 2", std::string("\x81\xa7Version\x02", 10),
       "eval restore: snapshot version 2, this agent writes 1"},
      {"rules of the wrong type", std::string("\x82\xa7Version\x01\xa5Rules\x05", 17),
       "eval restore: Rules: expected a list at byte 16"},
      {"truncated", std::string("\x82\xa7Version\x01\xa5Rules\x91", 17),
       "eval restore: Rules: list longer than the data at byte 17"},
      {"extra bytes", std::string("\x81\xa7Version\x01\x00", 11),
       "eval restore: extra bytes after the snapshot"},
      {"deep nesting skipped within bounds",
       std::string(1, '\x81') + "\xa1X" + std::string(100, '\x91') + "\x00",
       "eval restore: X: nesting too deep at byte 68"},
  };
  for (const Case& c : cases) {
    auto n = b->Restore(c.bytes, kBase, nullptr);
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error().message(), c.want);
  }
  EXPECT_EQ(b->Events(), 0);
}

TEST_F(SnapshotTest, WriterFailureIsReported) {
  auto a = Make({"5/1h"});
  a->Process(lines_.At(0, "fail", "203.0.113.7"));
  auto st =
      a->SnapshotTo([](std::string_view) -> errors::Status { return errors::Fail("disk full"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "eval snapshot: disk full");
}

}  // namespace
}  // namespace korvantile::eval
