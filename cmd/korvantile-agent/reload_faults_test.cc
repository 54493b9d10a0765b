// What the kernel holds against the record, end to end, under faults from
// outside the agent: the built program in a network namespace of its own
// with the real nft, on a real state file. Whatever takes the bans away
// (a firewall reload's "flush ruleset", a deleted table, a flushed set, an
// element deleted by hand), steps the wall clock, or closes the pipe its
// log goes to, the kernel ends up holding every ban the state file holds in
// force, each with its remaining time, and the log says what happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/korvantile-agent/kernel_testing.h"
#include "internal/testutil/agent_harness.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/occurrences.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::agentmain {
namespace {

using namespace std::chrono_literals;

// The first wave of attackers; one more comes after the fault.
constexpr int kFirstWave = 5;
constexpr std::string_view kRepaired = "the kernel lost the agent's bans — put back from the state file";
constexpr std::string_view kReasserted =
    "the wall clock was stepped — every ban in force re-asserted with its remaining time";
constexpr std::string_view kWrittenBack =
    "the state file was removed while the agent ran — written back";

// Three failed logins from each attacker of [from, to).
void AttackAll(const testutil::AgentHarness& h, int from, int to) {
  for (int i = from; i < to; ++i) kt::Attack(h, kt::Attacker(i));
}

// What the kernel holds of the attackers: each one's time left, in seconds.
std::vector<int64_t> KernelExpiries(const testutil::AgentHarness& h) {
  std::vector<int64_t> out;
  const std::string table = h.Table();
  for (int i = 0; i <= kFirstWave; ++i) {
    const int64_t left = kt::ExpiresIn(table, kt::Attacker(i) + " . 22");
    if (left >= 0) out.push_back(left);
  }
  return out;
}

// The attackers' bans the state file holds in force at the agent's time:
// each one's time left, in seconds.
std::vector<int64_t> RecordEnds(const testutil::AgentHarness& h, int64_t agent_now) {
  std::vector<int64_t> out;
  auto s = h.State();
  if (!s) return out;
  auto rows = s->ActiveSanctionsAfterPool(store::FromUnixSeconds(agent_now), 0, 1000);
  if (!rows) return out;
  for (const store::Sanction& ban : *rows) out.push_back(store::UnixSeconds(ban.end) - agent_now);
  return out;
}

int64_t UnixNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

// The attackers' bans the state file holds, lifted by nobody and not ended
// at the agent's time, whenever they start: each one's time left, in
// seconds.
std::vector<int64_t> HeldEnds(const testutil::AgentHarness& h, int64_t agent_now) {
  std::vector<int64_t> out;
  auto s = h.State();
  if (!s) return out;
  auto rows = s->SanctionsAfter(0, 1000);
  if (!rows) return out;
  for (const store::Sanction& ban : *rows) {
    const int64_t left = store::UnixSeconds(ban.end) - agent_now;
    if (ban.enforced && ban.lifted_by.empty() && left > 0) out.push_back(left);
  }
  return out;
}

// Whether the kernel holds one element per ban not ended, each within a
// minute of the record's time left.
bool InStep(const testutil::AgentHarness& h, int64_t shift) {
  std::vector<int64_t> kernel = KernelExpiries(h);
  std::vector<int64_t> record = HeldEnds(h, UnixNow() + shift);
  if (kernel.size() != record.size()) return false;
  std::sort(kernel.begin(), kernel.end());
  std::sort(record.begin(), record.end());
  for (size_t i = 0; i < kernel.size(); ++i) {
    if (std::abs(kernel[i] - record[i]) > 60) return false;
  }
  return true;
}

std::string Nft(testutil::AgentHarness& h, const std::string& command) {
  std::vector<std::string> argv = {"nft"};
  for (size_t at = 0; at < command.size();) {
    const size_t sp = std::min(command.find(' ', at), command.size());
    argv.push_back(command.substr(at, sp - at));
    at = sp + 1;
  }
  auto out = h.Namespace().Run(argv);
  if (!out) return out.error().message();
  return out->exit.Ok() ? "" : out->out + out->err;
}

void Nfts(testutil::AgentHarness& h, const std::vector<std::string>& commands) {
  for (const std::string& command : commands) ASSERT_EQ(Nft(h, command), "") << command;
}

TEST(AgentKernelFaultsTest, TheKernelHoldsEveryBanTheRecordHoldsInForce) {
  using Harness = testutil::AgentHarness;
  struct Case {
    std::string name;
    std::function<void(Harness&)> fault;  // once the first wave is in the kernel
    std::string said;                     // the line the agent logs about it; "" none
    std::string found;                    // its found= attribute; "" not looked at
    size_t in_force = kFirstWave;         // first-wave bans in force after it
    // The agent's clock comes from libfaketime, and the fault moves it by
    // this many seconds.
    bool fake_clock = false;
    int64_t shift = 0;
    // The agent's standard error goes to `head -n 3`, which then exits.
    bool piped = false;
  };
  auto step = [](std::string by) { return [by](Harness& h) { kt::SetClock(h, by); }; };
  const std::string gone = "the table is gone";
  const Case cases[] = {
      {"a firewall reload: flush ruleset", [](Harness& h) { Nfts(h, {"flush ruleset"}); },
       std::string(kRepaired), gone},
      {"the table deleted", [](Harness& h) { Nfts(h, {"delete table inet korvantile"}); },
       std::string(kRepaired), gone},
      {"a ban set flushed",
       [](Harness& h) { Nfts(h, {"flush set inet korvantile banned4_ports"}); },
       std::string(kRepaired), "the kernel's news named ban elements in force taken out of it: 5"},
      {"an element deleted by hand",
       [](Harness& h) {
         Nfts(h, {"delete element inet korvantile banned4_ports { 203.0.113.11 . 22 }"});
       },
       std::string(kRepaired), "the kernel's news named ban elements in force taken out of it: 1"},
      // The bans of three days stay in force, each a day shorter.
      {"the clock stepped forward a day", step("+1d"), std::string(kReasserted),
       "the wall clock was stepped forward by 24h0m0s", kFirstWave, true, 86400},
      // Bans that start after the clock's new time are not in force in the
      // record, yet keep their elements to their ends: they were the
      // offenders' bans, and no lift ended them.
      {"the clock stepped back an hour", step("-1h"), std::string(kReasserted),
       "the wall clock was stepped back by 1h0m0s", 0, true, -3600},
      {"the state file removed", [](Harness& h) { ::unlink(h.StatePath().c_str()); },
       std::string(kWrittenBack), ""},
      {"the state file's directory renamed",
       [](Harness& h) { ::rename(h.Path("state").c_str(), h.Path("state.moved").c_str()); },
       std::string(kWrittenBack), ""},
      {"the log's reader gone", [](Harness&) {}, "", "", kFirstWave, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir bin;
    std::string binary = AGENT_BINARY;
    if (c.piped) {
      bin.Write("agent", fmt::format("#!/bin/bash\nexec 2> >(head -n 3 >&2)\nexec {} \"$@\"\n",
                                     AGENT_BINARY));
      ::chmod(bin.File("agent").c_str(), 0755);
      binary = bin.File("agent");
    }
    auto made = Harness::Create(binary);
    if (!made) {
      if (nft::KernelRequired()) FAIL() << made.error().message();
      GTEST_SKIP() << "no network namespace here: " << made.error().message();
    }
    Harness& h = **made;
    h.WriteBanningTree();
    h.Write("conf/policies/hour.yaml", "policy: hour\ndurations: [3d]\nports: service\n");
    std::vector<std::string> env;
    if (c.fake_clock) env = kt::FakeClockEnv(h);
    ASSERT_TRUE(h.Start(env).has_value());
    if (c.piped) {
      // Its first heartbeat: the main loop runs, the log inputs are open.
      auto beating = [&] {
        auto s = h.State();
        if (!s) return false;
        auto row = s->Health();
        return row && row->has_value();
      };
      ASSERT_TRUE(testutil::Eventually(beating, 30s)) << h.Stderr();
    } else {
      ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
    }
    AttackAll(h, 0, kFirstWave);
    ASSERT_TRUE(testutil::Eventually([&] { return KernelExpiries(h).size() == kFirstWave; }, 30s))
        << h.Table() << h.Stderr();

    const auto began = std::chrono::steady_clock::now();
    c.fault(h);
    if (!c.said.empty()) {
      auto line = h.WaitForLine(c.said, 60s);
      ASSERT_TRUE(line.has_value()) << h.Stderr();
      if (!c.found.empty()) {
        EXPECT_NE(line->find("found=\"" + c.found + "\""), std::string::npos) << *line;
      }
    }
    EXPECT_TRUE(testutil::Eventually([&] { return InStep(h, c.shift); }, 60s))
        << h.Table() << h.Stderr();
    std::cout << "[ in step  ] " << c.name << " after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - began)
                     .count()
              << " ms\n";
    EXPECT_EQ(RecordEnds(h, UnixNow() + c.shift).size(), c.in_force);
    // The agent goes on: a new attacker is banned, in the kernel and the
    // state file at its path alike.
    AttackAll(h, kFirstWave, kFirstWave + 1);
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          return RecordEnds(h, UnixNow() + c.shift).size() == c.in_force + 1 && InStep(h, c.shift);
        },
        30s))
        << h.Table() << h.Stderr();
    EXPECT_TRUE(h.Running()) << h.Stderr();
    EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
    if (!c.piped) {
      const std::string err = h.Stderr();
      EXPECT_EQ(testutil::Occurrences(err, "ERROR"), c.said == kWrittenBack ? 1u : 0u) << err;
    }
  }
}

// A healthy agent whose bans fill every kind of set (addresses, IPv6 /64s,
// ranges with ports, ranges nested in others of the same value's rules, so
// in the overflow sets) is audited again and again and never taken for a
// lost table.
TEST(AgentKernelFaultsTest, AHealthyTableIsNeverRepaired) {
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree();
  for (const char* bits : {"24", "16"}) {
    h.Write(fmt::format("conf/rules/range{}.yaml", bits),
            fmt::format("rule: range{0}\nparsers: [refused]\nthreshold: 3/1m\nban: hour\n"
                        "report: none\ncount: range:/{0}\n",
                        bits));
  }
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  for (const std::string& address : {kt::Attacker(0), kt::Attacker(1), std::string("2001:db8:1::5"),
                                     std::string("2001:db8:2::7")}) {
    kt::Attack(h, address);
  }
  // Two addresses, two /64s, and a /24 and a /16 of each family, all on the
  // service's port.
  constexpr int64_t kElements = 8;
  // The agent's own additions ask for no audit; an element another hand
  // adds to a ban set does (a stray, which the audits agree on and take
  // out): one every 5 s while the audit awaited has not come.
  int strays = 0;
  auto last_stray = std::chrono::steady_clock::now() - 5s;
  auto poke = [&] {
    if (std::chrono::steady_clock::now() - last_stray < 5s) return;
    last_stray = std::chrono::steady_clock::now();
    (void)h.Namespace().Run({"nft", fmt::format("add element inet korvantile banned4 {{ 192.0.2.{} }}",
                                                100 + strays++)});
  };
  int64_t audits = 0;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto health = kt::HealthOf(h);
        if (!health || health->record_elements != kElements) {
          poke();
          return false;
        }
        audits = health->kernel_audits;
        return true;
      },
      60s))
      << h.Table() << h.Stderr();
  // The /24 nests in the /16 of the same addresses: it is in an overflow set.
  EXPECT_NE(kt::ListSet(h, "banned4_net_24_ports").find("203.0.113.0 . 22 timeout"),
            std::string::npos)
      << h.Table();
  // More bans, and the table audited again after each.
  for (int i = 2; i < 5; ++i) {
    kt::Attack(h, kt::Attacker(i));
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          auto health = kt::HealthOf(h);
          if (health && health->record_elements == kElements + i - 1) return true;
          poke();
          return false;
        },
        60s))
        << h.Stderr();
  }
  EXPECT_GE(kt::HealthOf(h)->kernel_audits, audits + 3);
  auto health = kt::HealthOf(h);
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->record_elements, kElements + 3);
  EXPECT_EQ(health->kernel_elements, kElements + 3);
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  EXPECT_EQ(h.Stderr().find("the kernel lost"), std::string::npos) << h.Stderr();
}

}  // namespace
}  // namespace korvantile::agentmain
