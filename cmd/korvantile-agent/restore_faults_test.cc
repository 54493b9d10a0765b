// The start-up restore of stored bans, end to end: the built agent in a
// network namespace of its own with the real nft, over a state file that
// holds the bans before it starts. Whatever happens to the restore (a stop
// while it runs, ranges nested in each other), every active ban ends up in
// the kernel, and the log says what happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/store/sanction_value.h"
#include "internal/store/store.h"
#include "internal/testutil/agent_harness.h"
#include "internal/testutil/occurrences.h"

namespace korvantile::agentmain {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKernelKeepsAll =
    "agent stopping — enforcement stays with the kernel, the hits are on disk";

// Writes the bans into the state file in one batch, each active for an hour
// more, in the order given (their ids follow it).
void StoreActiveBans(const testutil::AgentHarness& h, const std::vector<std::string>& values) {
  h.Write("state/.keep", "");
  auto s = store::Store::Open(h.StatePath());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_TRUE(s->Begin().has_value());
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (const std::string& value : values) {
    store::Sanction ban;
    ban.value = *store::ParseValue(value);
    ban.origin = "refused";
    ban.start = now - 60s;
    ban.end = now + 3600s;
    ban.enforced = true;
    ASSERT_TRUE(s->AddSanction(ban).has_value()) << value;
  }
  ASSERT_TRUE(s->Commit().has_value());
}

// The elements of one set of the agent's table, each with its time-out.
size_t ElementsIn(testutil::AgentHarness& h, const std::string& set) {
  auto out = h.Namespace().Run({"nft", "list", "set", "inet", "korvantile", set});
  if (!out) return 0;
  return testutil::Occurrences(out->out, " expires ");
}

std::vector<std::string> ManySingles(int n) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("11.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255));
  return out;
}

TEST(AgentRestoreTest, EveryActiveBanReachesTheKernelWhateverHappensToTheRestore) {
  struct Case {
    std::string name;
    std::vector<std::string> bans;
    // Stop as soon as the restore has begun; else once it has ended.
    bool stop_while_restoring;
    std::vector<std::pair<std::string, size_t>> sets;  // set, elements it holds after the stop
    std::string restored;                               // in the "enforcement restored" line
  };
  std::vector<std::string> nested = {"198.51.100.0/24", "198.51.0.0/16"};
  for (int i = 1; i <= 50; ++i) nested.push_back(fmt::format("192.0.2.{}", i));
  const std::vector<Case> cases = {
      {"a stop while the restore runs", ManySingles(60'000), true, {{"banned4", 60'000}},
       " bans=60000 refused=0 "},
      {"ranges nested in each other",
       nested,
       false,
       {{"banned4", 50}, {"banned4_net", 1}, {"banned4_net_16", 1}},
       " bans=52 refused=0 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KORVANTILE_AGENT_HARNESS(h);
    h.WriteBanningTree();
    StoreActiveBans(h, c.bans);
    ASSERT_TRUE(h.Start().has_value());
    if (c.stop_while_restoring) {
      ASSERT_TRUE(h.WaitForLine("restoring enforcement from store in the background").has_value())
          << h.Stderr();
      h.Signal(SIGTERM);
      EXPECT_EQ(h.Stderr().find("enforcement restored"), std::string::npos)
          << "the restore ended before the stop";
    } else {
      ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
    }
    EXPECT_EQ(h.Stop(SIGTERM, 60s), 0) << h.Stderr();
    const std::string err = h.Stderr();
    EXPECT_NE(err.find(c.restored), std::string::npos) << err;
    EXPECT_NE(err.find(kKernelKeepsAll), std::string::npos) << err;
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
    for (const auto& [set, n] : c.sets) EXPECT_EQ(ElementsIn(h, set), n) << set;
  }
}

}  // namespace
}  // namespace korvantile::agentmain
