#include "internal/enforce/enforcer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <unordered_set>

#include "internal/clock/fake_clock.h"
#include "internal/nft/fake_applier.h"
#include "internal/nft/fake_kernel.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::enforce {
namespace {

using namespace std::chrono_literals;

const Moment kNow = Moment(std::chrono::seconds(1'700'000'000));

store::Sanction Ban(std::string_view value, std::chrono::seconds left,
                    std::vector<uint16_t> ports = {}) {
  store::Sanction s;
  s.value = *store::ParseValue(value);
  s.ports = std::move(ports);
  s.origin = "ssh-auth";
  s.start = std::chrono::floor<std::chrono::seconds>(kNow) - 10s;
  s.end = std::chrono::floor<std::chrono::seconds>(kNow) + left;
  return s;
}

class EnforcerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(dir_.File("agent.db"));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_.emplace(std::move(*s));
    table_.SetCaps({true, false});
    enforcer_.emplace(&*store_, &table_, &clock_);
  }

  // Lets the clock run on: wall and monotonic time alike.
  void Wait(std::chrono::nanoseconds d) { clock_.Advance(d.count()); }
  Moment Now() const { return Moment(std::chrono::nanoseconds(clock_.NowUnixNanos())); }

  store::Sanction Applied(std::string_view value, std::chrono::seconds left,
                          std::vector<uint16_t> ports = {}) {
    store::Sanction s = Ban(value, left, std::move(ports));
    auto id = enforcer_->Apply(s, kNow);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    s.id = id.value_or(0);
    s.enforced = true;
    return s;
  }

  void FlushOk() {
    auto st = enforcer_->Flush();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    ASSERT_EQ(enforcer_->Pending(), 0u);
  }

  std::vector<nft::Element> Singles(int n, int first = 1) {
    std::vector<nft::Element> out;
    for (int i = first; i < first + n; ++i) {
      auto prefix =
          netaddr::Prefix::Parse(fmt::format("10.{}.{}.{}/32", i >> 16, (i >> 8) & 0xff, i & 0xff));
      out.push_back(nft::Element{*prefix, {}, 60s});
    }
    return out;
  }

  testutil::TempDir dir_;
  clock::FakeClock clock_{std::chrono::nanoseconds(kNow.time_since_epoch()).count()};
  std::optional<store::Store> store_;
  nft::FakeKernel kernel_;
  nft::Table table_{&kernel_};
  std::optional<Enforcer> enforcer_;
};

TEST_F(EnforcerTest, ApplyStoresAndStagesOnlyWhatHasNotEnded) {
  auto expired = enforcer_->Apply(Ban("198.51.100.7", -1s), kNow);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().message(), "enforce: sanction on 198.51.100.7/32 already expired");
  EXPECT_EQ(*store_->LastSanctionID(), 0);
  EXPECT_EQ(enforcer_->Pending(), 0u);

  store::Sanction s = Applied("198.51.100.7", 3600s);
  EXPECT_GT(s.id, 0);
  EXPECT_EQ(enforcer_->Pending(), 1u);
  auto stored =
      store_->ActiveSanctionFor("198.51.100.7/32", store::Time(kNow.time_since_epoch() / 1s * 1s));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_TRUE((*stored)->enforced);
  FlushOk();
  EXPECT_EQ(kernel_.TimeoutOf("banned4", "198.51.100.7"), "3600s");
}

TEST_F(EnforcerTest, StagingFoldsByKey) {
  // Apply then Lift before a flush stages nothing at all.
  store::Sanction s = Applied("198.51.100.7", 3600s);
  ASSERT_TRUE(enforcer_->Lift(s, kNow, "operator", "test").has_value());
  EXPECT_EQ(enforcer_->Pending(), 0u);
  FlushOk();
  EXPECT_TRUE(kernel_.scripts.empty());

  // A second Reassert of the same key replaces the first and keeps its place.
  enforcer_->Reassert(Ban("198.51.100.8", 100s), kNow);
  enforcer_->Reassert(Ban("198.51.100.8", 200s), kNow);
  enforcer_->Reassert(Ban("198.51.100.9", -5s), kNow);  // ended: nothing
  EXPECT_EQ(enforcer_->Pending(), 1u);
  FlushOk();
  EXPECT_EQ(kernel_.TimeoutOf("banned4", "198.51.100.8"), "200s");
  EXPECT_EQ(Key(ElementOf(Ban("198.51.100.7", 1s, {22, 80}), kNow)), "198.51.100.7/32,22,80");
}

// Two prefixes share a written value exactly when the table writes them
// as one: masked, and an IPv4-mapped one as IPv4.
TEST(WrittenHashTest, OneValueForEachWayTheTableWritesIt) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"198.51.100.7/32", "198.51.100.7/32", true},
      {"198.51.100.7/32", "::ffff:198.51.100.7/128", true},
      {"198.51.100.0/24", "::ffff:198.51.100.9/120", true},
      {"198.51.100.0/24", "198.51.100.77/24", true},
      {"198.51.100.7/32", "198.51.100.8/32", false},
      {"198.51.100.0/24", "198.51.100.0/25", false},
      {"0.0.0.0/0", "::/0", false},
      {"::ffff:0:0/95", "0.0.0.0/0", false},
      {"2001:db8::1/64", "2001:db8::/64", true},
      {"2001:db8::1/128", "2001:db8::2/128", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(WrittenHash(*netaddr::Prefix::Parse(c.a)) == WrittenHash(*netaddr::Prefix::Parse(c.b)),
              c.same);
  }
}

// What the enforcer wrote through the store stays the agent's own until
// the state file holds it: its keys count as unsettled (never a stray to
// an audit), a refill stages its additions in force again and leaves its
// values to it; a commit that stored everything forgets it; changes lost
// for good are remembered until their bans end, and past the bound no
// element is judged a stray until the forgotten ones would have ended.
TEST_F(EnforcerTest, WhatTheStateFileDoesNotHoldYetStaysTheAgentsOwn) {
  auto unsettled = [&] {
    const std::vector<std::string> keys = enforcer_->UnsettledKeys();
    return std::set<std::string>(keys.begin(), keys.end());
  };
  store::Sanction lifted = Applied("198.51.100.7", 3600s);
  store::Sanction extended = Applied("198.51.100.8", 600s);
  Applied("198.51.100.9", 60s, {22});
  FlushOk();
  store::Sanction longer = extended;
  longer.end += 3600s;
  longer.ports = {80};
  ASSERT_TRUE(enforcer_->Update(extended, longer, kNow).has_value());
  ASSERT_TRUE(enforcer_->Lift(lifted, kNow, "operator", "test").has_value());
  FlushOk();
  // In the kernel now, but not in the file yet (a commit that failed).
  EXPECT_EQ(unsettled(), (std::set<std::string>{"198.51.100.7/32", "198.51.100.8/32",
                                                 "198.51.100.8/32,80", "198.51.100.9/32,22"}));
  EXPECT_EQ(enforcer_->UnstoredValues(),
            (std::unordered_set<std::string>{"198.51.100.7/32", "198.51.100.8/32",
                                             "198.51.100.9/32"}));
  std::vector<uint64_t> values;
  for (const char* v : {"198.51.100.7/32", "198.51.100.8/32", "198.51.100.9/32"}) {
    values.push_back(WrittenHash(*netaddr::Prefix::Parse(v)));
  }
  std::sort(values.begin(), values.end());
  EXPECT_EQ(enforcer_->UnsettledValues(), values);
  // The table was refilled from the file: the additions in force go back
  // from memory, the lift stays a lift.
  kernel_ = nft::FakeKernel();
  enforcer_->ReassertUnstored(kNow);
  FlushOk();
  EXPECT_EQ(kernel_.Set("banned4"), std::set<std::string>{});
  EXPECT_EQ(kernel_.Set("banned4_ports"),
            (std::set<std::string>{"198.51.100.8 . 80", "198.51.100.9 . 22"}));

  // Lost for good: remembered until their bans end, then forgotten.
  enforcer_->Lost();
  enforcer_->Stored();
  EXPECT_EQ(enforcer_->Unstored(), 4u);
  Wait(61s);
  enforcer_->Stored();
  EXPECT_EQ(enforcer_->Unstored(), 3u);  // 198.51.100.9's ended
  Wait(3600s);
  enforcer_->Stored();
  EXPECT_EQ(enforcer_->Unstored(), 1u);  // the extension runs 4,200 s
  Wait(600s);
  enforcer_->Stored();
  EXPECT_EQ(enforcer_->Unstored(), 0u);
  EXPECT_EQ(enforcer_->UnsettledKeys(), std::vector<std::string>{});
  EXPECT_EQ(enforcer_->UnsettledValues(), std::vector<uint64_t>{});

  // Past the bound: the oldest are forgotten, and strays wait for their ends.
  EXPECT_TRUE(enforcer_->StraysJudged(Now()));
  ASSERT_TRUE(store_->Begin().has_value());
  for (std::size_t i = 0; i <= kMaxUnstored; ++i) {
    store::Sanction s = Ban(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 0xff, i & 0xff),
                            i == 0 ? 9000s : 60s);
    s.end = std::chrono::floor<std::chrono::seconds>(Now()) + (i == 0 ? 9000s : 60s);
    ASSERT_TRUE(enforcer_->Apply(s, Now()).has_value());
  }
  ASSERT_TRUE(store_->Commit().has_value());
  EXPECT_EQ(enforcer_->Unstored(), kMaxUnstored);
  EXPECT_FALSE(enforcer_->StraysJudged(Now() + 8999s));
  EXPECT_TRUE(enforcer_->StraysJudged(Now() + 9000s));
  // A commit that stored everything: nothing is remembered.
  enforcer_->Stored();
  EXPECT_EQ(enforcer_->Unstored(), 0u);
}

// An extension replaces the element the kernel holds (without "destroy",
// the script adds it first so that its removal cannot fail); one in the
// pass that decided the ban (an attacker two rules judge at once) adds the
// new element alone, never a removal of what the kernel does not hold.
TEST_F(EnforcerTest, UpdateReplacesTheElementOrAddsANewOneOnce) {
  struct Case {
    std::string name;
    bool flushed;  // the ban reached the kernel before the extension
    std::string script;
  };
  const Case cases[] = {
      {"a ban in the kernel", true,
       "add element inet korvantile banned4 { 198.51.100.7 timeout 1s }\n"
       "delete element inet korvantile banned4 { 198.51.100.7 }\n"
       "add element inet korvantile banned4 { 198.51.100.7 timeout 7200s }\n"},
      {"a ban decided in the same pass", false,
       "add element inet korvantile banned4 { 198.51.100.7 timeout 7200s }\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel_ = nft::FakeKernel();
    store::Sanction s = Applied("198.51.100.7", 3600s);
    if (c.flushed) FlushOk();
    store::Sanction longer = s;
    longer.end += 3600s;
    ASSERT_TRUE(enforcer_->Update(s, longer, kNow).has_value());
    FlushOk();
    EXPECT_EQ(kernel_.scripts.back(), c.script);
    EXPECT_EQ(kernel_.TimeoutOf("banned4", "198.51.100.7"), "7200s");
    EXPECT_EQ(table_.DropPasses(), 0);
    auto rows = store_->SanctionsForValue("198.51.100.7/32");
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->back().end, longer.end);
  }
}

TEST_F(EnforcerTest, LiftPutsBackTheSurvivorWithTheSamePorts) {
  store::Sanction first = Applied("198.51.100.7", 600s);
  store::Sanction second = Applied("198.51.100.7", 3600s);
  store::Sanction ported = Applied("198.51.100.7", 7200s, {22});
  FlushOk();
  ASSERT_TRUE(enforcer_->Lift(second, kNow, "operator", "test").has_value());
  FlushOk();
  EXPECT_EQ(kernel_.scripts.back(),
            "add element inet korvantile banned4 { 198.51.100.7 timeout 1s }\n"
            "delete element inet korvantile banned4 { 198.51.100.7 }\n"
            "add element inet korvantile banned4 { 198.51.100.7 timeout 600s }\n");
  EXPECT_TRUE(kernel_.Holds("banned4_ports", "198.51.100.7 . 22"));

  // The last one without ports leaves no survivor; the ported ban stays.
  ASSERT_TRUE(enforcer_->Lift(first, kNow, "operator", "test").has_value());
  FlushOk();
  EXPECT_EQ(kernel_.scripts.back(),
            "add element inet korvantile banned4 { 198.51.100.7 timeout 1s }\n"
            "delete element inet korvantile banned4 { 198.51.100.7 }\n");
  EXPECT_TRUE(kernel_.Set("banned4").empty());
  (void)ported;
}

// nft refusing because the table or a set is gone (flush ruleset under a
// flood) says nothing of the elements: one run, nothing taken apart,
// nothing counted refused; everything waits, due at once, and the owner is
// told; once the table stands the next flush puts it all in, in one run.
TEST_F(EnforcerTest, ATableGoneIsNoRefusalOfTheElements) {
  bool gone = true;
  nft::FakeApplier applier([&](std::string_view script) -> errors::Status {
    if (gone) {
      return errors::Fail(nft::Refusal(
          "/dev/stdin:1:18-27: Error: No such file or directory\n" + std::string(script)));
    }
    return kernel_.Apply(script);
  });
  nft::Table table(&applier);
  table.SetCaps({true, false});
  Enforcer enforcer(&*store_, &table, &clock_);
  for (int i = 1; i <= 64; ++i) {
    ASSERT_TRUE(enforcer.Apply(Ban(fmt::format("198.51.100.{}", i), 600s), kNow).has_value());
  }
  auto st = enforcer.Flush();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(nft::IsGone(st.error())) << st.error().message();
  EXPECT_EQ(applier.scripts.size(), 1u);
  EXPECT_EQ(enforcer.Bisections(), 0);
  EXPECT_TRUE(enforcer.TakeTableGone());
  EXPECT_FALSE(enforcer.TakeTableGone());
  EXPECT_EQ(enforcer.Unenforced(), 64u);
  EXPECT_TRUE(enforcer.TakeLosses().Empty());

  gone = false;
  ASSERT_TRUE(enforcer.Flush().has_value());
  EXPECT_EQ(applier.scripts.size(), 2u);
  EXPECT_EQ(kernel_.Set("banned4").size(), 64u);
  EXPECT_EQ(enforcer.Unenforced(), 0u);
}

TEST_F(EnforcerTest, BisectionIsolatesTheElementTheKernelRefuses) {
  struct Case {
    int count;
    int bad;  // index of the refused element
    std::size_t runs;
    std::size_t queued;
  };
  const Case cases[] = {
      // whole batch, depth 0, then two pieces at each depth 1..6
      {64, 37, 1 + 1 + 12, 1},
      // 100 -> 50 -> 25 -> 12 -> 6 -> 3 -> a piece of 1 or 2 at depth 6
      {100, 1, 0, 2},
  };
  int first = 1;
  for (const auto& c : cases) {
    auto elements = Singles(c.count, first);
    first += c.count;
    std::string bad = elements[c.bad].prefix.addr().ToString();
    kernel_.poisoned = {bad};
    kernel_.scripts.clear();
    int64_t bisections = enforcer_->Bisections();
    enforcer_->Refused(elements, Now());  // staged by the first flush due, in order
    Wait(kRetryFirst);
    auto st = enforcer_->Flush();
    ASSERT_FALSE(st.has_value()) << c.count;
    EXPECT_EQ(st.error().message(),
              "nft: exit status 1: Error: Could not process rule: Invalid argument");
    EXPECT_EQ(enforcer_->Bisections(), bisections + 1);
    EXPECT_EQ(enforcer_->Pending(), 0u);
    if (c.runs != 0) {
      EXPECT_EQ(kernel_.scripts.size(), c.runs) << c.count;
    }
    EXPECT_EQ(enforcer_->Unenforced(), c.queued) << c.count;
    EXPECT_FALSE(kernel_.Holds("banned4", bad));
    EXPECT_EQ(kernel_.Set("banned4").size() + c.queued, static_cast<std::size_t>(first - 1));
    EXPECT_FALSE(enforcer_->LastRefusal().empty());
    enforcer_->ClearLastRefusal();

    // The next flush due tries the queue again: an innocent partner goes in.
    Wait(kRetryCap);
    (void)enforcer_->Flush();
    EXPECT_EQ(enforcer_->Unenforced(), 1u) << c.count;
    kernel_.poisoned.clear();
    Wait(kRetryCap);
    FlushOk();
    EXPECT_EQ(enforcer_->Unenforced(), 0u);
    EXPECT_TRUE(kernel_.Holds("banned4", bad));
  }
}

// The elements each script added (one time-out each).
std::vector<std::size_t> ElementsPerScript(const std::vector<std::string>& scripts) {
  std::vector<std::size_t> out;
  for (const std::string& script : scripts) {
    std::size_t n = 0;
    for (auto at = script.find(" timeout "); at != std::string::npos;
         at = script.find(" timeout ", at + 1)) {
      ++n;
    }
    out.push_back(n);
  }
  return out;
}

// A backlog past one piece goes in as several transactions of at most a
// piece each; a refusal costs only its own piece, and nft not answering
// one leaves it and all after it waiting whole.
TEST_F(EnforcerTest, ABacklogGoesInPiecesOfOneTransactionEach) {
  struct Case {
    const char* name;
    std::size_t count;
    int bad = -1;  // index of an element the kernel refuses
    bool hung = false;
    std::vector<std::size_t> pieces;  // elements of each script in order (bisection's after)
    std::size_t queued = 0;
  };
  const std::size_t kMax = kPieceMax;
  const Case cases[] = {
      {"one piece", 100, -1, false, {100}, 0},
      {"three pieces", 2 * kMax + 100, -1, false, {kMax, kMax, 100}, 0},
      {"refused in the second piece", kMax + 10, static_cast<int>(kMax + 5), false, {kMax, 10}, 1},
      {"nft hangs on the first piece", kMax + 10, -1, true, {kMax}, kMax + 10},
  };
  int first = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto elements = Singles(static_cast<int>(c.count), first);
    first += static_cast<int>(c.count);
    kernel_.poisoned.clear();
    if (c.bad >= 0)
      kernel_.poisoned = {elements[static_cast<std::size_t>(c.bad)].prefix.addr().ToString()};
    kernel_.hung = c.hung;
    kernel_.scripts.clear();
    const std::size_t held = kernel_.Set("banned4").size();
    enforcer_->Refused(elements, Now());
    Wait(kRetryFirst);
    auto st = enforcer_->Flush();
    EXPECT_EQ(st.has_value(), c.bad < 0 && !c.hung);
    auto per = ElementsPerScript(kernel_.scripts);
    ASSERT_GE(per.size(), c.pieces.size());
    per.resize(c.pieces.size());
    EXPECT_EQ(per, c.pieces);
    EXPECT_EQ(enforcer_->Unenforced(), c.queued);
    EXPECT_EQ(kernel_.Set("banned4").size(), held + c.count - c.queued);
    kernel_.hung = false;
    kernel_.poisoned.clear();
    Wait(kRetryCap);
    FlushOk();
    EXPECT_EQ(enforcer_->Unenforced(), 0u);
    EXPECT_EQ(kernel_.Set("banned4").size(), held + c.count);
  }
}

// An applier that lets the clock run on for as long as each script takes.
class TakesLong : public nft::Applier {
 public:
  TakesLong(nft::Applier* next, clock::FakeClock* clock) : next_(next), clock_(clock) {}
  errors::Status Apply(std::string_view script) override {
    clock_->Advance(std::chrono::nanoseconds(took).count());
    return next_->Apply(script);
  }
  std::chrono::nanoseconds took{};

 private:
  nft::Applier* next_;
  clock::FakeClock* clock_;
};

// A piece that took long halves the next one, down to the least; quick
// pieces double it again, up to the most.
TEST_F(EnforcerTest, PiecesShrinkWhenTheyTakeLongAndGrowBackWhenQuick) {
  TakesLong slow(&kernel_, &clock_);
  nft::Table table(&slow);
  table.SetCaps({true, false});
  Enforcer enforcer(&*store_, &table, &clock_);
  struct Case {
    std::chrono::nanoseconds took;
    std::size_t count;
    std::vector<std::size_t> pieces;
  };
  // kPieceMax is 20,000 and kPieceMin 500.
  const Case cases[] = {
      {kSlowPiece + 1s, 40'000, {20'000, 10'000, 5'000, 2'500, 1'250, 625, 500, 125}},
      {kQuickPiece / 2, 20'000, {500, 1'000, 2'000, 4'000, 8'000, 4'500}},
      {kQuickPiece / 2, 45'000, {20'000, 20'000, 5'000}},
  };
  static_assert(kPieceMax == 20'000 && kPieceMin == 500);
  int first = 1;
  for (const Case& c : cases) {
    slow.took = c.took;
    kernel_.scripts.clear();
    auto elements = Singles(static_cast<int>(c.count), first);
    first += static_cast<int>(c.count);
    enforcer.Refused(elements, Now());
    Wait(kRetryFirst);
    auto st = enforcer.Flush(kWholeFlush);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(ElementsPerScript(kernel_.scripts), c.pieces);
  }
}

// A flush starts no piece once its budget is spent: the rest stays staged
// and goes in with the next flush, the bans decided meanwhile with it.
TEST_F(EnforcerTest, AFlushStopsAtItsBudgetAndTheNextTakesTheRest) {
  TakesLong slow(&kernel_, &clock_);
  slow.took = (kSlowPiece + kQuickPiece) / 2;  // the piece keeps its size
  nft::Table table(&slow);
  table.SetCaps({true, false});
  Enforcer enforcer(&*store_, &table, &clock_);
  static_assert(2 * (kSlowPiece + kQuickPiece) / 2 >= kFlushBudget);
  enforcer.Refused(Singles(2 * static_cast<int>(kPieceMax) + 10), Now());
  Wait(kRetryFirst);
  ASSERT_TRUE(enforcer.Flush().has_value());
  EXPECT_EQ(ElementsPerScript(kernel_.scripts), (std::vector<std::size_t>{kPieceMax, kPieceMax}));
  EXPECT_EQ(enforcer.Pending(), 10u);
  EXPECT_EQ(kernel_.Set("banned4").size(), 2 * kPieceMax);

  store::Sanction s = Ban("198.51.100.7", 600s);
  ASSERT_TRUE(enforcer.Apply(s, Now()).has_value());
  kernel_.scripts.clear();
  ASSERT_TRUE(enforcer.Flush().has_value());
  EXPECT_EQ(ElementsPerScript(kernel_.scripts), (std::vector<std::size_t>{11}));
  EXPECT_EQ(enforcer.Pending(), 0u);
  EXPECT_TRUE(kernel_.Holds("banned4", "198.51.100.7"));
  EXPECT_EQ(kernel_.Set("banned4").size(), 2 * kPieceMax + 11);
}

TEST_F(EnforcerTest, RefusedRemovalsAloneWaitAndTheAdditionsStillGoIn) {
  store::Sanction s = Applied("198.51.100.7", 600s);
  FlushOk();
  kernel_.poisoned = {"198.51.100.7"};
  ASSERT_TRUE(enforcer_->Lift(s, kNow, "operator", "test").has_value());
  Applied("198.51.100.8", 600s);
  kernel_.scripts.clear();
  FlushOk();
  EXPECT_EQ(enforcer_->RemovesDropped(), 1);
  EXPECT_EQ(enforcer_->Bisections(), 1);
  EXPECT_TRUE(kernel_.Holds("banned4", "198.51.100.8"));
  EXPECT_EQ(kernel_.scripts.size(), 3u);  // the batch, the removals, the additions
  // The lift that did not reach the kernel is told once, and waits.
  Losses lost = enforcer_->TakeLosses();
  EXPECT_EQ(lost.unremoved.count, 1);
  EXPECT_EQ(lost.unremoved.keys, std::vector<std::string>{"198.51.100.7/32"});
  EXPECT_EQ(lost.refused.count + lost.abandoned.count, 0);
  EXPECT_TRUE(enforcer_->TakeLosses().Empty());
  EXPECT_EQ(enforcer_->Unremoved(), 1u);
  EXPECT_TRUE(enforcer_->RemovalWaits(s.value));

  // Once nft takes it, the element leaves the kernel and the queue.
  kernel_.poisoned.clear();
  Wait(kRetryFirst);
  FlushOk();
  EXPECT_FALSE(kernel_.Holds("banned4", "198.51.100.7"));
  EXPECT_EQ(enforcer_->Unremoved(), 0u);
  EXPECT_FALSE(enforcer_->RemovalWaits(s.value));
  EXPECT_EQ(enforcer_->TakeLosses().late.keys, std::vector<std::string>{"198.51.100.7/32"});
}

// nft refusing every script for a while: bans decided meanwhile and a lift
// wait, are tried with a growing back-off, and are all in the kernel (the
// lift carried out) at the first try after nft takes scripts again, each
// with the time its ban has left at that moment. Nothing is given up.
TEST_F(EnforcerTest, AnOutageLosesNothingAndEndsWithTheRecordInTheKernel) {
  store::Sanction lifted = Applied("198.51.100.1", 3600s);
  FlushOk();
  kernel_.down = true;
  ASSERT_TRUE(enforcer_->Lift(lifted, kNow, "operator", "test").has_value());
  std::vector<store::Sanction> bans;
  for (int i = 2; i <= 6; ++i) bans.push_back(Applied(fmt::format("198.51.100.{}", i), 900s));
  (void)enforcer_->Flush();
  EXPECT_EQ(enforcer_->Unenforced(), 5u);
  EXPECT_EQ(enforcer_->Unremoved(), 1u);

  // The back-off: 1, 2, 4, 8, 16 seconds, then 20 at most; no try before.
  std::vector<int64_t> tried_at;
  for (int second = 1; second <= 120; ++second) {
    Wait(1s);
    std::size_t before = kernel_.scripts.size();
    (void)enforcer_->Flush();
    if (kernel_.scripts.size() > before) tried_at.push_back(second);
  }
  EXPECT_EQ(tried_at, (std::vector<int64_t>{1, 3, 7, 15, 31, 51, 71, 91, 111}));
  EXPECT_EQ(enforcer_->Abandoned(), 0);
  EXPECT_EQ(enforcer_->Unenforced(), 5u);
  EXPECT_EQ(enforcer_->Unremoved(), 1u);
  EXPECT_EQ(enforcer_->TakeLosses().lapsed.count, 0);

  kernel_.down = false;
  Wait(kRetryCap);
  FlushOk();
  EXPECT_EQ(enforcer_->Unenforced() + enforcer_->Unremoved(), 0u);
  EXPECT_FALSE(kernel_.Holds("banned4", "198.51.100.1"));
  // 140 seconds after the bans were decided: 760 of their 900 seconds left.
  for (const auto& b : bans) {
    EXPECT_EQ(kernel_.TimeoutOf("banned4", b.value.addr().ToString()), "760s")
        << b.value.ToString();
  }
  EXPECT_EQ(enforcer_->TakeLosses().late.count, 6);
}

TEST_F(EnforcerTest, WhatWaitsLeavesTheQueueWhenItNoLongerMatters) {
  store::Sanction lifted = Applied("198.51.100.1", 30s);
  FlushOk();
  kernel_.down = true;
  ASSERT_TRUE(enforcer_->Lift(lifted, kNow, "operator", "test").has_value());
  Applied("198.51.100.2", 10s);
  (void)enforcer_->Flush();
  EXPECT_EQ(enforcer_->Unenforced() + enforcer_->Unremoved(), 2u);
  // The ban ends before nft comes back: it leaves, told as never enforced.
  Wait(11s);
  (void)enforcer_->Flush();
  EXPECT_EQ(enforcer_->Unenforced(), 0u);
  EXPECT_EQ(enforcer_->Unremoved(), 1u);
  EXPECT_EQ(enforcer_->TakeLosses().lapsed.keys, std::vector<std::string>{"198.51.100.2/32"});
  // The lifted element's own time-out has passed: the kernel dropped it.
  Wait(20s);
  (void)enforcer_->Flush();
  EXPECT_EQ(enforcer_->Unremoved(), 0u);
  EXPECT_EQ(enforcer_->Abandoned(), 0);
}

// A hung nft: the batch is not taken apart (each piece would wait the
// whole time limit), and no nft runs until the back-off has passed.
TEST_F(EnforcerTest, ABatchNftDidNotAnswerWaitsWholeWithoutRunningNft) {
  kernel_.hung = true;
  for (int i = 1; i <= 8; ++i) Applied(fmt::format("198.51.100.{}", i), 600s);
  auto st = enforcer_->Flush();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(nft::IsTimeout(st.error()));
  EXPECT_EQ(kernel_.scripts.size(), 1u);
  EXPECT_EQ(enforcer_->Unenforced(), 8u);
  EXPECT_EQ(enforcer_->Bisections(), 0);
  // New bans meanwhile join the queue without a run.
  Applied("198.51.100.9", 600s);
  FlushOk();
  EXPECT_EQ(kernel_.scripts.size(), 1u);
  EXPECT_EQ(enforcer_->Unenforced(), 9u);
  kernel_.hung = false;
  Wait(kRetryCap - 1s);
  FlushOk();
  EXPECT_EQ(kernel_.scripts.size(), 1u);
  Wait(1s);
  FlushOk();
  EXPECT_EQ(kernel_.scripts.size(), 2u);
  EXPECT_EQ(kernel_.Set("banned4").size(), 9u);
  EXPECT_EQ(enforcer_->Unenforced(), 0u);
}

// A backlog larger than the queue waits out a hung nft whole: what the
// queue cannot hold stays staged, none of it is given up, and all of it
// goes in once nft answers.
TEST_F(EnforcerTest, ABacklogPastTheQueuesRoomWaitsOutAHungNftWithNoneGivenUp) {
  const int n = static_cast<int>(kMaxRetry) + 10;
  for (int i = 0; i < n; ++i) {
    enforcer_->Reassert(Ban(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255), 600s),
                        kNow, false);
  }
  kernel_.hung = true;
  ASSERT_FALSE(enforcer_->Flush().has_value());
  // Within the quiet: the rest joins the queue, as far as it goes.
  ASSERT_TRUE(enforcer_->Flush().has_value());
  EXPECT_EQ(enforcer_->Unenforced(), kMaxRetry);
  EXPECT_EQ(enforcer_->Pending(), 10u);
  EXPECT_EQ(enforcer_->Abandoned(), 0);
  kernel_.hung = false;
  Wait(kRetryCap);
  while (enforcer_->Pending() > 0 || enforcer_->Unenforced() > 0) (void)enforcer_->Flush();
  EXPECT_EQ(kernel_.Set("banned4").size(), static_cast<std::size_t>(n));
  EXPECT_EQ(enforcer_->Abandoned(), 0);
}

// A new end for an element the kernel holds replaces its time-out: the
// kernel keeps the old one when an element is only added again.
TEST_F(EnforcerTest, ReassertReplacesTheTimeOutTheKernelHolds) {
  store::Sanction s = Applied("198.51.100.7", 3600s);
  store::Sanction ranged = Applied("2001:db8:1::/64", 3600s, {22});
  FlushOk();
  EXPECT_EQ(kernel_.TimeoutOf("banned6_net_ports", "2001:db8:1::/64 . 22"), "3600s");
  // The record now says 100 seconds are left (a clock step, a re-assert).
  s.end = std::chrono::floor<std::chrono::seconds>(kNow) + 100s;
  ranged.end = s.end;
  enforcer_->Reassert(s, kNow);
  enforcer_->Reassert(ranged, kNow);
  FlushOk();
  EXPECT_EQ(kernel_.TimeoutOf("banned4", "198.51.100.7"), "100s");
  EXPECT_EQ(kernel_.TimeoutOf("banned6_net_ports", "2001:db8:1::/64 . 22"), "100s");
  // A re-assert into a table just rebuilt only adds.
  ASSERT_TRUE(enforcer_->Restart().has_value());
  kernel_.scripts.clear();
  enforcer_->Reassert(s, kNow, false);
  FlushOk();
  EXPECT_EQ(kernel_.scripts,
            std::vector<std::string>{
                "add element inet korvantile banned4 { 198.51.100.7 timeout 100s }\n"});
}

TEST_F(EnforcerTest, LiftTakesAQueuedElementOutOfTheRetryQueue) {
  kernel_.poisoned = {"198.51.100.7"};
  store::Sanction s = Applied("198.51.100.7", 600s);
  (void)enforcer_->Flush();
  ASSERT_EQ(enforcer_->Unenforced(), 1u);
  kernel_.poisoned.clear();
  ASSERT_TRUE(enforcer_->Lift(s, kNow, "operator", "test").has_value());
  EXPECT_EQ(enforcer_->Unenforced(), 0u);
  kernel_.scripts.clear();
  (void)enforcer_->Flush();  // the removal of an absent element goes through
  EXPECT_FALSE(kernel_.Holds("banned4", "198.51.100.7"));
  EXPECT_EQ(kernel_.scripts,
            std::vector<std::string>{
                "add element inet korvantile banned4 { 198.51.100.7 timeout 1s }\n"
                "delete element inet korvantile banned4 { 198.51.100.7 }\n"});
  EXPECT_EQ(enforcer_->Abandoned(), 0);
}

TEST_F(EnforcerTest, RetryQueueIsBounded) {
  enforcer_->Refused(Singles(static_cast<int>(kMaxRetry) + 1), Now());
  EXPECT_EQ(enforcer_->Unenforced(), kMaxRetry);
  EXPECT_EQ(enforcer_->Abandoned(), 1);
  Losses lost = enforcer_->TakeLosses();
  EXPECT_EQ(lost.abandoned.keys, std::vector<std::string>{"10.0.0.1/32"});
  EXPECT_EQ(lost.refused.count, 0);  // handed over refused, not refused by a flush
  Wait(kRetryFirst);
  FlushOk();
  EXPECT_EQ(kernel_.Set("banned4").size(), kMaxRetry);
  EXPECT_FALSE(kernel_.Holds("banned4", "10.0.0.1"));  // the oldest went
}

TEST_F(EnforcerTest, NestedRangesAreAllInTheKernelAfterAFlush) {
  Applied("10.0.0.0/8", 600s);
  FlushOk();
  Applied("10.1.0.0/16", 3600s);
  Applied("10.0.0.0/4", 60s);
  FlushOk();
  EXPECT_EQ(enforcer_->Unenforced(), 0u);
  EXPECT_TRUE(kernel_.Holds("banned4_net", "10.0.0.0/8"));
  EXPECT_TRUE(kernel_.Holds("banned4_net_16", "10.1.0.0"));
  EXPECT_TRUE(kernel_.Holds("banned4_net_4", "0.0.0.0"));
}

// Holds every script until let through, so that a test acts while a piece
// applies on the enforcer's thread; the kernel behind it is only touched
// under the gate's lock.
class Gate : public nft::Applier {
 public:
  explicit Gate(nft::Applier* next) : next_(next) {}
  errors::Status Apply(std::string_view script) override {
    std::unique_lock lock(mu_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    return next_->Apply(script);
  }
  // Waits until a script is held.
  void WaitForOne() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return held_ > 0; });
  }
  void SetOpen(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    changed_.notify_all();
  }

 private:
  nft::Applier* next_;
  std::mutex mu_;
  std::condition_variable changed_;
  int held_ = 0;      // guarded by mu_
  bool open_ = true;  // guarded by mu_
};

// A flush ahead returns while its last piece, kAheadFrom changes or more,
// is still applying; a smaller one is applied at once. A change staged
// meanwhile comes after the piece: the lift of a ban the piece adds
// removes it once the piece is in.
TEST_F(EnforcerTest, AFloodsLastPieceAppliesWhileTheCallerGoesOn) {
  Gate gate(&kernel_);
  nft::Table table(&gate);
  table.SetCaps({true, false});
  Enforcer ahead(&*store_, &table, &clock_);

  ahead.Refused(Singles(static_cast<int>(kAheadFrom) - 1), Now());
  Wait(kRetryFirst);
  ASSERT_TRUE(ahead.FlushAhead().has_value());
  EXPECT_FALSE(ahead.Flying());
  EXPECT_EQ(kernel_.Set("banned4").size(), kAheadFrom - 1);

  ahead.Refused(Singles(static_cast<int>(kAheadFrom) - 1, 5000), Now());
  Wait(kRetryFirst);
  store::Sanction s = Ban("198.51.100.7", 600s);
  auto id = ahead.Apply(s, Now());
  ASSERT_TRUE(id.has_value()) << id.error().message();
  s.id = *id;
  s.enforced = true;
  gate.SetOpen(false);
  ASSERT_TRUE(ahead.FlushAhead().has_value());
  gate.WaitForOne();
  EXPECT_TRUE(ahead.Flying());
  EXPECT_EQ(ahead.Pending(), 0u);
  const std::vector<std::string> unsettled = ahead.UnsettledKeys();
  EXPECT_EQ(std::set<std::string>(unsettled.begin(), unsettled.end()).size(), kAheadFrom);
  EXPECT_TRUE(ahead.Land(false).has_value());  // not done: nothing taken in
  EXPECT_TRUE(ahead.Flying());
  ASSERT_TRUE(ahead.Lift(s, Now(), "operator", "test").has_value());
  EXPECT_TRUE(ahead.RemovalWaits(s.value));
  EXPECT_EQ(ahead.Pending(), 1u);  // the ban may be in by now: its removal stays

  gate.SetOpen(true);
  ASSERT_TRUE(ahead.Land(true).has_value());
  EXPECT_FALSE(ahead.Flying());
  EXPECT_TRUE(kernel_.Holds("banned4", "198.51.100.7"));
  EXPECT_EQ(kernel_.Set("banned4").size(), 2 * kAheadFrom - 1);
  ASSERT_TRUE(ahead.Flush().has_value());
  EXPECT_FALSE(kernel_.Holds("banned4", "198.51.100.7"));
  EXPECT_FALSE(ahead.RemovalWaits(s.value));
  ahead.Stored();  // the lift is in the state file
  EXPECT_EQ(ahead.UnsettledKeys(), std::vector<std::string>{});
  EXPECT_TRUE(ahead.Land(false).has_value());  // nothing left applying
}

// What a piece left applying meets is taken in as if at once: a refusal is
// taken apart and returned, a timeout queues the piece whole and keeps nft
// quiet; a refused change whose key was staged again meanwhile gives way to
// the staged one, so a lifted ban never comes back from the queue.
TEST_F(EnforcerTest, WhatAPieceLeftApplyingMetIsTakenInAsIfAtOnce) {
  struct Case {
    const char* name;
    bool hung;
  };
  const Case cases[] = {{"refused", false}, {"nft hangs", true}};
  int first = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate(&kernel_);
    nft::Table table(&gate);
    table.SetCaps({true, false});
    Enforcer ahead(&*store_, &table, &clock_);
    const int n = static_cast<int>(kAheadFrom);
    auto elements = Singles(n, first);
    first += n;
    const std::string lifted = elements[3].prefix.addr().ToString();
    const std::string longer = elements[7].prefix.addr().ToString();
    kernel_.poisoned = {lifted, longer};
    kernel_.hung = c.hung;
    kernel_.scripts.clear();
    const std::size_t held = kernel_.Set("banned4").size();
    ahead.Refused(elements, Now());
    Wait(kRetryFirst);
    gate.SetOpen(false);
    ASSERT_TRUE(ahead.FlushAhead().has_value());
    gate.WaitForOne();
    // Meanwhile one element is taken out and another given a longer end.
    ahead.RemoveStray(elements[3], Now());
    ahead.Reassert(Ban(longer, 3600s), kNow);
    gate.SetOpen(true);

    auto st = ahead.Land(true);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(nft::IsTimeout(st.error()), c.hung);
    EXPECT_EQ(ahead.Bisections(), c.hung ? 0 : 1);
    // Each of the piece's elements is in or queued, but the two staged again.
    EXPECT_EQ(ahead.Pending(), 2u);
    EXPECT_EQ(kernel_.Set("banned4").size() + ahead.Unenforced(), held + kAheadFrom - 2);
    if (c.hung) {
      EXPECT_EQ(kernel_.Set("banned4").size(), held);
    }
    if (c.hung) {  // no nft for a while: the next flush waits with the rest
      ASSERT_TRUE(ahead.Flush().has_value());
      EXPECT_EQ(kernel_.scripts.size(), 1u);
      EXPECT_EQ(ahead.Unenforced(), kAheadFrom - 1);
    }

    kernel_.hung = false;
    kernel_.poisoned.clear();
    for (int i = 0; i < 3; ++i) {
      Wait(kRetryCap);
      (void)ahead.Flush();
    }
    EXPECT_EQ(ahead.Unenforced(), 0u);
    EXPECT_EQ(ahead.Pending(), 0u);
    EXPECT_FALSE(kernel_.Holds("banned4", lifted));
    // The longer ban's element, not the piece's 60 s one.
    EXPECT_GT(std::stoi(kernel_.TimeoutOf("banned4", longer)), 60);
    EXPECT_EQ(kernel_.Set("banned4").size(), held + kAheadFrom - 1);
  }
}

}  // namespace
}  // namespace korvantile::enforce
