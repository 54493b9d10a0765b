// The acting verbs end to end: the built tool asks the built agent, which
// runs as a service in a network namespace of its own with the real nft,
// and the kernel, the configuration and the tool's output show the answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "cmd/tavrik/tool_test_support.h"
#include "internal/testutil/agent_harness.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::tavrik {
namespace {

using namespace std::chrono_literals;

Ran Tool(const testutil::AgentHarness& h, std::vector<std::string> args) {
  args.insert(args.begin(), {"-state", h.StatePath()});
  return RunProgram(TAVRIK_BINARY, args);
}

TEST(ActingOnTheAgent, UnbanLiftsTheKernelElementAndExemptWritesTheAgentsFile) {
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree();
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  std::string lines;
  for (int port = 40001; port <= 40003; ++port) {
    lines += "Dec 16 05:00:00 web sshd[7]: Failed password for alice from 198.51.100.7 port " +
             std::to_string(port) + " ssh2\n";
  }
  h.Append("logs/auth.log", lines);
  const auto banned = [&] { return h.Table().find("198.51.100.7 . 22") != std::string::npos; };
  ASSERT_TRUE(testutil::Eventually(banned)) << h.Stderr() << h.Table();

  Ran unban = Tool(h, {"unban", "198.51.100.7"});
  EXPECT_EQ(unban.status, 0) << unban.err;
  EXPECT_EQ(unban.out.rfind("198.51.100.7\tunbanned, was until ", 0), 0u) << unban.out;
  EXPECT_TRUE(testutil::Eventually([&] { return !banned(); })) << h.Table();

  Ran again = Tool(h, {"unban", "198.51.100.7"});
  EXPECT_EQ(again.out, "198.51.100.7\twas not banned\n") << again.err;

  Ran exempt = Tool(h, {"exempt", "203.0.113.9", "-note", "the office"});
  EXPECT_EQ(exempt.status, 0) << exempt.err;
  EXPECT_EQ(exempt.out, "203.0.113.9\texempted, permanently, in exemptions-cli.yaml\n");
  const std::string file = testutil::TempDir::Read(h.Path("conf/exemptions-cli.yaml"));
  EXPECT_NE(file.find("- ip: 203.0.113.9\n"), std::string::npos) << file;
  EXPECT_NE(file.find("  note: \"the office\"\n"), std::string::npos) << file;

  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
}

TEST(ActingOnTheAgent, WithNoAgentRunningTheToolAnswersWithinItsDeadline) {
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree();
  // A run makes the state file; then nothing answers.
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();

  const auto began = std::chrono::steady_clock::now();
  Ran ran = Tool(h, {"unban", "198.51.100.7"});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "198.51.100.7\tasked; no agent answered — it will be done when one starts\n");
  EXPECT_LT(took, 15s);

  // The agent that starts next answers what was asked.
  ASSERT_TRUE(h.Start().has_value());
  EXPECT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  auto state = h.State();
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(testutil::Eventually([&] {
    auto pending = h.State()->PendingCommands();
    return pending && pending->empty();
  })) << h.Stderr();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
}

}  // namespace
}  // namespace korvantile::tavrik
