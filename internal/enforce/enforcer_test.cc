#include "internal/enforce/enforcer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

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
    enforcer_.emplace(&*store_, &table_);
  }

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

TEST_F(EnforcerTest, UnstageDropsEveryStagedChangeOfTheValueAndNothingElse) {
  store::Sanction kept = Applied("198.51.100.7", 3600s);
  FlushOk();
  store::Sanction longer = kept;
  longer.end += 3600s;
  ASSERT_TRUE(enforcer_->Update(kept, longer, kNow).has_value());
  Applied("198.51.100.7", 600s, {22});
  Applied("198.51.100.8", 600s);
  EXPECT_EQ(enforcer_->Pending(), 4u);
  enforcer_->Unstage(*store::ParseValue("198.51.100.7"));
  EXPECT_EQ(enforcer_->Pending(), 1u);
  FlushOk();
  EXPECT_EQ(kernel_.TimeoutOf("banned4", "198.51.100.7"), "3600s");
  EXPECT_TRUE(kernel_.Holds("banned4", "198.51.100.8"));
  EXPECT_TRUE(kernel_.Set("banned4_ports").empty());
}

TEST_F(EnforcerTest, UpdateRemovesTheOldElementThenAddsTheNew) {
  store::Sanction s = Applied("198.51.100.7", 3600s);
  FlushOk();
  store::Sanction longer = s;
  longer.end += 3600s;
  ASSERT_TRUE(enforcer_->Update(s, longer, kNow).has_value());
  EXPECT_EQ(enforcer_->Pending(), 2u);
  FlushOk();
  EXPECT_EQ(kernel_.scripts.back(),
            "delete element inet korvantile banned4 { 198.51.100.7 }\n"
            "add element inet korvantile banned4 { 198.51.100.7 timeout 7200s }\n");
  auto rows = store_->SanctionsForValue("198.51.100.7/32");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->front().end, longer.end);
}

TEST_F(EnforcerTest, LiftPutsBackTheSurvivorWithTheSamePorts) {
  store::Sanction first = Applied("198.51.100.7", 600s);
  store::Sanction second = Applied("198.51.100.7", 3600s);
  store::Sanction ported = Applied("198.51.100.7", 7200s, {22});
  FlushOk();
  ASSERT_TRUE(enforcer_->Lift(second, kNow, "operator", "test").has_value());
  FlushOk();
  EXPECT_EQ(kernel_.scripts.back(),
            "delete element inet korvantile banned4 { 198.51.100.7 }\n"
            "add element inet korvantile banned4 { 198.51.100.7 timeout 600s }\n");
  EXPECT_TRUE(kernel_.Holds("banned4_ports", "198.51.100.7 . 22"));

  // The last one without ports leaves no survivor; the ported ban stays.
  ASSERT_TRUE(enforcer_->Lift(first, kNow, "operator", "test").has_value());
  FlushOk();
  EXPECT_EQ(kernel_.scripts.back(), "delete element inet korvantile banned4 { 198.51.100.7 }\n");
  EXPECT_TRUE(kernel_.Set("banned4").empty());
  (void)ported;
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
    enforcer_->Refused(elements);  // staged by the next flush, in order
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

    // The next flush tries the queue again: an innocent partner goes in.
    (void)enforcer_->Flush();
    EXPECT_EQ(enforcer_->Unenforced(), 1u) << c.count;
    kernel_.poisoned.clear();
    FlushOk();
    EXPECT_EQ(enforcer_->Unenforced(), 0u);
    EXPECT_TRUE(kernel_.Holds("banned4", bad));
  }
}

TEST_F(EnforcerTest, RefusedRemovalsAloneAreDroppedAndTheAdditionsStillGoIn) {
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
  // The lift that did not reach the kernel is told, once.
  Losses lost = enforcer_->TakeLosses();
  EXPECT_EQ(lost.unremoved.count, 1);
  EXPECT_EQ(lost.unremoved.keys, std::vector<std::string>{"198.51.100.7/32"});
  EXPECT_EQ(lost.refused.count + lost.abandoned.count, 0);
  EXPECT_TRUE(enforcer_->TakeLosses().Empty());
}

TEST_F(EnforcerTest, AnElementRefusedEveryTimeIsTriedNineTimesThenAbandoned) {
  kernel_.poisoned = {"198.51.100.7"};
  Applied("198.51.100.7", 600s);
  Applied("198.51.100.8", 600s);
  int tries = 0;
  std::vector<std::string> told;  // flush number: what TakeLosses had
  for (int flush = 0; flush < 12; ++flush) {
    std::size_t before = kernel_.scripts.size();
    (void)enforcer_->Flush();
    if (kernel_.scripts.size() > before) ++tries;
    EXPECT_EQ(enforcer_->Pending(), 0u);
    Losses lost = enforcer_->TakeLosses();
    for (const auto& key : lost.refused.keys) told.push_back(fmt::format("{} refused {}", flush, key));
    for (const auto& key : lost.abandoned.keys) {
      told.push_back(fmt::format("{} abandoned {}", flush, key));
    }
  }
  // The first refusal and the giving up are told once each; the tries
  // between them are not.
  EXPECT_EQ(told, (std::vector<std::string>{"0 refused 198.51.100.7/32",
                                            "9 abandoned 198.51.100.7/32"}));
  EXPECT_TRUE(kernel_.Holds("banned4", "198.51.100.8"));
  EXPECT_EQ(tries, 9);
  EXPECT_EQ(enforcer_->Abandoned(), 1);
  EXPECT_EQ(enforcer_->Unenforced(), 0u);
  EXPECT_EQ(enforcer_->Retried(), 8);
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
  (void)enforcer_->Flush();  // the removal of an absent element is dropped
  EXPECT_FALSE(kernel_.Holds("banned4", "198.51.100.7"));
  for (const auto& script : kernel_.scripts) EXPECT_EQ(script.find("add "), std::string::npos);
  EXPECT_EQ(enforcer_->Abandoned(), 0);
}

TEST_F(EnforcerTest, RetryQueueIsBounded) {
  enforcer_->Refused(Singles(static_cast<int>(kMaxRetry) + 1));
  EXPECT_EQ(enforcer_->Unenforced(), kMaxRetry);
  EXPECT_EQ(enforcer_->Abandoned(), 1);
  Losses lost = enforcer_->TakeLosses();
  EXPECT_EQ(lost.abandoned.keys, std::vector<std::string>{"10.0.0.1/32"});
  EXPECT_EQ(lost.refused.count, 0);  // handed over refused, not refused by a flush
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

}  // namespace
}  // namespace korvantile::enforce
