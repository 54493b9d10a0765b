// The kernel holds every ban the record says is in force, end to end: the
// built agent in a network namespace of its own with the real nft (or a
// stand-in first on its program path that refuses or hangs while a flag
// file exists), checked by what the kernel's sets hold against the state
// file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cmd/korvantile-agent/kernel_testing.h"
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

// A stand-in nft that the agent runs in place of nftables' library
// (KORVANTILE_NFT): while the flag file exists it refuses every script (mode
// "refuse"), never answers one (mode "hang") or takes two seconds for each
// (mode "slow"); otherwise, and for every query, it is the real nft.
std::vector<std::string> FaultyNft(const testutil::AgentHarness& h, std::string_view mode) {
  const std::string fault =
      mode == "hang"   ? "exec sleep 1000"
      : mode == "slow" ? "sleep 2"
                       : "cat >/dev/null; echo 'Error: Could not process rule: Device or resource "
                       "busy' >&2; exit 1";
  h.Write("bin/nft", fmt::format("#!/bin/sh\n"
                                 "if [ \"$1\" = -f ] && [ -e '{0}' ]; then\n"
                                 "  {1}\n"
                                 "fi\n"
                                 "PATH={2} exec nft \"$@\"\n",
                                 h.Path("nft.fault"), fault, kt::kSystemPath));
  ::chmod(h.Path("bin/nft").c_str(), 0755);
  return {"PATH=" + h.Path("bin") + ":" + std::string(kt::kSystemPath),
          "KORVANTILE_NFT=" + h.Path("bin/nft")};
}

// nft refusing for longer than the old nine tries lasted: the bans decided
// meanwhile wait, a lift asked meanwhile says the kernel has not taken it,
// nothing is given up, and once nft takes scripts again the kernel holds
// exactly the bans in force, each ending when its record says.
TEST(AgentKernelTest, ALongRefusalLosesNothingAndALiftMeanwhileIsCarriedOut) {
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree();
  ASSERT_TRUE(h.Start(FaultyNft(h, "refuse")).has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  kt::Attack(h, kt::Attacker(0));
  ASSERT_TRUE(testutil::Eventually([&] {
    return h.Table().find(kt::Attacker(0) + " . 22 timeout") != std::string::npos;
  })) << h.Table();

  h.Write("nft.fault", "");
  auto unban =
      testutil::RunProgram(TAVRIK_BINARY, {"-state", h.StatePath(), "unban", kt::Attacker(0)});
  EXPECT_EQ(unban.status, 0) << unban.err;
  EXPECT_NE(unban.out.find("\tunbanned, was until "), std::string::npos) << unban.out;
  EXPECT_NE(unban.out.find(" — the kernel has not taken the removal yet, will retry"),
            std::string::npos)
      << unban.out;
  for (int i = 1; i <= 5; ++i) kt::Attack(h, kt::Attacker(i));
  ASSERT_TRUE(h.WaitForLine("nftables refused bans — recorded, not yet enforced").has_value())
      << h.Stderr();
  // Four tries of each (at 1, 3, 7 and 15 seconds): past the nine flushes
  // after which the bans used to be given up.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto health = kt::HealthOf(h);
        return health && health->unenforced == 5 && health->unremoved == 1 &&
               health->retried >= 24;
      },
      60s))
      << h.Stderr();
  EXPECT_EQ(kt::HealthOf(h)->abandoned, 0);
  EXPECT_NE(h.Table().find(kt::Attacker(0) + " . 22"), std::string::npos) << h.Table();
  auto status = testutil::RunProgram(TAVRIK_BINARY, {"-state", h.StatePath(), "status"});
  EXPECT_NE(status.out.find("unenforced"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("unremoved"), std::string::npos) << status.out;

  ASSERT_EQ(::unlink(h.Path("nft.fault").c_str()), 0);
  const auto repaired_from = std::chrono::steady_clock::now();
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        const std::string table = h.Table();
        for (int i = 1; i <= 5; ++i) {
          if (table.find(kt::Attacker(i) + " . 22 timeout") == std::string::npos) return false;
        }
        return table.find(kt::Attacker(0)) == std::string::npos;
      },
      45s))
      << h.Table() << h.Stderr();
  const auto repair = std::chrono::steady_clock::now() - repaired_from;
  RecordProperty("repair_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(repair).count()));
  ASSERT_TRUE(h.WaitForLine("nftables took what it had refused").has_value()) << h.Stderr();

  // Each element ends when its record says, not at the time-out it had when
  // it was first refused.
  auto s = h.State();
  ASSERT_TRUE(s.has_value());
  const std::string ports = kt::ListSet(h, "banned4_ports");
  const auto now = std::chrono::system_clock::now();
  for (int i = 1; i <= 5; ++i) {
    auto active = s->ActiveSanctionFor(kt::Attacker(i) + "/32",
                                       std::chrono::floor<std::chrono::seconds>(now));
    ASSERT_TRUE(active.has_value() && active->has_value()) << kt::Attacker(i);
    const auto left =
        std::chrono::duration_cast<std::chrono::seconds>((*active)->end - now).count();
    EXPECT_NEAR(kt::ExpiresIn(ports, kt::Attacker(i) + " . 22"), left, 3) << ports;
  }
  ASSERT_TRUE(testutil::Eventually([&] {
    auto health = kt::HealthOf(h);
    return health && health->unenforced == 0 && health->unremoved == 0;
  }));
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  const std::string err = h.Stderr();
  EXPECT_EQ(err.find("given up"), std::string::npos) << err;
  EXPECT_EQ(err.find("never enforced"), std::string::npos) << err;
  // What waited for nft was no loss to the kernel watch.
  EXPECT_EQ(err.find("the kernel lost"), std::string::npos) << err;
}

// One nft run that never ends: it is ended at its time limit, the log says
// so, the agent keeps writing its health and deciding bans, and a stop does
// not wait for nft.
// A table lost while nft refuses: the log says once that the mend failed,
// not that the bans are back, and tries again with a back-off; once nft
// takes scripts again the table is mended and every ban is in the kernel.
TEST(AgentKernelTest, ARepairWhileNftRefusesSaysItCouldNotMend) {
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree();
  ASSERT_TRUE(h.Start(FaultyNft(h, "refuse")).has_value());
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

  h.Write("nft.fault", "");
  auto flushed = h.Namespace().Run({"nft", "flush", "ruleset"});
  ASSERT_TRUE(flushed.has_value() && flushed->exit.Ok());
  ASSERT_TRUE(h.WaitForLine("mending the table failed — the kernel lacks the agent's bans").has_value())
      << h.Stderr();
  EXPECT_EQ(h.Stderr().find("the kernel lost the agent's bans — put back"), std::string::npos)
      << h.Stderr();

  ASSERT_EQ(::unlink(h.Path("nft.fault").c_str()), 0);
  ASSERT_TRUE(h.WaitForLine("the kernel lost the agent's bans — put back from the state file")
                  .has_value())
      << h.Stderr();
  EXPECT_TRUE(testutil::Eventually(all_in)) << h.Table() << h.Stderr();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  // One line when the mend began failing, one when it held.
  EXPECT_EQ(testutil::Occurrences(h.Stderr(), "mending the table failed"), 1u) << h.Stderr();
  EXPECT_EQ(testutil::Occurrences(h.Stderr(), "the table is mended — nft takes it again"), 1u);
}

// No false repair: an nft that takes two seconds a script under two new
// attackers a second, and a wall clock stepped back ten times by less than
// the step threshold, are no loss and no stray to the kernel watch.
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
    std::vector<std::string> env = FaultyNft(h, "slow");
    if (c.slew) {
      for (std::string& entry : kt::FakeClockEnv(h)) env.push_back(std::move(entry));
    }
    ASSERT_TRUE(h.Start(env).has_value());
    ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
    if (c.slow) h.Write("nft.fault", "");
    // 40 attackers, two a second; or 20, one a second, the clock stepped
    // back by 1.9 s after every second one (ten steps, 19 s in all).
    const int attackers = c.slew ? 20 : 40;
    for (int i = 0; i < attackers; ++i) {
      kt::Attack(h, kt::Attacker(i));
      if (c.slew && i % 2 == 1) h.Write("faketime", fmt::format("-{:.1f}\n", 1.9 * (i / 2 + 1)));
      testutil::Eventually([] { return false; }, c.slew ? 1s : 500ms);
    }
    ::unlink(h.Path("nft.fault").c_str());
    // An audit after the last ban: the kernel holds all, none missing.
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          auto health = kt::HealthOf(h);
          return health && health->record_elements == attackers &&
                 health->kernel_elements == attackers;
        },
        120s))
        << h.Stderr();
    EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
    const std::string err = h.Stderr();
    EXPECT_EQ(err.find("the kernel lost"), std::string::npos) << err;
    EXPECT_EQ(err.find("does not hold in force — removed"), std::string::npos) << err;
    EXPECT_EQ(err.find("the wall clock was stepped"), std::string::npos) << err;
  }
}

TEST(AgentKernelTest, AHungNftIsEndedAndTheAgentStaysLive) {
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree();
  ASSERT_TRUE(h.Start(FaultyNft(h, "hang")).has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  h.Write("nft.fault", "");
  kt::Attack(h, kt::Attacker(0));
  auto told = h.WaitForLine("nft did not answer in time — ended it; the batch will be retried", 60s);
  ASSERT_TRUE(told.has_value()) << h.Stderr();
  EXPECT_NE(told->find("nft did not answer within 20s — ended it"), std::string::npos) << *told;
  EXPECT_EQ(h.Stderr().find("reading the drop counter took"), std::string::npos) << h.Stderr();

  // Live: health written after the hang, the next ban decided and waiting.
  const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  kt::Attack(h, kt::Attacker(1));
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto health = kt::HealthOf(h);
        return health && health->updated_at > after && health->bans == 2 && health->unenforced == 2;
      },
      60s))
      << h.Stderr();

  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(h.Stop(SIGTERM, 60s), 0) << h.Stderr();
  // At most one nft run's time limit, not one per piece or per ban.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 30s);

  // The next start, with nft answering again, puts both bans in.
  ASSERT_EQ(::unlink(h.Path("nft.fault").c_str()), 0);
  ASSERT_TRUE(h.Start(FaultyNft(h, "hang")).has_value());
  ASSERT_TRUE(testutil::Eventually([&] {
    const std::string table = h.Table();
    return table.find(kt::Attacker(0) + " . 22 timeout") != std::string::npos &&
           table.find(kt::Attacker(1) + " . 22 timeout") != std::string::npos;
  }, 30s))
      << h.Table() << h.Stderr();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
}

}  // namespace
}  // namespace korvantile::agentmain
