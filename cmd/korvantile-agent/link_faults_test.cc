// The agent's peers gone quiet, end to end: the built program in a network
// namespace of its own, its hooks named by a host whose name the resolver
// never answers (a stand-in "getent" first on the program path, so no
// query leaves the machine).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "internal/testutil/agent_harness.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/stand_in_path.h"

namespace korvantile::agentmain {
namespace {

using namespace std::chrono_literals;

TEST(LinkFaultsTest, ASilentResolverHoldsAHookWithinItsLimitAndNeverTheStop) {
  KORVANTILE_AGENT_HARNESS(h);
  testutil::StandInPath bin;
  bin.Write("getent", "touch " + bin.File("asked") + "\nexec sleep 600\n");
  h.WriteBanningTree("hooks:\n  - url: http://hooks.example:9/hook\n    timeout: 2s\n");
  ASSERT_TRUE(h.Start({"PATH=" + bin.File("") + ":/usr/sbin:/usr/bin:/sbin:/bin"}).has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();

  std::string lines;
  for (int i = 0; i < 3; ++i) {
    lines += "Dec 16 05:00:00 web sshd[7]: Failed password for alice from 198.51.100.7 port " +
             std::to_string(40000 + i) + " ssh2\n";
  }
  h.Append("logs/auth.log", lines);
  ASSERT_TRUE(h.WaitForLine(" refused ban 198.51.100.7:22").has_value()) << h.Stderr();
  // The post gives up at the hook's own limit, not the resolver's retries.
  const auto posted = std::chrono::steady_clock::now();
  auto failed = h.WaitForLine(" hook-failed 198.51.100.7/32");
  ASSERT_TRUE(failed.has_value()) << h.Stderr();
  EXPECT_NE(failed->find("no address for hooks.example within 2000 ms"), std::string::npos)
      << *failed;
  EXPECT_LT(std::chrono::steady_clock::now() - posted, 4s);

  // A stop while a lookup hangs ends the agent at once.
  std::filesystem::remove(bin.File("asked"));
  lines.clear();
  for (int i = 0; i < 3; ++i) {
    lines += "Dec 16 05:00:00 web sshd[7]: Failed password for alice from 198.51.100.8 port " +
             std::to_string(41000 + i) + " ssh2\n";
  }
  h.Append("logs/auth.log", lines);
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(bin.File("asked")); }))
      << h.Stderr();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(h.Stop(SIGTERM, 5s), 0) << h.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

}  // namespace
}  // namespace korvantile::agentmain
