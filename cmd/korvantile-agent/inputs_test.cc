// Log files changed while the agent runs, end to end: the built program in
// a network namespace of its own follows a log that is renamed away and
// made anew, then copied and truncated in place, and loses no attacking
// line of either; and reads the lines written to a log through a hard link
// in another directory, which its directory's watch does not tell.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/testutil/agent_harness.h"

namespace korvantile::agentmain {
namespace {

std::string Fail(std::string_view ip) {
  return "Failed password for root from " + std::string(ip) + "\n";
}

TEST(AgentInputsTest, RotatedLogLosesNoAttackingLine) {
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree();
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();

  // Renamed away with two lines the agent may not have read yet, then made
  // anew with the third (after some noise, so the new file outgrows what the
  // truncated one will hold).
  h.Append("logs/auth.log", Fail("192.0.2.7"));
  h.Append("logs/auth.log", Fail("192.0.2.7"));
  ASSERT_EQ(std::rename(h.Path("logs/auth.log").c_str(), h.Path("logs/auth.log.1").c_str()), 0);
  std::string noise;
  for (int i = 0; i < 100; ++i) noise += "session opened for user backup\n";
  h.Write("logs/auth.log", noise + Fail("192.0.2.7"));
  ASSERT_TRUE(h.WaitForLine(" refused ban 192.0.2.7:22 60m").has_value()) << h.Stderr();

  // Copied and truncated in place, then three lines written.
  std::filesystem::copy_file(h.Path("logs/auth.log"), h.Path("logs/auth.log.2"));
  ASSERT_EQ(::truncate(h.Path("logs/auth.log").c_str(), 0), 0);
  for (int i = 0; i < 3; ++i) h.Append("logs/auth.log", Fail("192.0.2.8"));
  ASSERT_TRUE(h.WaitForLine(" refused ban 192.0.2.8:22 60m").has_value()) << h.Stderr();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  EXPECT_EQ(h.Stderr().find("ERROR"), std::string::npos) << h.Stderr();
}

TEST(AgentInputsTest, LinesAppendedThroughAHardLinkElsewhereAreRead) {
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree();
  std::filesystem::create_directories(h.Path("elsewhere"));
  ASSERT_EQ(::link(h.Path("logs/auth.log").c_str(), h.Path("elsewhere/auth.log").c_str()), 0);
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  for (int i = 0; i < 3; ++i) h.Append("elsewhere/auth.log", Fail("192.0.2.9"));
  ASSERT_TRUE(h.WaitForLine(" refused ban 192.0.2.9:22 60m").has_value()) << h.Stderr();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
}

}  // namespace
}  // namespace korvantile::agentmain
