#include "internal/eval/evaluator.h"

#include <algorithm>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/clock/fake_clock.h"
#include "internal/eval/test_support.h"

namespace korvantile::eval {
namespace {

using testing::kBase;
using testing::kSec;
using testing::Lines;
using testing::MakeRule;

using Rules = std::vector<std::shared_ptr<config::Rule>>;

class EvalTest : public ::testing::Test {
 protected:
  std::unique_ptr<Evaluator> Make(const Rules& rules, Options o = {}) {
    o.clock = &clock_;
    auto e = Evaluator::New(rules, std::move(o));
    EXPECT_TRUE(e) << e.error().message();
    return e ? std::move(*e) : nullptr;
  }
  // Feeds lines "parser@seconds ip [rest]"; gives the triggers' evidence times.
  std::vector<Trigger> Feed(Evaluator& e, std::string_view parser, std::vector<double> times,
                            const std::string& rest = "203.0.113.7") {
    std::vector<Trigger> out;
    for (double t : times) {
      for (Trigger& tr : e.Process(lines_.At(t, parser, rest))) out.push_back(std::move(tr));
    }
    return out;
  }

  clock::FakeClock clock_{kBase};
  Lines lines_;
};

TEST_F(EvalTest, WindowIsClosedAtBothEnds) {
  struct Case {
    std::vector<double> times;
    size_t triggers;
  };
  const Case cases[] = {
      {{0, 30, 60}, 1},
      {{0, 30, 61}, 0},
      {{0, 30, 60, 61, 62, 63}, 2},  // consumed lines count once
      {{60, 0, 30}, 1},              // the late line completes a window ending after it
  };
  for (const Case& c : cases) {
    auto e = Make({MakeRule("ssh", {"3/60s"}, {"fail"})});
    auto t = Feed(*e, "fail", c.times);
    EXPECT_EQ(t.size(), c.triggers) << ::testing::PrintToString(c.times);
    if (!t.empty()) {
      EXPECT_EQ(t[0].rule, "ssh");
      EXPECT_EQ(t[0].group, "203.0.113.7");
      EXPECT_EQ(t[0].need, 3);
      EXPECT_EQ(t[0].threshold.String(), "3/1m");
      EXPECT_TRUE(t[0].enforce);
      ASSERT_EQ(t[0].evidence.size(), 3u);
      EXPECT_TRUE(std::is_sorted(
          t[0].evidence.begin(), t[0].evidence.end(),
          [](const Event& a, const Event& b) { return a.unix_nanos < b.unix_nanos; }));
      EXPECT_EQ(t[0].evidence[0].fields.Get("ip"), "203.0.113.7");
      EXPECT_EQ(t[0].evidence[0].parser, "fail");
    }
  }
}

// The line being filed when the trigger comes keeps its captures; the lines
// held before it are light. Every line gives the fields its text gives,
// whichever it is (the late line last, in the middle of the window).
TEST_F(EvalTest, TheLineThatTriggersKeepsItsCaptures) {
  for (const std::vector<double>& times :
       {std::vector<double>{0, 30, 60}, std::vector<double>{60, 0, 30}}) {
    SCOPED_TRACE(::testing::PrintToString(times));
    auto e = Make({MakeRule("ssh", {"3/60s"}, {"fail"})});
    std::vector<Trigger> t;
    for (double at : times) {
      t = e->Process(lines_.At(at, "fail", "203.0.113.7 user u" + std::to_string(int(at))));
    }
    ASSERT_EQ(t.size(), 1u);
    ASSERT_EQ(t[0].evidence.size(), 3u);
    for (const Event& ev : t[0].evidence) {
      const int at = static_cast<int>((ev.unix_nanos - kBase) / kSec);
      EXPECT_EQ(ev.fields.HasCaptures(), at == times.back()) << at;
      EXPECT_EQ(ev.fields.Map(), lines_.At(at, "fail", "203.0.113.7 user u" + std::to_string(at))
                                     .fields.Map())
          << at;
    }
  }
}

// The counters come one configured rule at a time in name order, whatever
// order the rules were given in; the thresholds of one rule are one entry,
// with the triggers of them all.
TEST_F(EvalTest, StatsComeByRuleNameWithTheThresholdsOfARuleTogether) {
  auto e = Make({MakeRule("zeta", {"2/1m", "4/1h"}, {"fail"}), MakeRule("alpha", {"1/1m"}, {"fail"}),
                 MakeRule("mid", {"9/1m"}, {"other"})});
  (void)Feed(*e, "fail", {0, 1, 2, 3});
  struct Counted {
    std::string name;
    int64_t hits, triggers;
    bool operator==(const Counted&) const = default;
  };
  std::vector<Counted> got;
  e->EachStats([&](const std::string& name, const RuleStats& s) {
    got.push_back({name, s.hits, s.triggers});
  });
  const std::vector<Counted> want = {{"alpha", 4, 4}, {"mid", 0, 0}, {"zeta", 4, 2}};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << i << ": " << got[i].name << " " << got[i].hits << " "
                               << got[i].triggers;
    EXPECT_EQ(e->Stats()[want[i].name].triggers, want[i].triggers) << want[i].name;
  }
}

TEST_F(EvalTest, LateLinesBeyondTheHorizonAreDropped) {
  auto e = Make({MakeRule("ssh", {"3/60s"}, {"fail"})});  // horizon 60 s + 30 s
  EXPECT_TRUE(Feed(*e, "fail", {100, 9}).empty());
  EXPECT_EQ(e->Stats()["ssh"].late_drops, 1);
  EXPECT_EQ(e->Events(), 1);
  auto t = Feed(*e, "fail", {10, 55});  // 10 s is just in time
  EXPECT_TRUE(t.empty());
  t = Feed(*e, "fail", {70});  // completes [10 s, 70 s], a window older than the newest line
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].unix_nanos, kBase + 70 * kSec);
  EXPECT_EQ(t[0].evidence.front().unix_nanos, kBase + 10 * kSec);
}

TEST_F(EvalTest, EqualTimesOrderBySequenceNumber) {
  auto e = Make({MakeRule("ssh", {"2/10s"}, {"fail"})});
  Event a = lines_.At(5, "fail", "203.0.113.7 user a");
  Event b = lines_.At(5, "fail", "203.0.113.7 user b");
  b.seq = a.seq;  // same time and number: b goes after a
  EXPECT_TRUE(e->Process(b).empty());
  auto t = e->Process(a);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].evidence[0].fields.Get("user"), "b");
  EXPECT_EQ(t[0].evidence[1].fields.Get("user"), "a");
}

TEST_F(EvalTest, DistinctCountsDifferentValues) {
  auto rule = MakeRule("spray", {"3/60s"}, {"fail"});
  rule->distinct = "user";
  auto e = Make({rule});
  EXPECT_TRUE(Feed(*e, "fail", {1}, "203.0.113.7 user a").empty());
  EXPECT_TRUE(Feed(*e, "fail", {2}, "203.0.113.7 user a").empty());
  EXPECT_TRUE(Feed(*e, "fail", {3}, "203.0.113.7").empty());  // no user: no key
  EXPECT_EQ(e->Stats()["spray"].no_key, 1);
  EXPECT_TRUE(Feed(*e, "fail", {4}, "203.0.113.7 user b").empty());
  auto t = Feed(*e, "fail", {5}, "203.0.113.7 user c");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].evidence.size(), 4u);
}

// The distinct value is the target the input gave (not a capture of the
// line): the evaluator must keep it once the event is gone, and so must a
// restored evaluator.
TEST_F(EvalTest, DistinctTargetsOfTheInputOutliveTheirEvents) {
  auto rule = MakeRule("spray", {"3/60s"}, {"fail"});
  rule->distinct = "target";
  auto e = Make({rule});
  auto feed = [this](Evaluator& into, double at, const std::string& target) {
    Event ev = lines_.At(at, "fail", "203.0.113.7");
    ev.fields = ev.fields.WithTarget(target);
    return into.Process(ev);
  };
  for (const auto& [at, target] : std::vector<std::pair<double, std::string>>{
           {1, std::string(40, 'a')}, {2, std::string(40, 'a')}, {3, std::string(40, 'b')}}) {
    EXPECT_TRUE(feed(*e, at, target).empty()) << at;
  }
  auto restored = Make({rule});
  ASSERT_TRUE(restored->Restore(*e->Snapshot(), kBase + 4 * kSec, [this](auto p, auto raw) {
    return lines_.engine().FieldsOf(p, raw);
  }));
  for (Evaluator* ev : {e.get(), restored.get()}) {
    EXPECT_TRUE(feed(*ev, 4, std::string(40, 'b')).empty());
    auto t = feed(*ev, 5, std::string(40, 'c'));
    ASSERT_EQ(t.size(), 1u);
    ASSERT_EQ(t[0].evidence.size(), 5u);
    EXPECT_EQ(t[0].evidence[0].fields.target(), std::string(40, 'a'));
    EXPECT_EQ(t[0].evidence[4].fields.target(), std::string(40, 'c'));
  }
}

// One line counted by several rules and thresholds is kept once: a rule
// that takes points back for it, a rule whose trigger consumes it, and a
// rule that still holds it afterwards and gives it as evidence in turn.
TEST_F(EvalTest, ALineCountedByManyRulesKeepsItsEvidenceInEach) {
  auto e = Make({MakeRule("calm", {"3/1h"}, {"other", "fail:-1"}),
                 MakeRule("ssh", {"2/1m", "5/1h"}, {"fail"}), MakeRule("web", {"3/1h"}, {"fail"})});
  EXPECT_TRUE(Feed(*e, "fail", {0}, "203.0.113.7 user a").empty());
  auto t = Feed(*e, "fail", {1}, "203.0.113.7 user b");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].rule, "ssh");
  // Two under calm and two under web; under ssh the first threshold's are
  // consumed, and the second one's settled before it took the last line.
  EXPECT_EQ(e->Events(), 5);
  t = Feed(*e, "fail", {2}, "203.0.113.7 user c");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].rule, "web");
  ASSERT_EQ(t[0].evidence.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Event& ev = t[0].evidence[i];
    const std::string user(1, static_cast<char>('a' + i));
    EXPECT_EQ(ev.raw, "fail from 203.0.113.7 user " + user);
    EXPECT_EQ(ev.parser, "fail");
    EXPECT_EQ(ev.fields.Get("user"), user);
    EXPECT_EQ(ev.fields.raw(), ev.raw);
  }
}

TEST_F(EvalTest, NegativeWeightsDecideAtOnceInOrderAndWaitOutOfOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, std::string>> lines;  // time, parser, in arrival order
    double tick_after;  // wall seconds after the detection; < 0: no tick
    size_t want;
    size_t pending;  // left after the lines and the tick
  };
  const Case cases[] = {
      {"in order: decided at the third failure, a later success takes nothing back",
       {{0, "fail"}, {10, "fail"}, {20, "fail"}, {25, "ok"}},
       -1,
       1,
       0},
      {"in order: a success before the third failure takes a point back",
       {{0, "fail"}, {10, "fail"}, {15, "ok"}, {20, "fail"}},
       -1,
       0,
       0},
      {"a line older by less than the slack still came in order",
       {{0, "fail"}, {20.5, "fail"}, {20, "fail"}},
       -1,
       1,
       0},
      {"out of order: a success within the lateness takes a point back",
       {{20, "fail"}, {0, "fail"}, {10, "fail"}, {45, "ok"}, {60, "fail"}},
       -1,
       0,
       1},
      {"out of order: matures by stream time",
       {{20, "fail"}, {0, "fail"}, {10, "fail"}, {50, "fail"}},
       -1,
       1,
       0},
      {"out of order: not yet due by stream time",
       {{20, "fail"}, {0, "fail"}, {10, "fail"}, {49, "fail"}},
       -1,
       0,
       1},
      {"out of order: matures by wall clock", {{20, "fail"}, {0, "fail"}, {10, "fail"}}, 30, 1, 0},
      {"out of order: wall clock not yet", {{20, "fail"}, {0, "fail"}, {10, "fail"}}, 29, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Set(kBase);
    auto e = Make({MakeRule("ssh", {"3/60s"}, {"fail", "ok:-1"})});
    std::vector<Trigger> got;
    for (const auto& [t, parser] : c.lines) {
      for (Trigger& tr : e->Process(lines_.At(t, parser, "203.0.113.7"))) got.push_back(tr);
    }
    if (c.tick_after >= 0) {
      for (Trigger& tr : e->Tick(kBase + static_cast<int64_t>(c.tick_after * kSec))) {
        got.push_back(tr);
      }
    }
    EXPECT_EQ(got.size(), c.want);
    EXPECT_EQ(e->PendingCount(), c.pending);
  }
}

TEST_F(EvalTest, SuccessThatClearsRecordsADeparture) {
  auto e = Make({MakeRule("ssh", {"3/60s"}, {"fail", "ok:-1"})});
  Feed(*e, "fail", {0});
  Feed(*e, "ok", {5});
  auto d = e->Departures();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].reason, "cleared");
  EXPECT_EQ(d[0].key, "203.0.113.7");
  EXPECT_TRUE(e->Departures().empty());
}

TEST_F(EvalTest, FlushAndForgetEndPendingVerdicts) {
  auto rules = Rules{MakeRule("ssh", {"3/60s"}, {"fail", "ok:-1"})};
  // Out of order: the line at 0 s comes after the one at 2 s.
  auto e = Make(rules);
  Feed(*e, "fail", {2, 0, 1});
  EXPECT_EQ(e->PendingCount(), 1u);
  EXPECT_EQ(e->Flush().size(), 1u);
  EXPECT_EQ(e->PendingCount(), 0u);

  e = Make(rules);
  Feed(*e, "fail", {2, 0, 1});
  EXPECT_EQ(e->Forget("203.0.113.7", kBase), 3);
  EXPECT_EQ(e->PendingCount(), 0u);
  EXPECT_TRUE(e->Tick(kBase + 3600 * kSec).empty());
  auto d = e->Departures();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].reason, "lifted");
  EXPECT_EQ(e->Events(), 0);
}

TEST_F(EvalTest, ATriggerSettlesTheOtherThresholds) {
  auto e = Make({MakeRule("web", {"5/10m", "20/1d"}, {"fail"})});
  auto t = Feed(*e, "fail", {1, 2, 3, 4});
  EXPECT_EQ(e->Events(), 8);  // each line under both thresholds
  t = Feed(*e, "fail", {5});
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].threshold.String(), "5/10m");
  EXPECT_EQ(e->Events(), 1);  // consumed under one, dropped under the other but the last line
  auto s = e->Stats()["web"];
  EXPECT_EQ(s.hits, 5);
  EXPECT_EQ(s.triggers, 1);
  auto d = e->Departures();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].reason, "convicted");
}

TEST_F(EvalTest, AnEntryWithinAWindowCountsInTheShorterThresholdsOnly) {
  auto rule = MakeRule("ssh", {"12/30s", "3/1m", "5/1d"}, {"fail", "other"});
  rule->match.items[1].within = config::Duration{30 * kSec};
  auto e = Make({rule});
  // A monitor once a minute for a quarter of an hour: the day's threshold never sees it.
  std::vector<double> minutes;
  for (int i = 0; i < 15; ++i) minutes.push_back(60.0 * i);
  EXPECT_TRUE(Feed(*e, "other", minutes, "192.0.2.15").empty());
  // Eleven connections in ten seconds: listed under the half minute alone.
  const double from = minutes.back() + 60;
  std::vector<double> burst;
  for (int i = 0; i < 11; ++i) burst.push_back(from + i);
  EXPECT_TRUE(Feed(*e, "other", burst).empty());
  auto t = Feed(*e, "other", {from + 11});
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].threshold.String(), "12/30s");
  EXPECT_EQ(t[0].evidence.size(), 12u);
  // Entries without within count in every threshold as before.
  t = Feed(*e, "fail", {from, from + 20, from + 40}, "203.0.113.8");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].threshold.String(), "3/1m");

  // At level instant the rule keeps one point in its shortest window: a
  // single harmless line is no burst and counts nowhere.
  auto instant = MakeRule("ssh", {"1/30s"}, {"fail", "other"});
  instant->match.items[1].within = config::Duration{30 * kSec};
  e = Make({instant});
  EXPECT_TRUE(Feed(*e, "other", {0, 1, 2}, "192.0.2.16").empty());
  EXPECT_EQ(Feed(*e, "fail", {3}, "192.0.2.16").size(), 1u);
}

TEST_F(EvalTest, QuietLogIsSweptByWallClock) {
  auto e = Make({MakeRule("ssh", {"3/60s"}, {"fail"})});
  Feed(*e, "fail", {0});
  EXPECT_EQ(e->Groups(), 1);
  e->Tick(kBase + 60 * kSec);   // line time stalls from here
  e->Tick(kBase + 100 * kSec);  // stalled for the lateness: sweeps against the wall clock
  EXPECT_EQ(e->Groups(), 0);
  EXPECT_EQ(e->Events(), 0);
  EXPECT_EQ(e->Stats()["ssh"].group_sweeps, 1);
}

// Lines that keep coming with one time (a flood's second read minutes
// late) are not a quiet log: their groups are not swept by the wall clock
// while the offender's next lines are still on their way.
TEST_F(EvalTest, ABacklogOfOneSecondIsNotSweptByWallClock) {
  auto e = Make({MakeRule("ssh", {"3/60s"}, {"fail"})});
  Feed(*e, "fail", {0});
  for (int64_t at = 60; at <= 300; at += 10) {
    Feed(*e, "fail", {0}, "198.51.100." + std::to_string(at / 10));
    for (int i = 0; i < 64; ++i) e->Tick(kBase + at * kSec);
  }
  EXPECT_EQ(e->Stats()["ssh"].group_sweeps, 0);
  EXPECT_EQ(Feed(*e, "fail", {0, 0}).size(), 1u);
}

// A sweep of many groups is spread over ticks, each a slice of the tables,
// and still takes every aged group and no other, also when the table grows
// (and is rehashed) while it runs.
TEST_F(EvalTest, LargeSweepIsSpreadOverTicksAndTakesEveryAgedGroup) {
  auto e = Make({MakeRule("ssh", {"3/60s"}, {"fail"})});
  const auto address = [](int i) {
    return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
           std::to_string(i & 255);
  };
  constexpr int kAged = 40000;
  for (int i = 0; i < kAged; ++i) Feed(*e, "fail", {0}, address(i));
  // Newer than the cut, and line time not yet 30 s on: the first sweep is
  // the wall clock's.
  Feed(*e, "fail", {19, 20}, "203.0.113.7");
  e->Tick(kBase + 60 * kSec);   // line time stalls from here
  e->Tick(kBase + 100 * kSec);  // the sweep begins: the cut is at 10 s
  EXPECT_GT(e->Groups(), 1);
  EXPECT_LT(e->Groups(), kAged + 1);
  // Newcomers while it runs: the table is rehashed under the sweep.
  for (int i = 0; i < kAged; ++i) Feed(*e, "fail", {95}, address(kAged + i));
  for (int i = 0; i < 64; ++i) e->Tick(kBase + 100 * kSec);
  EXPECT_EQ(e->Groups(), kAged + 1);
  EXPECT_EQ(e->Events(), kAged + 2);
  EXPECT_EQ(e->Stats()["ssh"].group_sweeps, kAged);
  // The fresh ones age in turn, at the next sweep 30 s of wall clock on.
  for (int i = 0; i < 64; ++i) e->Tick(kBase + 200 * kSec);
  EXPECT_EQ(e->Groups(), 0);
  EXPECT_EQ(e->Events(), 0);
}

// Over five hours of line time, with the levels' base moving on and the
// long window's bounds beyond what a byte holds, every group is swept at
// the first sweep past its cut (each sweep runs every 30 s) and none
// before; an offender's second line two hours on keeps its long group.
TEST_F(EvalTest, SweepTakesEachGroupAtItsCutWhateverTheLevels) {
  auto e = Make({MakeRule("short", {"3/1m"}, {"fail"}), MakeRule("long", {"5/3h"}, {"fail"})});
  const auto address = [](int i) {
    return "10.1." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
  };
  struct Line {
    int64_t at;  // seconds
    int offender;
  };
  std::vector<Line> lines;
  constexpr int kOffenders = 900;
  for (int i = 0; i < kOffenders; ++i) {
    lines.push_back({i * 20, i});
    if (i % 7 == 0) lines.push_back({i * 20 + 7200, i});
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.at < b.at; });
  struct Rule {
    const char* name;
    int64_t horizon;  // seconds: window and the lateness
    bool second_joins;  // a second line two hours on falls in the same group
  };
  const Rule rules[] = {{"short", 60 + 30, false}, {"long", 3 * 3600 + 30, true}};
  // Groups of r whose last line is before `before` (seconds).
  const auto ended = [&](const Rule& r, int64_t before) {
    int64_t n = 0;
    for (int i = 0; i < kOffenders; ++i) {
      const int64_t first = i * 20;
      const bool second = i % 7 == 0;
      if (second && !r.second_joins) n += first < before;
      const int64_t last = second ? first + 7200 : first;
      n += last < before;
    }
    return n;
  };
  for (const Line& l : lines) {
    Feed(*e, "fail", {static_cast<double>(l.at)}, address(l.offender));
    e->Tick(kBase + l.at * kSec);
    auto stats = e->Stats();
    for (const Rule& r : rules) {
      SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(l.at) + " s");
      const int64_t swept = stats[r.name].group_sweeps;
      EXPECT_LE(swept, ended(r, l.at - r.horizon));
      // A sweep every 30 s of line time, lines 20 s apart: at most 50 s late.
      EXPECT_GE(swept, ended(r, l.at - r.horizon - 50));
    }
  }
}

TEST_F(EvalTest, BudgetShrinksRetentionThenShedsFromTheLargestGroup) {
  Options o;
  o.max_events_total = 1000;
  auto e = Make({MakeRule("slow", {"100000/1h"}, {"fail"})}, o);
  for (int i = 0; i < 401; ++i) e->Process(lines_.At(0, "fail", "198.51.100.1"));
  for (int i = 0; i < 600; ++i) e->Process(lines_.At(0, "fail", "198.51.100.2"));
  EXPECT_NEAR(e->Retention(), 0.4096, 1e-9);
  EXPECT_EQ(e->Shed(), 151);
  EXPECT_EQ(e->Events(), 850);
  EXPECT_EQ(e->Forget("198.51.100.2", kBase), 449);
  for (int i = 0; i < 9; ++i) e->Tick(kBase);
  EXPECT_LT(e->Retention(), 1.0);
  e->Tick(kBase);
  EXPECT_EQ(e->Retention(), 1.0);
}

// Within the whole horizon nothing ages: every line that leaves, through a
// trim, a shed, or a shortened horizon on a later line, is counted.
TEST_F(EvalTest, EveryLineTheBudgetTakesIsCounted) {
  Options o;
  o.max_events_total = 1000;
  auto e = Make({MakeRule("slow", {"100000/1h"}, {"fail"})}, o);
  for (int i = 0; i < 3000; ++i) {
    e->Process(lines_.At(i * 0.6, "fail", "198.51.100." + std::to_string(i % 5)));
  }
  EXPECT_LT(e->Retention(), 1.0);
  EXPECT_GT(e->Expired(), 0);
  EXPECT_EQ(e->Dropped() + e->Events(), 3000);
}

// A replay sizes the bounds its options leave open from its events: a log
// dense in verdicts, whose lines every threshold holds at once, gives one
// trigger per offender however many there are; a bound set smaller drops
// lines and says how many.
TEST_F(EvalTest, ReplaySizesItsBoundsFromItsEvents) {
  struct Case {
    const char* name;
    std::vector<std::string> thresholds;
    int offenders;
    int64_t max_events_total;
    int64_t max_groups;
    bool drops;
  };
  const std::vector<std::string> four = {"3/1m", "4/1h", "5/24h", "10/30d"};
  const Case cases[] = {
      {"below the default bounds", four, 20'000, 0, 0, false},
      {"past the default total", four, 32'000, 0, 0, false},
      {"past the default groups per rule", {"3/1m"}, 110'000, 0, 0, false},
      {"a total set small", four, 2'000, 3'000, 0, true},
      {"groups set few", four, 2'000, 0, 500, true},
  };
  for (const Case& c : cases) {
    Rules rules{MakeRule("ssh", c.thresholds, {"fail"})};
    SCOPED_TRACE(c.name);
    std::vector<Event> events;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < c.offenders; ++i) {
        events.push_back(lines_.At(round * 7.0 + i * 6.0 / c.offenders, "fail",
                                   "10." + std::to_string(i >> 16) + "." +
                                       std::to_string((i >> 8) & 0xff) + "." +
                                       std::to_string(i & 0xff)));
      }
    }
    Options o;
    o.max_events_total = c.max_events_total;
    o.max_groups = c.max_groups;
    int64_t dropped = -1;
    auto got = Evaluator::Replay(rules, o, std::move(events), {}, &dropped);
    ASSERT_TRUE(got);
    if (c.drops) {
      EXPECT_GT(dropped, 0);
      EXPECT_LT(static_cast<int>(got->size()), c.offenders);
    } else {
      EXPECT_EQ(dropped, 0);
      EXPECT_EQ(static_cast<int>(got->size()), c.offenders);
    }
  }
}

// A flood of distinct offenders, one line each, under a budget that the
// retention cannot meet (every line is recent): shedding empties groups, and
// an emptied group is erased, so the groups stay as few as the lines kept.
TEST_F(EvalTest, SheddingErasesTheGroupsItEmpties) {
  Options o;
  o.max_events_total = 1000;
  auto e = Make({MakeRule("slow", {"100000/1h"}, {"fail"})}, o);
  for (int i = 0; i < 20000; ++i) {
    e->Process(lines_.At(0, "fail",
                         "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
  }
  EXPECT_LE(e->Events(), 1000);
  EXPECT_GT(e->Shed(), 0);
  EXPECT_EQ(e->Groups(), e->Events());
}

TEST_F(EvalTest, FullRuleEvictsItsStalestGroups) {
  Options o;
  o.max_groups = 32;
  auto e = Make({MakeRule("ssh", {"100/1h"}, {"fail"})}, o);
  for (const char* ip : {"10.0.0.3", "10.0.0.1", "10.0.0.2"}) Feed(*e, "fail", {0}, ip);
  for (int i = 4; i <= 32; ++i)
    Feed(*e, "fail", {static_cast<double>(i)}, "10.0.1." + std::to_string(i));
  EXPECT_EQ(e->Groups(), 32);
  Feed(*e, "fail", {40}, "10.0.2.1");
  EXPECT_EQ(e->Groups(), 31);
  EXPECT_EQ(e->Forget("10.0.0.1", kBase), 0);
  EXPECT_EQ(e->Forget("10.0.0.2", kBase), 0);
  EXPECT_EQ(e->Forget("10.0.0.3", kBase), 1);
  EXPECT_EQ(e->Stats()["ssh"].group_evictions, 2);
  EXPECT_EQ(e->Stats()["ssh"].evicted, 2);

  // A cut through groups of one time takes them by their text, not their
  // number: 10.0.0.10 and 10.0.0.100 go before 10.0.0.9.
  o.max_groups = 48;
  e = Make({MakeRule("ssh", {"100/1h"}, {"fail"})}, o);
  Feed(*e, "fail", {0}, "10.0.0.200");
  for (const char* ip : {"10.0.0.9", "10.0.0.100", "10.0.0.10"}) Feed(*e, "fail", {1}, ip);
  for (int i = 5; i <= 48; ++i)
    Feed(*e, "fail", {static_cast<double>(i)}, "10.0.1." + std::to_string(i));
  Feed(*e, "fail", {60}, "10.0.2.1");
  EXPECT_EQ(e->Groups(), 46);
  for (const char* ip : {"10.0.0.200", "10.0.0.10", "10.0.0.100"})
    EXPECT_EQ(e->Forget(ip, kBase), 0) << ip;
  EXPECT_EQ(e->Forget("10.0.0.9", kBase), 1);
}

TEST_F(EvalTest, GroupAtItsLineLimitDropsItsOldest) {
  Options o;
  o.max_events = 100;
  auto e = Make({MakeRule("ssh", {"1000000/1h"}, {"fail"})}, o);
  for (int i = 0; i < 250; ++i) Feed(*e, "fail", {i * 0.01});
  EXPECT_EQ(e->Events(), 100);
  EXPECT_EQ(e->Stats()["ssh"].event_evictions, 150);
}

TEST_F(EvalTest, FiltersAndWeights) {
  auto rule = MakeRule("web", {"1000/1h"}, {"fail", "ok:-1"});
  rule->match.items[0].weight_field = "w";
  rule->match.items[1].weight_field = "w";
  rule->targets.items = {"shop*"};
  rule->except_paths.items = {"^/health"};
  auto e = Make({rule});
  struct Case {
    std::string parser;
    std::string rest;
    int64_t events_after;
  };
  const Case cases[] = {
      {"fail", "203.0.113.9 target shop1", 1},
      {"fail", "203.0.113.9 target blog", 1},               // refused by target
      {"fail", "203.0.113.9 path /health target shop", 1},  // path skipped
      {"fail", "203.0.113.9 target shop weight 250", 2},
      {"ok", "203.0.113.9 target shop weight 250", 3},
      {"ok", "203.0.113.9 target shop weight zero", 4},
  };
  for (const Case& c : cases) {
    Feed(*e, c.parser, {1}, c.rest);
    EXPECT_EQ(e->Events(), c.events_after) << c.rest;
  }
  // 1 + 100 - 100 - 1 = 0 points: no trigger and the offender is cleared.
  auto d = e->Departures();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].reason, "cleared");
}

TEST_F(EvalTest, NewRefusesWhatItCannotEvaluate) {
  struct Case {
    const char* name;
    std::function<void(config::Rule&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"when", [](config::Rule& r) { r.when = "x"; },
       "rule r: when conditions are not evaluated yet"},
      {"distinct with negative weights",
       [](config::Rule& r) {
         r.distinct = "user";
         r.match.items[0].weight = -1;
       },
       "rule r: distinct and negative weights cannot be combined"},
      {"count", [](config::Rule& r) { r.group_by = "asn"; },
       "rule r: group_by \"asn\" is not evaluated yet (supported: ip, range:/N)"},
      {"no threshold", [](config::Rule& r) { r.thresholds.any.clear(); }, "rule r: no threshold"},
      {"origin without resolver", [](config::Rule& r) { r.countries.items = {"DE"}; },
       "rule r: counts by country or AS, and this evaluator has no origin resolver"},
  };
  for (const Case& c : cases) {
    auto r = MakeRule("r", {"3/1m"}, {"fail"});
    c.change(*r);
    auto e = Evaluator::New({r}, {});
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().message(), c.want);
  }
  auto off = MakeRule("r", {"3/1m"}, {"fail"});
  off->state = "off";
  off->when = "ignored when off";
  EXPECT_TRUE(Evaluator::New({off}, {}));
}

TEST_F(EvalTest, PartitionSetsAsideRulesWithReasons) {
  auto geo = MakeRule("geo", {"3/1m"}, {"fail"});
  geo->asns.items = {"AS1"};
  auto target = MakeRule("target", {"3/1m"}, {"fail"});
  target->targets.items = {"web"};
  auto when = MakeRule("when", {"3/1m"}, {"fail"});
  when->when = "x";
  auto p = Partition({geo, target, when}, false);
  ASSERT_EQ(p.rules.size(), 1u);
  EXPECT_EQ(p.rules[0]->name, "target");
  EXPECT_THAT(p.messages,
              ::testing::ElementsAre(::testing::StartsWith("rule geo: counts by country"),
                                     "rule when: when conditions are not evaluated yet"));
  EXPECT_EQ(Partition({geo}, true).rules.size(), 1u);
}

TEST_F(EvalTest, OriginFilterLooksUpOnce) {
  int lookups = 0;
  Options o;
  o.origin = [&lookups](const netaddr::Addr& a) {
    ++lookups;
    return Origin{a.ToString() == "203.0.113.7" ? "DE" : "FR", 0};
  };
  auto a = MakeRule("a", {"1/1m"}, {"fail"});
  a->countries.items = {"de"};
  auto b = MakeRule("b", {"1/1m"}, {"fail"});
  b->except_countries.items = {"DE"};
  auto e = Make({a, b}, o);
  auto t = Feed(*e, "fail", {1}, "203.0.113.7");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].rule, "a");
  EXPECT_EQ(lookups, 1);
}

TEST_F(EvalTest, ReplayGivesTheSameTriggersForAnyOrder) {
  std::vector<Event> events;
  for (int i = 0; i < 30; ++i)
    events.push_back(lines_.At(i * 7 % 50, "fail", "203.0.113." + std::to_string(i % 3)));
  Rules rules{MakeRule("ssh", {"3/20s"}, {"fail"})};
  auto first = Evaluator::Replay(rules, {}, events);
  ASSERT_TRUE(first);
  std::mt19937 rng(7);
  std::shuffle(events.begin(), events.end(), rng);
  auto second = Evaluator::Replay(rules, {}, events);
  ASSERT_TRUE(second);
  ASSERT_EQ(first->size(), second->size());
  EXPECT_FALSE(first->empty());
  for (size_t i = 0; i < first->size(); ++i) {
    EXPECT_EQ((*first)[i].group, (*second)[i].group);
    EXPECT_EQ((*first)[i].unix_nanos, (*second)[i].unix_nanos);
  }
}

TEST_F(EvalTest, ReplaySweepsOnlyWhatNoLaterLineCouldMeet) {
  // Bursts of new offenders, so that the replay sweeps the groups of every
  // window many times, between the lines of a few steady offenders that
  // come back a little less often than the shortest window (and take points
  // back now and then): the triggers are those of an evaluator that never
  // sweeps.
  std::vector<Event> events;
  for (int k = 0; k < 12000; ++k) {
    std::string ip;
    std::string_view parser = "fail";
    if (k % 2 == 0) {
      const int b = k / 8;
      ip = "10.0." + std::to_string(b / 256) + "." + std::to_string(b % 256);
    } else {
      ip = "192.0.2." + std::to_string(k / 2 % 8);
      if (k / 2 % 5 == 4) parser = "ok";
    }
    events.push_back(lines_.At(k * 3.0, parser, ip));
  }
  Rules rules{MakeRule("ssh", {"2/1m", "4/1h", "6/1d"}, {"fail"}),
              MakeRule("mixed", {"2/2m"}, {"fail", "ok:-1"})};
  auto e = Make(rules);
  std::vector<Trigger> want;
  for (const Event& ev : events) {
    for (Trigger& t : e->Process(ev)) want.push_back(std::move(t));
  }
  for (Trigger& t : e->Flush()) want.push_back(std::move(t));
  auto got = Evaluator::Replay(rules, {}, events);
  ASSERT_TRUE(got);
  const auto text = [](const std::vector<Trigger>& ts) {
    std::vector<std::string> out;
    for (const Trigger& t : ts) {
      std::string s =
          t.rule + " " + t.threshold.String() + " " + t.group + " " + std::to_string(t.unix_nanos);
      for (const Event& ev : t.evidence) s += " " + std::to_string(ev.seq);
      out.push_back(std::move(s));
    }
    return out;
  };
  EXPECT_GT(want.size(), 1500u);
  EXPECT_EQ(text(*got), text(want));
}

TEST_F(EvalTest, CountScaleSetsTheNeedOfNewGroups) {
  Options o;
  o.count_scale = [](std::string_view, std::string_view key, int64_t points) {
    return key == "203.0.113.7" ? 2 : points;
  };
  auto e = Make({MakeRule("ssh", {"5/1m"}, {"fail"})}, o);
  auto t = Feed(*e, "fail", {1, 2});
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].need, 2);
  EXPECT_TRUE(Feed(*e, "fail", {1, 2}, "198.51.100.1").empty());
}

}  // namespace
}  // namespace korvantile::eval
