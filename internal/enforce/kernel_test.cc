// The enforcer and the start-up restore against the real nft and kernel,
// inside a network namespace made for each test.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "internal/enforce/enforcer.h"
#include "internal/enforce/restore.h"
#include "internal/nft/test_namespace.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::enforce {
namespace {

using namespace std::chrono_literals;

bool Has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

class EnforceKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(dir_.File("agent.db"));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_.emplace(std::move(*s));
  }
  store::Sanction Ban(std::string_view value, std::chrono::seconds left) {
    store::Sanction s;
    s.value = *store::ParseValue(value);
    s.origin = "ssh-auth";
    s.start = std::chrono::floor<std::chrono::seconds>(now_) - 5s;
    s.end = std::chrono::floor<std::chrono::seconds>(now_) + left;
    s.enforced = true;
    return s;
  }
  testutil::TempDir dir_;
  std::optional<store::Store> store_;
  Moment now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
};

TEST_F(EnforceKernelTest, RestoredBansAndNestedRangesAllEndUpInTheKernel) {
  KORVANTILE_TEST_NAMESPACE(ns);
  ASSERT_TRUE(store_->Begin().has_value());
  for (int i = 1; i <= 3000; ++i) {
    ASSERT_TRUE(
        store_->AddSanction(Ban(fmt::format("10.9.{}.{}", i >> 8, i & 0xff), 3600s)).has_value());
  }
  // Stored earlier: a range and a range nested in it, which an interval set
  // cannot hold together.
  ASSERT_TRUE(store_->AddSanction(Ban("172.16.0.0/12", 600s)).has_value());
  ASSERT_TRUE(store_->AddSanction(Ban("172.16.5.0/24", 7200s)).has_value());
  ASSERT_TRUE(store_->Commit().has_value());

  nft::Table table(&ns.Applier());
  table.SetCaps({true, false});
  ASSERT_TRUE(table.Ensure().has_value());
  Enforcer enforcer(&*store_, &table);
  auto r = StartRestore(*store_, nft::Table(&ns.Applier()), now_, 1000, nullptr);
  int restored = 0;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    auto step = r->Step([&](const store::Sanction&) { ++restored; },
                        [&](const std::vector<nft::Element>& list) { enforcer.Refused(list); });
    if (step.finished) {
      EXPECT_FALSE(step.error.has_value());
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  // The last page, holding both ranges, was refused whole; the enforcer's
  // next flush puts it in, the nested range in the set of its length.
  EXPECT_EQ(r->Failures(), 2u);
  EXPECT_EQ(restored, 3000);
  auto st = enforcer.Flush();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(enforcer.Unenforced(), 0u);

  auto list = [&](const char* set) {
    auto out = ns.Run({"nft", "list", "set", "inet", "korvantile", set});
    return out ? out->out : out.error().message();
  };
  std::string singles = list("banned4");
  EXPECT_TRUE(Has(singles, "10.9.0.1 timeout 1h")) << singles.substr(0, 400);
  EXPECT_TRUE(Has(singles, "10.9.11.184 timeout 1h"));  // the 3000th
  EXPECT_TRUE(Has(list("banned4_net"), "172.16.0.0/12 timeout 10m"));
  EXPECT_TRUE(Has(list("banned4_net_24"), "172.16.5.0 timeout 2h"));

  // A new nested ban on the live path goes in too, and its lift takes it out.
  auto id = enforcer.Apply(Ban("172.16.7.0/24", 300s), now_);
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(enforcer.Flush().has_value());
  EXPECT_TRUE(Has(list("banned4_net_24"), "172.16.7.0 timeout 5m"));
  store::Sanction lifted = Ban("172.16.7.0/24", 300s);
  lifted.id = *id;
  ASSERT_TRUE(enforcer.Lift(lifted, now_, "operator", "test").has_value());
  ASSERT_TRUE(enforcer.Flush().has_value());
  EXPECT_FALSE(Has(list("banned4_net_24"), "172.16.7.0"));
  EXPECT_TRUE(Has(list("banned4_net_24"), "172.16.5.0"));
}

TEST_F(EnforceKernelTest, RefusedBatchIsTakenApartDownToTheElementTheKernelRefuses) {
  KORVANTILE_TEST_NAMESPACE(ns);
  nft::Table table(&ns.Applier());
  table.SetCaps({true, false});
  ASSERT_TRUE(table.Ensure().has_value());
  Enforcer enforcer(&*store_, &table);
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(enforcer.Apply(Ban(fmt::format("192.0.2.{}", i), 600s), now_).has_value());
  }
  // Its end is not after now: the kernel never gets a time-out of 0s for
  // it, the whole script fails on it, and bisection sets it aside.
  enforcer.Restage(Ban("198.51.100.1", -1s), now_);
  auto st = enforcer.Flush();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "element 198.51.100.1: TTL must be positive");
  EXPECT_EQ(enforcer.Unenforced(), 1u);
  auto out = ns.Run({"nft", "list", "set", "inet", "korvantile", "banned4"});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(Has(out->out, "192.0.2.20 timeout 10m"));
  EXPECT_FALSE(Has(out->out, "198.51.100.1"));
}

}  // namespace
}  // namespace korvantile::enforce
