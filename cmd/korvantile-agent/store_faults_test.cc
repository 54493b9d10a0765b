// The agent's state file under faults, end to end: the built program in a
// network namespace of its own with the real nft, on a temporary tree.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "internal/testutil/agent_harness.h"

namespace korvantile::agentmain {
namespace {

using namespace std::chrono_literals;

// A second agent on a state file that one runs on refuses at start, naming
// the file and the holder, and leaves the first one working; a holder
// killed outright leaves no lock behind.
TEST(StoreFaultsTest, OneAgentPerStateFile) {
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree();
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();

  // The namespace's runner fails a program that exits non-zero, with its
  // standard error.
  auto second = h.Namespace().Run({"timeout", "20", AGENT_BINARY, "-config", h.ConfigDir(),
                                   "-state", h.StatePath()});
  ASSERT_FALSE(second.has_value()) << "the second agent ran";
  const std::string said = second.error().message();
  EXPECT_NE(said.find("exit status 1: "), std::string::npos) << said;
  const std::string refusal = "korvantile-agent: agent: the state file " + h.StatePath() +
                              " is in use by another agent (pid " + std::to_string(h.Pid()) +
                              ") — only one agent may run on a state file";
  EXPECT_NE(said.find(refusal), std::string::npos) << said;
  // Refused before it touched the kernel's table or the state file.
  EXPECT_EQ(said.find("restoring"), std::string::npos) << said;

  for (int i = 0; i < 3; ++i) {
    h.Append("logs/auth.log", "Failed password for root from 192.0.2.7 port 22 ssh2\n");
  }
  ASSERT_TRUE(h.WaitForLine(" refused ban 192.0.2.7").has_value()) << h.Stderr();
  EXPECT_EQ(h.Stderr().find("ERROR"), std::string::npos) << h.Stderr();

  h.Signal(SIGKILL);
  EXPECT_EQ(h.Wait(), -1);
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
}

}  // namespace
}  // namespace korvantile::agentmain
