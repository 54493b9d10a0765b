// The enforcer and the start-up restore against the real nft and kernel,
// inside a network namespace made for each test.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "internal/duration/duration.h"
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

// Whether a listing holds `element` with the time-out of a ban that had
// `left` at `from`: a restore counts the time it has run off each page's
// time-outs, so it is `left` less at most the seconds since.
bool HeldWithTimeLeft(const std::string& listing, std::string_view element,
                      std::chrono::seconds left, Moment from) {
  const std::string key = std::string(element) + " timeout ";
  const size_t at = listing.find(key);
  if (at == std::string::npos) return false;
  const size_t begin = at + key.size();
  const size_t end = listing.find_first_of(" ,}\n", begin);
  auto timeout = duration::Parse(listing.substr(begin, end - begin));
  if (!timeout) return false;
  const auto since =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now() - from);
  const auto held = std::chrono::nanoseconds(*timeout);
  return held <= left && held >= left - since;
}

class EnforceKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(dir_.File("agent.db"));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_.emplace(std::move(*s));
  }
  store::Sanction Ban(std::string_view value, std::chrono::seconds left,
                      std::vector<uint16_t> ports = {}) {
    store::Sanction s;
    s.value = *store::ParseValue(value);
    s.ports = std::move(ports);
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
  auto r = StartRestore(*store_, table, now_, 1000, nullptr);
  int restored = 0;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    auto step = r->Step(
        [&](const store::Sanction&) { ++restored; },
        [&](const std::vector<nft::Element>& list, Moment) { enforcer.Refused(list, now_); });
    if (step.finished) {
      EXPECT_FALSE(step.error.has_value());
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  // The last page holds both ranges: the nested one goes to the set of its
  // length, and nothing is refused.
  EXPECT_EQ(r->Failures(), 0u);
  EXPECT_EQ(restored, 3002);
  EXPECT_EQ(enforcer.Pending(), 0u);
  EXPECT_EQ(enforcer.Unenforced(), 0u);

  auto list = [&](const char* set) {
    auto out = ns.Run({"nft", "list", "set", "inet", "korvantile", set});
    return out ? out->out : out.error().message();
  };
  std::string singles = list("banned4");
  EXPECT_TRUE(HeldWithTimeLeft(singles, "10.9.0.1", 3600s, now_)) << singles.substr(0, 400);
  EXPECT_TRUE(HeldWithTimeLeft(singles, "10.9.11.184", 3600s, now_));  // the 3000th
  EXPECT_TRUE(HeldWithTimeLeft(list("banned4_net"), "172.16.0.0/12", 600s, now_))
      << list("banned4_net");
  EXPECT_TRUE(HeldWithTimeLeft(list("banned4_net_24"), "172.16.5.0", 7200s, now_))
      << list("banned4_net_24");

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

// A lift staged after anything that stages the element again (a re-stage,
// a re-assert, an update) still takes the element out of the kernel; only
// a ban never flushed is cancelled without a removal.
TEST_F(EnforceKernelTest, LiftAfterAnyRestagingRemovesTheElementFromTheKernel) {
  enum Op { kFlush, kRestage, kReassert, kUpdate, kLift };
  struct Case {
    std::string name;
    std::string value;
    std::vector<Op> ops;  // after Apply
    std::string set;      // where the element lives while banned
    std::string text;     // its text there
  };
  const std::vector<Case> cases = {
      {"flushed then lifted", "192.0.2.10", {kFlush, kLift, kFlush}, "banned4", "192.0.2.10"},
      {"restaged then lifted", "192.0.2.11", {kFlush, kRestage, kLift, kFlush}, "banned4",
       "192.0.2.11"},
      {"reasserted then lifted", "192.0.2.12", {kFlush, kReassert, kLift, kFlush}, "banned4",
       "192.0.2.12"},
      {"updated then lifted", "192.0.2.13", {kFlush, kUpdate, kLift, kFlush}, "banned4",
       "192.0.2.13"},
      {"restaged, flushed, restaged, lifted", "192.0.2.14",
       {kFlush, kRestage, kFlush, kRestage, kLift, kFlush}, "banned4", "192.0.2.14"},
      {"lifted before any flush", "192.0.2.15", {kLift, kFlush}, "banned4", "192.0.2.15"},
      {"nested range restaged then lifted", "203.0.113.0/24", {kFlush, kRestage, kLift, kFlush},
       "banned4_net_24", "203.0.113.0"},
  };
  KORVANTILE_TEST_NAMESPACE(ns);
  nft::Table table(&ns.Applier());
  table.SetCaps({true, false});  // "delete": a removal of a missing element is refused
  ASSERT_TRUE(table.Ensure().has_value());
  Enforcer enforcer(&*store_, &table);
  // The range that puts the nested /24 into the set of its length.
  ASSERT_TRUE(enforcer.Apply(Ban("203.0.0.0/16", 3600s), now_).has_value());
  ASSERT_TRUE(enforcer.Flush().has_value());
  auto list = [&](const std::string& set) {
    auto out = ns.Run({"nft", "list", "set", "inet", "korvantile", set});
    return out ? out->out : out.error().message();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::Sanction ban = Ban(c.value, 600s);
    auto id = enforcer.Apply(ban, now_);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    ban.id = *id;
    ban.enforced = true;
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      switch (c.ops[i]) {
        case kFlush: {
          auto st = enforcer.Flush();
          ASSERT_TRUE(st.has_value()) << st.error().message();
          break;
        }
        case kRestage:
          enforcer.Restage(ban, now_);
          break;
        case kReassert:
          enforcer.Reassert(ban, now_);
          break;
        case kUpdate: {
          store::Sanction longer = ban;
          longer.end += 600s;
          ASSERT_TRUE(enforcer.Update(ban, longer, now_).has_value());
          ban = longer;
          break;
        }
        case kLift:
          ASSERT_TRUE(enforcer.Lift(ban, now_ + 1s, "operator", "test").has_value());
          break;
      }
      if (i == 0 && c.ops[i] == kFlush) {
        EXPECT_TRUE(Has(list(c.set), c.text + " timeout")) << list(c.set);
      }
    }
    EXPECT_EQ(enforcer.Pending(), 0u);
    EXPECT_EQ(enforcer.Unenforced(), 0u);
    EXPECT_FALSE(Has(list(c.set), c.text + " ")) << list(c.set);
    auto active = store_->ActiveSanctionsFor(store::Canonical(ban.value)->ToString(),
                                             std::chrono::floor<std::chrono::seconds>(now_) + 2s);
    ASSERT_TRUE(active.has_value());
    EXPECT_TRUE(active->empty());
  }
  EXPECT_TRUE(Has(list("banned4_net"), "203.0.0.0/16 timeout 1h"));
}

// Ranges limited to ports (an IPv6 offender's /64 under a policy of the
// service's ports, a range rule) are held in the kernel with their ports; a
// range nested in one of the same port goes to the overflow set of its
// length; a new end replaces the kernel's time-out; a lift takes each out.
TEST_F(EnforceKernelTest, RangesLimitedToPortsAreHeldWithTheirPorts) {
  KORVANTILE_TEST_NAMESPACE(ns);
  nft::Table table(&ns.Applier());
  table.SetCaps({true, false, true});
  ASSERT_TRUE(table.Ensure().has_value());
  Enforcer enforcer(&*store_, &table);
  auto list = [&](const std::string& set) {
    auto out = ns.Run({"nft", "list", "set", "inet", "korvantile", set});
    return out ? out->out : out.error().message();
  };
  std::vector<store::Sanction> bans = {Ban("2001:db8:1::/64", 3600s, {22}),
                                       Ban("198.51.100.0/24", 3600s, {22, 443}),
                                       Ban("198.51.100.128/25", 600s, {22})};
  for (auto& b : bans) {
    auto id = enforcer.Apply(b, now_);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    b.id = *id;
  }
  ASSERT_TRUE(enforcer.Flush().has_value());
  EXPECT_EQ(enforcer.Unenforced(), 0u);
  EXPECT_TRUE(Has(list("banned6_net_ports"), "2001:db8:1::/64 . 22 timeout 1h"))
      << list("banned6_net_ports");
  EXPECT_TRUE(Has(list("banned4_net_ports"), "198.51.100.0/24 . 22 timeout 1h"));
  EXPECT_TRUE(Has(list("banned4_net_ports"), "198.51.100.0/24 . 443 timeout 1h"));
  EXPECT_TRUE(Has(list("banned4_net_25_ports"), "198.51.100.128 . 22 timeout 10m"))
      << list("banned4_net_25_ports");

  // The record says 100 seconds are left: the kernel's time-out follows.
  bans[0].end = std::chrono::floor<std::chrono::seconds>(now_) + 100s;
  enforcer.Reassert(bans[0], now_);
  ASSERT_TRUE(enforcer.Flush().has_value());
  EXPECT_TRUE(Has(list("banned6_net_ports"), "2001:db8:1::/64 . 22 timeout 1m40s"))
      << list("banned6_net_ports");

  for (const auto& b : bans) {
    ASSERT_TRUE(enforcer.Lift(b, now_, "operator", "test").has_value());
  }
  ASSERT_TRUE(enforcer.Flush().has_value());
  EXPECT_EQ(enforcer.Unremoved(), 0u);
  for (const char* set : {"banned6_net_ports", "banned4_net_ports", "banned4_net_25_ports"}) {
    EXPECT_FALSE(Has(list(set), "elements")) << list(set);
  }
}

}  // namespace
}  // namespace korvantile::enforce
