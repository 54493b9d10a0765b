// What the agent does while nft refuses its scripts, pass by pass on a fake
// clock: every script for a long while, or every script that holds one
// address (an element the kernel will not take).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "internal/agent/agent_fixture.h"
#include "internal/file/file.h"
#include "internal/testutil/eventually.h"

namespace korvantile::agent {
namespace {

using testing::kBase;
using testing::kSec;

class KernelRefusal : public testing::AgentFixture {
 protected:
  KernelRefusal() {
    WriteSshRule();
    dir_.Write("auth.log", "");
  }
  static std::string Attacker(int i) { return fmt::format("203.0.113.{}", 10 + i); }
  // Three failures of the address, written at the fake clock's time.
  void Attack(const std::string& address) {
    const int64_t s = (clock_.NowUnixNanos() - kBase) / kSec;
    std::string lines;
    for (int i = 0; i < 3; ++i) {
      lines += fmt::format("2026-12-15T{:02}:{:02}:{:02}Z fail from {}\n", s / 3600, s / 60 % 60,
                           s % 60, address);
    }
    ASSERT_TRUE(file::Append(dir_.File("auth.log"), lines, 0644).has_value());
  }
  // Passes a tenth of a second apart for that many seconds of the clock.
  void PassFor(Agent& a, int64_t seconds) {
    for (int64_t i = 0; i < seconds * 10; ++i) {
      clock_.Advance(kSec / 10);
      a.RunPass();
    }
  }
  // Passes until cond holds, at most a minute of the clock.
  bool PassUntil(Agent& a, const std::function<bool()>& cond) {
    for (int i = 0; i < 600; ++i) {
      if (cond()) return true;
      clock_.Advance(kSec / 10);
      a.RunPass();
    }
    return cond();
  }
  store::Health HealthNow(Agent& a) {
    Housekeep(a);
    auto health = a.store().Health();
    EXPECT_TRUE(health.has_value() && health->has_value());
    return health && *health ? **health : store::Health{};
  }
  // Whether a record's message holds the text.
  bool Logged(std::string_view text) const {
    for (const log::Record& r : logs_->Records()) {
      if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// nft refusing for longer than the old nine tries lasted: the bans decided
// meanwhile wait, a lift asked meanwhile says the kernel has not taken it,
// nothing is given up, and once nft takes scripts again the kernel holds
// exactly the bans in force, each ending when its record says.
TEST_F(KernelRefusal, ALongRefusalLosesNothingAndALiftMeanwhileIsCarriedOut) {
  auto a = StartOk();
  ASSERT_TRUE(a);
  PassUntilRestored(*a);
  Attack(Attacker(0));
  ASSERT_TRUE(PassUntil(*a, [&] { return kernel_.Holds("banned4", Attacker(0)); }));

  kernel_.SetDown(true);
  const int64_t id = Ask(*a, "unban", Attacker(0));
  ASSERT_TRUE(PassUntil(*a, [&] { return RowOf(id).done; }));
  const std::string answer = RowOf(id).result;
  EXPECT_TRUE(answer.starts_with("unbanned, was until ")) << answer;
  EXPECT_TRUE(answer.ends_with(" — the kernel has not taken the removal yet, will retry"))
      << answer;
  for (int i = 1; i <= 5; ++i) Attack(Attacker(i));
  ASSERT_TRUE(
      PassUntil(*a, [&] { return Logged("nftables refused bans — recorded, not yet enforced"); }));
  // Four tries of each (at 1, 3, 7 and 15 seconds): past the nine flushes
  // after which the bans used to be given up.
  PassFor(*a, 40);
  store::Health during = HealthNow(*a);
  EXPECT_EQ(during.unenforced, 5);
  EXPECT_EQ(during.unremoved, 1);
  EXPECT_GE(during.retried, 24);
  EXPECT_EQ(during.abandoned, 0);
  EXPECT_TRUE(kernel_.Holds("banned4", Attacker(0)));

  kernel_.SetDown(false);
  ASSERT_TRUE(PassUntil(*a, [&] {
    for (int i = 1; i <= 5; ++i) {
      if (!kernel_.Holds("banned4", Attacker(i))) return false;
    }
    return !kernel_.Holds("banned4", Attacker(0));
  }));
  EXPECT_TRUE(Logged("nftables took what it had refused"));
  // Each element ends when its record says, not at the time-out it had when
  // it was first refused.
  for (int i = 1; i <= 5; ++i) {
    auto active = a->store().ActiveSanctionFor(
        Attacker(i) + "/32", store::FromUnixSeconds(clock_.NowUnixNanos() / kSec));
    ASSERT_TRUE(active.has_value() && active->has_value()) << Attacker(i);
    const int64_t left = store::UnixSeconds((*active)->end) - clock_.NowUnixNanos() / kSec;
    const std::string timeout = kernel_.TimeoutOf("banned4", Attacker(i));
    ASSERT_TRUE(timeout.ends_with("s")) << timeout;
    EXPECT_NEAR(std::stoll(timeout), left, 1) << Attacker(i);
  }
  store::Health after = HealthNow(*a);
  EXPECT_EQ(after.unenforced, 0);
  EXPECT_EQ(after.unremoved, 0);
  a->StopSequence();
  EXPECT_FALSE(Logged("given up"));
  EXPECT_FALSE(Logged("never enforced"));
}

// A ban the log announced but the kernel refused is followed by a line
// that says so, and the stop does not claim the kernel has everything.
TEST_F(KernelRefusal, ABanTheKernelRefusesIsToldAfterItsBanLine) {
  kernel_.Poison("203.0.113.66");
  auto a = StartOk();
  ASSERT_TRUE(a);
  PassUntilRestored(*a);
  Attack("203.0.113.66");
  Attack("203.0.113.67");
  ASSERT_TRUE(
      PassUntil(*a, [&] { return Logged("nftables refused bans — recorded, not yet enforced"); }));
  const std::vector<log::Record> records = logs_->Records();
  std::size_t banned = records.size(), told = records.size();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (banned == records.size() && records[i].message == "ban" &&
        Attr(&records[i], "target") == "203.0.113.66/32") {
      banned = i;
    }
    if (told == records.size() &&
        records[i].message.starts_with("nftables refused bans — recorded, not yet enforced")) {
      told = i;
    }
  }
  ASSERT_LT(banned, records.size()) << "no ban line for the refused address";
  ASSERT_LT(told, records.size());
  EXPECT_LT(banned, told);
  EXPECT_EQ(Attr(&records[told], "values"), "203.0.113.66/32");
  EXPECT_TRUE(kernel_.Holds("banned4", "203.0.113.67"));
  EXPECT_FALSE(kernel_.Holds("banned4", "203.0.113.66"));
  a->StopSequence();
  EXPECT_TRUE(Logged("bans nftables still refuses at stop"));
  EXPECT_FALSE(Logged("agent stopping — enforcement stays with the kernel, the hits are on disk"));
}

}  // namespace
}  // namespace korvantile::agent
