// The record the agent judges the kernel against is everything it holds in
// force, end to end: the built agent in a network namespace of its own with
// the real nft, under a flood of attackers while its state file takes no
// writes. The bans it keeps in memory for the file are its own: the kernel
// keeps every one of them, and once the file takes writes again it holds
// what the kernel holds.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/nft/netlink.h"
#include "internal/sqlite/connection.h"
#include "internal/testutil/agent_harness.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/occurrences.h"

// In a namespace of their own: the agent's tests are built as unity
// batches, whose other files have helpers of these names.
namespace korvantile::agentmain::record_faults {
namespace {

using namespace std::chrono_literals;

constexpr int kAttackers = 20'000;

std::string Attacker(int i) { return fmt::format("198.18.{}.{}", i / 250, i % 250 + 1); }

// Three failed logins from every attacker, in one write.
std::string Flood() {
  std::string lines;
  lines.reserve(static_cast<size_t>(kAttackers) * 3 * 60);
  for (int i = 0; i < kAttackers; ++i) {
    for (const char* user : {"root", "admin", "oracle"}) {
      lines += fmt::format("Failed password for {} from {} port 22 ssh2\n", user, Attacker(i));
    }
  }
  return lines;
}

// The elements of the flood's ban set the kernel holds; -1 when unreadable.
int64_t InKernel(testutil::AgentHarness& h) {
  int64_t n = -1;
  h.InNamespace([&] {
    nft::Netlink netlink;
    int64_t seen = 0;
    if (netlink.Elements("korvantile", "banned4_ports", [&](const nft::Held&) { ++seen; })) {
      n = seen;
    }
  });
  return n;
}

// The bans the state file holds in force; -1 when unreadable.
int64_t InFile(const testutil::AgentHarness& h) {
  auto state = h.State();
  if (!state) return -1;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  int64_t n = 0;
  for (int64_t after = 0;;) {
    auto page = state->ActiveSanctionsAfterPool(now, after, 5000);
    if (!page) return -1;
    if (page->empty()) return n;
    n += static_cast<int64_t>(page->size());
    after = page->back().id;
  }
}

// A flood onto a state file that takes no writes: the bans go to the
// kernel, the rows wait in memory, and no audit of the kernel takes them
// for strays in the time a few audits take (the old fault removed 1,000 of
// them every few seconds from the second audit on). Once the file takes
// writes, the kernel and the file hold the same bans.
TEST(RecordFaultsTest, BansTheStateFileCannotTakeYetAreNeverRemoved) {
  struct Case {
    std::string name;
    // Readies the tree before the start; a reason to skip, or "".
    std::function<std::string(testutil::AgentHarness&)> prepare;
    // Stops the file taking writes once the agent runs; "" or the failure.
    std::function<std::string(testutil::AgentHarness&)> refuse;
    // Lets it take writes again.
    std::function<std::string(testutil::AgentHarness&)> mend;
    // Undoes what the case did to the machine, whatever happened.
    std::function<void(testutil::AgentHarness&)> cleanup;
  };
  // The other connection that holds the file's write lock (a backup, an
  // sqlite3 shell) for the second case.
  std::optional<sqlite::Connection> holder;
  const Case cases[] = {
      {"the state file's disk is full",
       [](testutil::AgentHarness& h) {
         h.Write("state/.keep", "");
         return testutil::RunOnHost(
             {"mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", h.Path("state")});
       },
       [](testutil::AgentHarness&) { return std::string(); },
       [](testutil::AgentHarness& h) {
         return testutil::RunOnHost({"mount", "-o", "remount,size=256m", h.Path("state")});
       },
       [](testutil::AgentHarness& h) {
         (void)testutil::RunOnHost({"umount", "-l", h.Path("state")});
       }},
      {"another connection holds the state file's write lock",
       [](testutil::AgentHarness&) { return std::string(); },
       [&](testutil::AgentHarness& h) -> std::string {
         sqlite::OpenOptions options;
         options.path = h.StatePath();
         options.mode = sqlite::Mode::kReadWrite;
         auto conn = sqlite::Connection::Open(options);
         if (!conn) return conn.error().message();
         if (auto st = conn->Exec("BEGIN IMMEDIATE"); !st) return st.error().message();
         holder.emplace(std::move(*conn));
         return "";
       },
       [&](testutil::AgentHarness&) -> std::string {
         auto st = holder->Exec("ROLLBACK");
         holder.reset();
         return st ? "" : st.error().message();
       },
       [&](testutil::AgentHarness&) { holder.reset(); }},
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KORVANTILE_AGENT_HARNESS(h);
    struct Cleanup {
      const Case& c;
      testutil::AgentHarness& h;
      ~Cleanup() { c.cleanup(h); }
    } cleanup{c, h};
    h.WriteBanningTree();
    if (std::string why = c.prepare(h); !why.empty()) {
      skipped += c.name + ": not possible here: " + why + "\n";
      continue;
    }
    ASSERT_TRUE(h.Start().has_value());
    ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
    ASSERT_EQ(c.refuse(h), "");

    h.Append("logs/auth.log", Flood());
    ASSERT_TRUE(h.WaitForLine("decisions not stored yet, will retry", 120s).has_value())
        << h.Stderr();
    ASSERT_TRUE(testutil::Eventually([&] { return InKernel(h) == kAttackers; }, 120s, 500ms))
        << InKernel(h) << " of " << kAttackers << " in the kernel";
    // Several audits' time: not one of the bans leaves the kernel.
    EXPECT_FALSE(testutil::Eventually([&] { return InKernel(h) < kAttackers; }, 45s, 500ms))
        << InKernel(h) << " of " << kAttackers << " left in the kernel";

    ASSERT_EQ(c.mend(h), "");
    ASSERT_TRUE(h.WaitForLine("decisions stored — ", 120s).has_value()) << h.Stderr();
    EXPECT_TRUE(testutil::Eventually(
        [&] { return InFile(h) == kAttackers && InKernel(h) == kAttackers; }, 60s, 500ms))
        << InFile(h) << " in the file, " << InKernel(h) << " in the kernel";
    EXPECT_EQ(h.Stop(SIGTERM, 60s), 0) << h.Stderr();
    const std::string log = h.Stderr();
    EXPECT_EQ(log.find("does not hold in force — removed"), std::string::npos)
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(log.find("decisions dropped"), std::string::npos);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvantile::agentmain::record_faults
