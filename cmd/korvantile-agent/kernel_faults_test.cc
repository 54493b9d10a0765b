// The kernel holds every ban the record says is in force, end to end: the
// built agent in a network namespace of its own with the real nft, its
// helper process stopped or slowed, or its table taken by another owner
// that nft refuses to touch, checked by what the kernel's sets hold against
// the state file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/korvantile-agent/kernel_testing.h"
#include "internal/proc/child.h"
#include "internal/store/sanction_value.h"
#include "internal/store/store.h"
#include "internal/testutil/agent_harness.h"
#include "internal/testutil/occurrences.h"
#include "internal/testutil/program.h"

namespace korvantile::agentmain {
namespace {

using namespace std::chrono_literals;

// An IPv6 offender (its /64) and an IPv4 range offender under a policy of
// the service's ports: each is dropped in the kernel on that port, as the
// record says, and shown in force.
TEST(AgentKernelTest, RangeOffendersUnderAPortScopedPolicyAreHeldWithTheirPort) {
  struct Case {
    std::string name;
    std::string count;  // the rule's count key, "" for one address
    std::string attacker;
    std::string value;  // the sanction's value
    std::string set;
    std::string element;
  };
  const std::vector<Case> cases = {
      {"an IPv6 offender's /64", "", "2001:db8:1::5", "2001:db8:1::/64", "banned6_net_ports",
       "2001:db8:1::/64 . 22"},
      {"an IPv4 range rule", "count: range:/24\n", "198.51.100.7", "198.51.100.0/24",
       "banned4_net_ports", "198.51.100.0/24 . 22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KORVANTILE_AGENT_HARNESS(h);
    h.WriteBanningTree();
    h.Write("conf/rules/refused.yaml", "rule: refused\nparsers: [refused]\nthreshold: 3/1m\nban: "
                                       "hour\nreport: none\n" + c.count);
    ASSERT_TRUE(h.Start().has_value());
    ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
    kt::Attack(h, c.attacker);
    ASSERT_TRUE(testutil::Eventually([&] {
      return kt::ListSet(h, c.set).find(c.element + " timeout ") != std::string::npos;
    })) << kt::ListSet(h, c.set)
        << h.Stderr();
    auto s = h.State();
    ASSERT_TRUE(s.has_value());
    auto active = s->ActiveSanctionsFor(
        c.value, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    ASSERT_TRUE(active.has_value() && active->size() == 1u) << c.value;
    EXPECT_EQ(active->front().ports, std::vector<uint16_t>{22});
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(
                          active->front().end - std::chrono::system_clock::now())
                          .count();
    EXPECT_NEAR(kt::ExpiresIn(kt::ListSet(h, c.set), c.element), left, 5) << kt::ListSet(h, c.set);
    EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
    EXPECT_EQ(h.Stderr().find("cannot enforce"), std::string::npos) << h.Stderr();
  }
}

// Another owner's table under the agent's name, as a program holding its
// netlink socket keeps it: the kernel refuses nft every change to it
// ("Operation not permitted") until that program ends, and then takes the
// table away. Run by "nft -i" in the namespace, reading a pipe of its own
// that the test holds; in one transaction, so the agent's table is never
// seen gone before the owned one stands.
class OwnedTable {
 public:
  explicit OwnedTable(testutil::AgentHarness& h) : fifo_(h.Path("owner.fifo")) {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    proc::Spec spec;
    spec.program = "ip";
    spec.args = {"netns", "exec", h.Namespace().name(), "sh", "-c", "exec nft -i <\"$0\"", fifo_};
    auto child = proc::Child::Start(spec);
    EXPECT_TRUE(child.has_value()) << child.error().message();
    if (child) owner_ = std::make_unique<proc::Child>(std::move(*child));
    pipe_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    const std::string take = "flush ruleset; add table inet korvantile { flags owner; }\n";
    EXPECT_EQ(::write(pipe_, take.data(), take.size()), static_cast<ssize_t>(take.size()));
  }
  ~OwnedTable() { Release(); }
  // Ends the owner: the kernel drops its table.
  void Release() {
    if (pipe_ >= 0) ::close(pipe_);
    pipe_ = -1;
    if (owner_) (void)owner_->Wait({}, std::chrono::steady_clock::now() + 30s);
    owner_.reset();
  }

 private:
  std::string fifo_;
  std::unique_ptr<proc::Child> owner_;
  int pipe_ = -1;
};

// A table lost to an owner nft may not touch: the log says once that the
// mend failed, not that the bans are back, and tries again with a
// back-off; once the owner is gone the table is mended and every ban is in
// the kernel.
TEST(AgentKernelTest, ARepairWhileNftRefusesSaysItCouldNotMend) {
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree();
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  auto all_in = [&] {
    const std::string table = h.Table();
    for (int i = 0; i < 3; ++i) {
      if (table.find(kt::Attacker(i) + " . 22 timeout") == std::string::npos) return false;
    }
    return true;
  };
  for (int i = 0; i < 3; ++i) kt::Attack(h, kt::Attacker(i));
  ASSERT_TRUE(testutil::Eventually(all_in)) << h.Table() << h.Stderr();

  OwnedTable owned(h);
  ASSERT_TRUE(
      h.WaitForLine("mending the table failed — the kernel lacks the agent's bans").has_value())
      << h.Stderr();
  EXPECT_NE(h.Stderr().find("Operation not permitted"), std::string::npos) << h.Stderr();
  EXPECT_EQ(h.Stderr().find("the kernel lost the agent's bans — put back"), std::string::npos)
      << h.Stderr();

  owned.Release();
  ASSERT_TRUE(
      h.WaitForLine("the kernel lost the agent's bans — put back from the state file").has_value())
      << h.Stderr();
  EXPECT_TRUE(testutil::Eventually(all_in)) << h.Table() << h.Stderr();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  // One line when the mend began failing, one when it held.
  EXPECT_EQ(testutil::Occurrences(h.Stderr(), "mending the table failed"), 1u) << h.Stderr();
  EXPECT_EQ(testutil::Occurrences(h.Stderr(), "the table is mended — nft takes it again"), 1u);
}

// No false repair: an nft that keeps each script waiting up to 1.5 s under
// two new attackers a second, and a wall clock stepped back ten times by
// less than the step threshold, are no loss and no stray to the kernel
// watch.
TEST(AgentKernelTest, SlowNftAndSmallClockStepsStartNoRepair) {
  struct Case {
    std::string name;
    bool slow;
    bool slew;
  };
  const std::vector<Case> cases = {{"a slow nft under steady new bans", true, false},
                                   {"ten backward steps of 1.9 s", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KORVANTILE_AGENT_HARNESS(h);
    h.WriteBanningTree();
    std::vector<std::string> env;
    if (c.slew) env = kt::FakeClockEnv(h);
    ASSERT_TRUE(h.Start(env).has_value());
    ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
    std::optional<kt::SlowHelper> slow;
    if (c.slow) slow.emplace(h);
    // 40 attackers, two a second; or 20, one a second, the clock stepped
    // back by 1.9 s after every second one (ten steps, 19 s in all).
    const int attackers = c.slew ? 20 : 40;
    for (int i = 0; i < attackers; ++i) {
      kt::Attack(h, kt::Attacker(i));
      if (c.slew && i % 2 == 1) kt::SetClock(h, fmt::format("-{:.1f}", 1.9 * (i / 2 + 1)));
      testutil::Eventually([] { return false; }, c.slew ? 1s : 500ms);
    }
    slow.reset();
    // The kernel holds every ban, none taken out on the way (the agent's
    // own additions ask for no audit: the news names each).
    auto all_held = [&] {
      const std::string set = kt::ListSet(h, "banned4_ports");
      for (int i = 0; i < attackers; ++i) {
        if (set.find(kt::Attacker(i) + " . 22 ") == std::string::npos) return false;
      }
      return true;
    };
    ASSERT_TRUE(testutil::Eventually(all_held, 120s)) << h.Table() << h.Stderr();
    EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
    const std::string err = h.Stderr();
    EXPECT_EQ(err.find("the kernel lost"), std::string::npos) << err;
    EXPECT_EQ(err.find("does not hold in force — removed"), std::string::npos) << err;
    EXPECT_EQ(err.find("the wall clock was stepped"), std::string::npos) << err;
    EXPECT_EQ(err.find("nft did not answer"), std::string::npos) << err;
  }
}

// An nft that does not answer (its helper stopped, as one the kernel holds
// in a call is): the call is ended at its time limit and the log says so,
// the helper is killed and another one started, and the bans decided
// meanwhile reach the kernel through it. A stop while the helper does not
// answer waits for one call's limit at most, and no helper outlives the
// agent.
TEST(AgentKernelTest, AStoppedHelperIsEndedAndTheBansMeanwhileReachTheKernel) {
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree();
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  const pid_t first = kt::HelperOf(h);
  ASSERT_GT(first, 0) << "the agent runs no nft helper";
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  kt::Attack(h, kt::Attacker(0));
  kt::Attack(h, kt::Attacker(1));
  auto told =
      h.WaitForLine("nft did not answer in time — ended it; the batch will be retried", 60s);
  ASSERT_TRUE(told.has_value()) << h.Stderr();
  EXPECT_NE(told->find("nft did not answer within 20s — ended it"), std::string::npos) << *told;
  auto both_in = [&](int from, int to) {
    const std::string table = h.Table();
    for (int i = from; i < to; ++i) {
      if (table.find(kt::Attacker(i) + " . 22 timeout") == std::string::npos) return false;
    }
    return true;
  };
  ASSERT_TRUE(testutil::Eventually([&] { return both_in(0, 2); }, 60s)) << h.Table() << h.Stderr();
  EXPECT_TRUE(testutil::Eventually([&] { return kt::Gone(first); })) << "the stopped helper stays";
  const pid_t second = kt::HelperOf(h);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  ASSERT_TRUE(testutil::Eventually([&] {
    auto health = kt::HealthOf(h);
    return health && health->bans == 2 && health->unenforced == 0;
  })) << h.Stderr();
  EXPECT_EQ(h.Stderr().find("reading the drop counter took"), std::string::npos) << h.Stderr();

  ASSERT_EQ(::kill(second, SIGSTOP), 0);
  kt::Attack(h, kt::Attacker(2));
  ASSERT_TRUE(testutil::Eventually([&] {
    auto s = h.State();
    if (!s) return false;
    auto active = s->ActiveSanctionFor(
        kt::Attacker(2) + "/32",
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    return active.has_value() && active->has_value();
  })) << h.Stderr();
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(h.Stop(SIGTERM, 60s), 0) << h.Stderr();
  const auto stop = std::chrono::steady_clock::now() - stopping;
  RecordProperty(
      "stop_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(stop).count()));
  // At most one nft call's time limit, not one per piece or per ban.
  EXPECT_LT(stop, 30s);
  EXPECT_TRUE(testutil::Eventually([&] { return kt::Gone(second); }))
      << "a helper outlived the agent";

  // The ban decided while the helper did not answer is in the kernel after
  // the next start.
  ASSERT_TRUE(h.Start().has_value());
  EXPECT_TRUE(testutil::Eventually([&] { return both_in(0, 3); }, 30s)) << h.Table() << h.Stderr();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
}

}  // namespace
}  // namespace korvantile::agentmain
