// The agent writes only the files it means to, end to end: the built agent
// with its state file and log_file in directories every user may write to,
// where another user has put links at the names it writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/testutil/agent_harness.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::agentmain {
namespace {

TEST(OwnedFilesTest, NothingIsWrittenThroughALinkInASharedDirectory) {
  KORVANTILE_AGENT_HARNESS(h);
  const std::string shared = h.Path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  h.Write("victim", "root's own\n");
  const std::string victim = h.Path("victim");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  auto untouched = [&] {
    EXPECT_EQ(testutil::TempDir::Read(victim), "root's own\n");
    EXPECT_EQ(testutil::TempDir::ModeOf(victim), 0644);
  };

  // A link at log_file: the log goes to the journal only, and says why.
  const std::string log_file = shared + "/agent.log";
  ASSERT_EQ(::symlink(victim.c_str(), log_file.c_str()), 0);
  h.WriteBanningTree("log_file: " + log_file + "\n");
  ASSERT_TRUE(h.Start().has_value());
  auto refused = h.WaitForLine("could not open log_file");
  ASSERT_TRUE(refused.has_value()) << h.Stderr();
  EXPECT_NE(refused->find(log_file + ": a symbolic link — not followed"), std::string::npos)
      << *refused;
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  untouched();

  // A link at the state file's -wal in a state directory others may write
  // to: the agent refuses to start, naming it.
  const std::string state_dir = h.Path("state");
  ASSERT_EQ(::chmod(state_dir.c_str(), 01777), 0);
  const std::string wal = h.StatePath() + "-wal";
  ::unlink(wal.c_str());
  ASSERT_EQ(::symlink(victim.c_str(), wal.c_str()), 0);
  ASSERT_TRUE(h.Start().has_value());
  const int status = h.Wait();
  EXPECT_GT(status, 0) << h.Stderr();
  EXPECT_NE(h.Stderr().find(wal + ": a symbolic link — not followed"), std::string::npos)
      << h.Stderr();
  untouched();
}

}  // namespace
}  // namespace korvantile::agentmain
