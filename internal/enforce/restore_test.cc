#include "internal/enforce/restore.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <thread>

#include "internal/nft/fake_kernel.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::enforce {
namespace {

using namespace std::chrono_literals;

const Moment kStart = Moment(std::chrono::seconds(1'700'000'000));

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(dir_.File("agent.db"));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_.emplace(std::move(*s));
  }

  // Stores n bans ending `left` after the start, on 10.x.y.z.
  void AddBans(int n, std::chrono::seconds left, int first = 1) {
    ASSERT_TRUE(store_->Begin().has_value());
    for (int i = first; i < first + n; ++i) {
      store::Sanction s;
      s.value = *store::ParseValue(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 0xff, i & 0xff));
      s.origin = "ssh-auth";
      s.start = std::chrono::floor<std::chrono::seconds>(kStart) - 60s;
      s.end = std::chrono::floor<std::chrono::seconds>(kStart) + left;
      s.enforced = true;
      ASSERT_TRUE(store_->AddSanction(s).has_value());
    }
    ASSERT_TRUE(store_->Commit().has_value());
  }

  struct Outcome {
    std::vector<store::Sanction> restored;
    std::vector<nft::Element> refused;
    Moment refused_at{};  // the time the refused TTLs count from
    std::optional<errors::Error> error;
    int counted = 0;
  };
  // Steps until the restore reports finished.
  Outcome Finish(Restorer& r) {
    Outcome out;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto step = r.Step([&](const store::Sanction& s) { out.restored.push_back(s); },
                         [&](const std::vector<nft::Element>& list, Moment at) {
                           out.refused.insert(out.refused.end(), list.begin(), list.end());
                           out.refused_at = at;
                         });
      out.counted += step.count;
      if (step.finished) {
        out.error = step.error;
        return out;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the restore did not finish";
    return out;
  }

  testutil::TempDir dir_;
  std::optional<store::Store> store_;
  nft::FakeKernel kernel_;
};

TEST_F(RestoreTest, EmptyStoreFinishesWithNothing) {
  auto r = StartRestore(*store_, nft::Table(&kernel_), kStart, 5000, nullptr);
  auto out = Finish(*r);
  EXPECT_EQ(out.counted, 0);
  EXPECT_FALSE(out.error.has_value());
  EXPECT_TRUE(kernel_.scripts.empty());
}

TEST_F(RestoreTest, PagesGoInOneRunEachAndEveryBanIsHandedOver) {
  AddBans(12'000, 3600s);
  auto r = StartRestore(*store_, nft::Table(&kernel_), kStart, 5000, nullptr);
  auto out = Finish(*r);
  EXPECT_EQ(out.counted, 12'000);
  EXPECT_EQ(out.restored.size(), 12'000u);
  EXPECT_EQ(kernel_.scripts.size(), 3u);
  EXPECT_EQ(kernel_.Set("banned4").size(), 12'000u);
  EXPECT_EQ(kernel_.TimeoutOf("banned4", "10.0.0.1"), "3600s");
  for (std::size_t i = 1; i < out.restored.size(); ++i) {
    ASSERT_LT(out.restored[i - 1].id, out.restored[i].id);  // page order
  }
  EXPECT_EQ(r->Failures(), 0u);
  auto times = r->Profile();
  EXPECT_GT(times.read.count(), 0);
  EXPECT_GT(times.nft.count(), 0);
}

TEST_F(RestoreTest, SkippedAndEndedBansAreNeitherAddedNorHandedOver) {
  AddBans(3, 3600s, 1);   // 10.0.0.1 .. 10.0.0.3
  AddBans(2, -10s, 10);   // ended before the start
  AddBans(1, 0s, 20);     // ends at the start: not after it
  AddBans(2, 3600s, 30);  // 10.0.0.30, 10.0.0.31: both skipped
  std::set<std::string> skip = {"10.0.0.2/32", "10.0.0.30/32", "10.0.0.31/32"};
  auto r = StartRestore(*store_, nft::Table(&kernel_), kStart, 2,
                        [&](const netaddr::Prefix& p) { return skip.contains(p.ToString()); });
  auto out = Finish(*r);
  std::vector<std::string> values;
  for (const auto& s : out.restored) values.push_back(s.value.ToString());
  EXPECT_EQ(values, (std::vector<std::string>{"10.0.0.1/32", "10.0.0.3/32"}));
  EXPECT_EQ(kernel_.Set("banned4"), (std::set<std::string>{"10.0.0.1", "10.0.0.3"}));
  // The store reads only bans active at the start: pages {1,2} {3,20}
  // {30,31}; the last one is all skipped and runs no nft.
  EXPECT_EQ(kernel_.scripts.size(), 2u);
}

TEST_F(RestoreTest, RefusedPageGoesToTheRefusedCallbackOnly) {
  AddBans(4, 3600s);
  kernel_.poisoned = {"10.0.0.3"};
  auto r = StartRestore(*store_, nft::Table(&kernel_), kStart, 2, nullptr);
  auto out = Finish(*r);
  std::vector<std::string> restored, refused;
  for (const auto& s : out.restored) restored.push_back(s.value.ToString());
  for (const auto& e : out.refused) refused.push_back(e.prefix.ToString());
  EXPECT_EQ(restored, (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/32"}));
  EXPECT_EQ(refused, (std::vector<std::string>{"10.0.0.3/32", "10.0.0.4/32"}));
  EXPECT_EQ(r->Failures(), 2u);
  EXPECT_EQ(out.counted, 2);
  // Counted from the time the page was tried, which its retries moved on:
  // the ban still ends when the record says.
  ASSERT_EQ(out.refused.size(), 2u);
  EXPECT_GT(out.refused_at, kStart);
  EXPECT_EQ(out.refused_at - kStart + out.refused[0].ttl, 3600s);
}

// A table gone for a moment (a firewall reload, mended by the watch): the
// refused page is tried again on the restore's own task and taken, and
// nothing reaches the refused callback (the main loop's retry queue).
TEST_F(RestoreTest, APageRefusedForAMomentIsTriedAgainWithABackOff) {
  struct Flaky : nft::Applier {
    explicit Flaky(nft::Applier& real) : real(real) {}
    errors::Status Apply(std::string_view script) override {
      if (refusals.fetch_sub(1) > 0) return errors::Fail("Error: No such file or directory");
      return real.Apply(script);
    }
    nft::Applier& real;
    std::atomic<int> refusals{2};
  } flaky(kernel_);
  AddBans(3, 3600s);
  auto r = StartRestore(*store_, nft::Table(&flaky), kStart, 5000, nullptr);
  auto out = Finish(*r);
  EXPECT_EQ(out.counted, 3);
  EXPECT_TRUE(out.refused.empty());
  EXPECT_EQ(kernel_.Set("banned4").size(), 3u);
}

// A refill of the sets the kernel lost restores the bans of those sets
// alone.
TEST_F(RestoreTest, ARefillRestoresTheBansOfItsSetsAlone) {
  AddBans(3, 3600s);
  ASSERT_TRUE(store_->Begin().has_value());
  store::Sanction s;
  s.value = *store::ParseValue("192.0.2.7");
  s.ports = {22};
  s.origin = "ssh-auth";
  s.start = std::chrono::floor<std::chrono::seconds>(kStart) - 60s;
  s.end = std::chrono::floor<std::chrono::seconds>(kStart) + 3600s;
  s.enforced = true;
  ASSERT_TRUE(store_->AddSanction(s).has_value());
  ASSERT_TRUE(store_->Commit().has_value());
  auto r = StartRestore(*store_, nft::Table(&kernel_), kStart, 5000, nullptr, {"banned4_ports"});
  auto out = Finish(*r);
  ASSERT_EQ(out.restored.size(), 1u);
  EXPECT_EQ(out.restored[0].value.ToString(), "192.0.2.7/32");
  EXPECT_TRUE(kernel_.Set("banned4").empty());
  EXPECT_EQ(kernel_.Set("banned4_ports"), (std::set<std::string>{"192.0.2.7 . 22"}));
}

TEST_F(RestoreTest, StoppingWhileTheTasksWaitOnFullQueuesEndsThemCleanly) {
  // Pages of one ban and nobody stepping: the restored queue fills, the
  // applier waits on it, the reader waits on the page queue.
  struct Counting : nft::Applier {
    errors::Status Apply(std::string_view) override {
      ++runs;
      return {};
    }
    std::atomic<int> runs{0};
  } counting;
  AddBans(200, 3600s);
  auto r = StartRestore(*store_, nft::Table(&counting), kStart, 1, nullptr);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (counting.runs < 33 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(counting.runs, 33);  // 32 pages waiting, one more held by the applier
  r.reset();                     // must return: both tasks wake on the stop
}

TEST_F(RestoreTest, StepNeverWaitsAndFinishesOnlyAfterTheLastPage) {
  AddBans(50, 3600s);
  auto r = StartRestore(*store_, nft::Table(&kernel_), kStart, 10, nullptr);
  int total = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto began = std::chrono::steady_clock::now();
    auto step = r->Step(nullptr, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    total += step.count;
    if (step.finished) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(100us);
  }
  EXPECT_EQ(total, 50);
  // Later steps report finished with nothing more.
  auto again = r->Step(nullptr, nullptr);
  EXPECT_TRUE(again.finished);
  EXPECT_EQ(again.count, 0);
}

}  // namespace
}  // namespace korvantile::enforce
