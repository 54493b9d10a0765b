// The kernel repair at an attacked server's scale, end to end: the built
// agent in a network namespace of its own with the real nft, over a state
// file of 100,000 bans in force. A repair puts back what is missing and
// takes out only what no ban gives; it never deletes the table or a set,
// and new bans never wait for it.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "cmd/korvantile-agent/kernel_testing.h"
#include "internal/feed/list_testing.h"
#include "internal/store/sanction_value.h"
#include "internal/store/store.h"
#include "internal/testutil/agent_harness.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/occurrences.h"

// In a namespace of their own: the agent's tests are built as unity
// batches, whose other files have helpers of these names.
namespace korvantile::agentmain::repair_scale {
namespace {

using namespace std::chrono_literals;

constexpr int kBans = 100'000;
// The times these tests hold the agent to are a quiet machine's (20 s for a
// lost element, 15 s for a new attacker after a flush, ...) times this: a
// test machine may be loaded several times over, and the quiet figures are
// kernel_watch_bench's to show.
constexpr int kLoaded = 3;

std::string Stored(int i) { return fmt::format("11.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255); }

// Writes `bans` bans in force for an hour more into the state file.
void StoreBans(const testutil::AgentHarness& h, int bans = kBans) {
  h.Write("state/.keep", "");
  auto s = store::Store::Open(h.StatePath());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_TRUE(s->Begin().has_value());
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (int i = 0; i < bans; ++i) {
    store::Sanction ban;
    ban.value = *store::ParseValue(Stored(i));
    ban.origin = "refused";
    ban.start = now - 60s;
    ban.end = now + 3600s;
    ban.enforced = true;
    ASSERT_TRUE(s->AddSanction(ban).has_value());
  }
  ASSERT_TRUE(s->Commit().has_value());
}

std::string Nft(testutil::AgentHarness& h, const std::string& command) {
  auto out = h.Namespace().Run({"sh", "-c", "nft " + command});
  if (!out) return out.error().message();
  return out->exit.Ok() ? "" : out->out + out->err;
}

bool Holds(testutil::AgentHarness& h, const std::string& set, const std::string& element) {
  return Nft(h, fmt::format("get element inet korvantile {} {{ {} }}", set, element)).empty();
}

// Whether the kernel holds each of a sample of the `bans` stored.
bool SampleHeld(testutil::AgentHarness& h, int bans = kBans) {
  for (int i = 0; i < bans; i += bans / 8) {
    if (!Holds(h, "banned4", Stored(i))) return false;
  }
  return Holds(h, "banned4", Stored(bans - 1));
}

// The elements the ban set holds.
size_t Elements(testutil::AgentHarness& h, const std::string& set) {
  auto out = h.Namespace().Run({"nft", "list", "set", "inet", "korvantile", set});
  return out ? testutil::Occurrences(out->out, " expires ") : 0;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// nft monitor in the namespace from now on, its output in the file at
// `path`. It lists the whole ruleset before it listens, so the test makes
// and deletes a table of its own until the monitor tells of one, then waits
// until it told of the last one made: what it says next is what came after.
void Monitor(testutil::AgentHarness& h, const std::string& path) {
  auto started = h.Namespace().Run(
      {"sh", "-c", fmt::format("(timeout -s INT 300 stdbuf -oL nft monitor > {} 2>&1 &)", path)});
  ASSERT_TRUE(started.has_value());
  int probes = 0;
  const bool listening = testutil::Eventually(
      [&] {
        const std::string text = Read(path);
        if (text.find("delete table inet probe") != std::string::npos) {
          return text.find(fmt::format("delete table inet probe{}\n", probes)) != std::string::npos;
        }
        ++probes;
        (void)h.Namespace().Run({"nft", "-f", "-"},
                                fmt::format("add table inet probe{0}\ndelete table inet probe{0}\n",
                                            probes));
        return false;
      },
      120s, 200ms);
  ASSERT_TRUE(listening) << "nft monitor told of none of " << probes << " tables made";
}

// One element deleted by hand comes back, one no ban gives is taken out,
// and nft monitor sees no table or set deleted or flushed meanwhile.
TEST(AgentRepairScaleTest, ARepairPutsBackWhatIsMissingAndDeletesNothingRight) {
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree();
  StoreBans(h);
  // nft monitor listens before the agent starts (it reads the whole
  // ruleset first, seconds at 100,000 elements): what it says after the
  // fault is what the repair did.
  const std::string monitor = h.Path("monitor.txt");
  Monitor(h, monitor);
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored", 120s).has_value()) << h.Stderr();
  ASSERT_TRUE(testutil::Eventually([&] { return kt::HealthOf(h).has_value(); }, 30s));
  auto monitored = [&] { return Read(monitor); };
  const size_t before = monitored().size();
  ASSERT_GT(before, 0u) << "nft monitor saw nothing of the start";

  const std::string lost = Stored(4242);
  const std::string stray = "198.51.100.99";
  ASSERT_EQ(Nft(h, "delete element inet korvantile banned4 { " + lost + " }"), "");
  ASSERT_EQ(Nft(h, "add element inet korvantile banned4 { " + stray + " timeout 1h }"), "");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(testutil::Eventually([&] { return Holds(h, "banned4", lost); }, 90s)) << h.Stderr();
  std::cout << "[ back     ] after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
            << " ms\n";
  EXPECT_LT(std::chrono::steady_clock::now() - began, kLoaded * 20s);
  // Put back as the kernel's news named it, not after two audits.
  EXPECT_TRUE(h.WaitForLine("the kernel's news named ban elements in force taken out of it: 1")
                  .has_value())
      << h.Stderr();
  // A stray is found by an audit, which waits fifty times the last one's
  // cost after additions (a minute at 100,000 on a quiet machine).
  EXPECT_TRUE(testutil::Eventually([&] { return !Holds(h, "banned4", stray); }, kLoaded * 100s))
      << h.Stderr();
  ASSERT_TRUE(h.WaitForLine("the kernel held ban elements the record does not hold in force — removed").has_value())
      << h.Stderr();
  EXPECT_TRUE(SampleHeld(h));
  EXPECT_EQ(Elements(h, "banned4"), static_cast<size_t>(kBans));
  const std::string seen = monitored().substr(before);
  EXPECT_EQ(seen.find("delete table"), std::string::npos) << seen.substr(0, 2000);
  EXPECT_EQ(seen.find("delete set"), std::string::npos) << seen.substr(0, 2000);
  EXPECT_EQ(seen.find("flush"), std::string::npos) << seen.substr(0, 2000);
  EXPECT_EQ(h.Stop(SIGTERM, 60s), 0) << h.Stderr();
  EXPECT_EQ(testutil::Occurrences(h.Stderr(), "ERROR"), 0u) << h.Stderr();
}

// A firewall reload during the start-up restore: the table is mended at
// once, a new attacker is in the kernel within seconds, and every stored
// ban is back.
TEST(AgentRepairScaleTest, AFlushDuringTheRestoreIsMendedAndNewBansDoNotWait) {
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree();
  StoreBans(h);
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("restoring enforcement from store in the background", 120s).has_value())
      << h.Stderr();
  ASSERT_EQ(Nft(h, "flush ruleset"), "");
  const auto flushed = std::chrono::steady_clock::now();
  // The first heartbeat: the log inputs are open.
  ASSERT_TRUE(testutil::Eventually([&] { return kt::HealthOf(h).has_value(); }, 30s));
  kt::Attack(h, kt::Attacker(0));
  EXPECT_TRUE(testutil::Eventually(
      [&] { return Holds(h, "banned4_ports", kt::Attacker(0) + " . 22"); }, 60s))
      << h.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - flushed, kLoaded * 15s);
  EXPECT_TRUE(testutil::Eventually([&] { return SampleHeld(h); }, kLoaded * 90s)) << h.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - flushed, kLoaded * 90s);
  EXPECT_TRUE(testutil::Eventually([&] { return Elements(h, "banned4") == static_cast<size_t>(kBans); },
                                   60s));
  EXPECT_EQ(h.Stop(SIGTERM, 60s), 0) << h.Stderr();
}

// Someone else's table, or an older layout of the agent's, put under the
// table's name while the agent runs: found within seconds by its handle, and
// rebuilt in one transaction with the bans in force (as many as a page of
// the restore holds; the refill puts back any others) and the published
// lists, so the kernel never holds the agent's table without them. A new
// attacker is banned at once.
TEST(AgentRepairScaleTest, ATableOfAnotherLayoutUnderTheNameIsRebuiltWithTheBansInIt) {
  constexpr int kStale = 3000;
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree();
  StoreBans(h, kStale);
  h.Write("state/received/lists/spam.set",
          feed::testing::ListFileText({"198.51.100.0/28", "203.0.113.7"}));
  const std::string monitor = h.Path("monitor.txt");
  Monitor(h, monitor);
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored", 120s).has_value()) << h.Stderr();
  ASSERT_TRUE(h.WaitForLine("feed applied", 60s).has_value()) << h.Stderr();
  ASSERT_TRUE(testutil::Eventually([&] { return kt::HealthOf(h).has_value(); }, 30s));
  ASSERT_TRUE(SampleHeld(h, kStale));
  const size_t before = Read(monitor).size();

  // A set of the agent's name with another type: the agent's mend cannot
  // declare its own over it.
  auto put = h.Namespace().Run(
      {"nft", "-f", "-"},
      "delete table inet korvantile\n"
      "table inet korvantile {\n"
      "\tset banned4 { type ipv4_addr; }\n"
      "\tchain inbound { type filter hook prerouting priority -150; policy accept; }\n"
      "}\n");
  ASSERT_TRUE(put.has_value() && put->exit.Ok()) << (put ? put->err : put.error().message());
  const auto replaced = std::chrono::steady_clock::now();
  auto found = h.WaitForLine("the kernel lost the agent's bans — putting them back", 60s);
  ASSERT_TRUE(found.has_value()) << h.Stderr();
  EXPECT_NE(found->find("found=\"the table was made anew by someone else\""), std::string::npos)
      << *found;
  EXPECT_LT(std::chrono::steady_clock::now() - replaced, kLoaded * 10s);
  kt::Attack(h, kt::Attacker(0));
  EXPECT_TRUE(testutil::Eventually(
      [&] { return Holds(h, "banned4_ports", kt::Attacker(0) + " . 22"); }, 60s))
      << h.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - replaced, kLoaded * 20s);
  EXPECT_TRUE(testutil::Eventually([&] { return Elements(h, "banned4") == static_cast<size_t>(kStale); }, 60s))
      << h.Stderr();

  // The transaction that deleted the stale table (the agent's, after the
  // test's own) made the agent's with every stored ban in it. nft monitor
  // may lag behind the kernel on a loaded machine: its text is read once it
  // holds that transaction's end.
  std::string seen;
  size_t agent_delete = std::string::npos;
  size_t end = std::string::npos;
  testutil::Eventually(
      [&] {
        seen = Read(monitor).substr(before);
        const size_t test_delete = seen.find("delete table inet korvantile");
        if (test_delete == std::string::npos) return false;
        agent_delete = seen.find("delete table inet korvantile", test_delete + 1);
        if (agent_delete == std::string::npos) return false;
        end = seen.find("# new generation", agent_delete);
        return end != std::string::npos;
      },
      60s);
  ASSERT_NE(end, std::string::npos) << seen.substr(0, 2000);
  const std::string rebuilt = seen.substr(agent_delete, end - agent_delete);
  EXPECT_NE(rebuilt.find("add table inet korvantile"), std::string::npos) << rebuilt.substr(0, 2000);
  for (int i = 0; i < kStale; i += kStale / 8) {
    EXPECT_NE(rebuilt.find("add element inet korvantile banned4 { " + Stored(i) + " "),
              std::string::npos)
        << Stored(i) << "\n"
        << rebuilt.substr(0, 2000);
  }
  // The published list too, whole: no run of the lists applies it again.
  for (const std::string element : {"feed4_spam { 203.0.113.7", "feed4n_spam { 198.51.100.0/28"}) {
    EXPECT_NE(rebuilt.find("add element inet korvantile " + element), std::string::npos)
        << element << "\n"
        << rebuilt.substr(0, 2000);
  }
  EXPECT_TRUE(Holds(h, "feed4_spam", "203.0.113.7"));
  std::cout << "[ rebuilt  ] with "
            << testutil::Occurrences(rebuilt, "add element inet korvantile banned4 ")
            << " elements in the same transaction\n";
  EXPECT_EQ(h.Stop(SIGTERM, 60s), 0) << h.Stderr();
  EXPECT_EQ(testutil::Occurrences(h.Stderr(), "ERROR"), 0u) << h.Stderr();
  EXPECT_EQ(testutil::Occurrences(h.Stderr(), "feed applied"), 1u) << h.Stderr();
}

}  // namespace
}  // namespace korvantile::agentmain::repair_scale
