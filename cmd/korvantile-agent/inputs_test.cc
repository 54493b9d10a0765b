// Log files changed while the agent runs, end to end: the built program in
// a network namespace of its own follows a log that is renamed away and
// made anew, then copied and truncated in place, and loses no attacking
// line of either; reads the lines written to a log through a hard link in
// another directory, which its directory's watch does not tell; reads one
// file once however many names another user gives it; keeps descriptors
// for enforcement whatever a followed directory fills with; and judges the
// lines written while it starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/sqlite/connection.h"
#include "internal/testutil/agent_harness.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/occurrences.h"
#include "internal/testutil/open_files.h"
#include "internal/testutil/program.h"

namespace korvantile::agentmain {
namespace {

std::string Fail(std::string_view ip) {
  return "Failed password for root from " + std::string(ip) + "\n";
}

// agent.yaml following the given inputs as ssh logs on port 22, with the
// banning tree's parser, policy and rule (three failed logins in a minute).
void WriteTree(const testutil::AgentHarness& h, const std::vector<std::string>& paths) {
  h.WriteBanningTree();
  std::string yaml = "logs:\n";
  for (const std::string& p : paths) yaml += "  - path: " + p + "\n    log: ssh\n    ports: [22]\n";
  h.Write("conf/agent.yaml", yaml);
}

// Whether pid runs the agent (not a process on its way there, which may
// still hold what the test has open) and holds path open.
bool AgentHoldsOpen(pid_t pid, const std::string& path) {
  return testutil::Runs(pid, AGENT_BINARY) && testutil::OpenedTimes(pid, path) > 0;
}

// The open-file limit of this process, set for the programs it starts
// meanwhile (soft and hard: they cannot raise it), and put back.
class OpenFileLimit {
 public:
  explicit OpenFileLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    const struct rlimit low = {limit, limit};
    set_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  bool set() const { return set_; }

 private:
  struct rlimit old_ {};
  bool set_ = false;
};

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

// Another user gives a followed site's log three more names in a followed
// directory of their own (symbolic links), and there is a hard link to it
// in another followed directory: one ordinary failed login is counted
// once, and bans no one, while three of another address ban it. Each
// other name is said once at debug.
TEST(AgentInputsTest, OneFileUnderManyNamesIsCountedOnce) {
  KORVANTILE_AGENT_HARNESS(h);
  testutil::ThrowawayUser alice;
  if (!alice.ok()) GTEST_SKIP() << "needs root and useradd";
  const std::string victim = h.Path("sites/victim/logs/access.log");
  h.Write("sites/victim/logs/access.log", "");
  std::filesystem::create_directories(h.Path("sites/alice/logs"));
  ASSERT_EQ(::chown(h.Path("sites/alice").c_str(), alice.uid(), alice.gid()), 0);
  ASSERT_EQ(::chown(h.Path("sites/alice/logs").c_str(), alice.uid(), alice.gid()), 0);
  for (const char* name : {"v1.log", "v2.log", "v3.log"}) {
    const std::string link = h.Path(std::string("sites/alice/logs/") + name);
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), alice.uid(), alice.gid()), 0);
  }
  std::filesystem::create_directories(h.Path("elsewhere"));
  ASSERT_EQ(::link(victim.c_str(), h.Path("elsewhere/access.log").c_str()), 0);
  WriteTree(h, {h.Path("sites/*/logs/*.log"), h.Path("elsewhere/access.log")});
  ASSERT_TRUE(h.Start({"KORVANTILE_DEBUG=1"}).has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();

  h.Append("sites/victim/logs/access.log", Fail("192.0.2.50"));
  for (int i = 0; i < 3; ++i) h.Append("elsewhere/access.log", Fail("192.0.2.51"));
  ASSERT_TRUE(h.WaitForLine(" refused ban 192.0.2.51:22 60m").has_value()) << h.Stderr();
  EXPECT_TRUE(testutil::Eventually([&] {
    return h.Table().find("192.0.2.51") != std::string::npos;
  })) << h.Table();
  EXPECT_EQ(h.Table().find("192.0.2.50"), std::string::npos) << h.Table();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  const std::string err = h.Stderr();
  EXPECT_EQ(err.find("ban 192.0.2.50"), std::string::npos) << err;
  EXPECT_EQ(testutil::Occurrences(err, "log file already followed under another name"), 4u) << err;
  EXPECT_EQ(h.ActiveBans("192.0.2.50/32"), 0);
  EXPECT_EQ(h.ActiveBans("192.0.2.51/32"), 1);
  EXPECT_EQ(h.LinesRead(), 4);  // each line once, whatever names reach it
}

// A user fills a followed directory with empty files while the agent may
// open no more than 1,024 files (systemd's soft limit, which its filter
// keeps it from raising): the files past the bound are not followed, one
// line says so, no read fails for want of a descriptor, and a new
// attacker's ban reaches the kernel.
TEST(AgentInputsTest, AFollowedDirectoryFullOfFilesLeavesEnforcementItsDescriptors) {
  testutil::ThrowawayUser mallory;
  if (!mallory.ok()) GTEST_SKIP() << "needs root and useradd";
  for (const int files : {1100, 100000}) {
    SCOPED_TRACE(files);
    KORVANTILE_AGENT_HARNESS(h);
    std::filesystem::create_directories(h.Path("flood"));
    ASSERT_EQ(::chown(h.Path("flood").c_str(), mallory.uid(), mallory.gid()), 0);
    for (int i = 0; i < files; ++i) {
      const std::string path = h.Path("flood/f" + std::to_string(i) + ".log");
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::fchown(fd, mallory.uid(), mallory.gid()), 0);
      ::close(fd);
    }
    WriteTree(h, {h.Path("logs/auth.log"), h.Path("flood/*.log")});
    {
      OpenFileLimit limit(1024);
      ASSERT_TRUE(limit.set());
      ASSERT_TRUE(h.Start().has_value());
    }
    ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
    for (int i = 0; i < 3; ++i) h.Append("logs/auth.log", Fail("192.0.2.60"));
    ASSERT_TRUE(h.WaitForLine(" refused ban 192.0.2.60:22 60m").has_value()) << h.Stderr();
    EXPECT_TRUE(testutil::Eventually([&] {
      return h.Table().find("192.0.2.60") != std::string::npos;
    })) << h.Table();
    EXPECT_EQ(h.Stop(SIGTERM), 0);
    const std::string err = h.Stderr();
    EXPECT_EQ(testutil::Occurrences(err, "log files past the bound are not followed"), 1u);
    EXPECT_EQ(testutil::Occurrences(err, "bound=384"), 1u);
    EXPECT_EQ(testutil::Occurrences(err, "ERROR"), 0u) << err.substr(0, 4000);
    EXPECT_EQ(testutil::Occurrences(err, "Too many open files"), 0u);
  }
}

// Lines appended while the agent starts, and before it would have opened
// its files at their end, are judged: the start is held where it opens the
// state file (another connection holds its write lock), the lines are
// written then, and the lock is let go.
TEST(AgentInputsTest, LinesWrittenWhileTheAgentStartsAreJudged) {
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree();
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  ASSERT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();

  sqlite::OpenOptions options;
  options.path = h.StatePath();
  options.mode = sqlite::Mode::kReadWrite;
  auto holder = sqlite::Connection::Open(options);
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  ASSERT_TRUE(holder->Exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(testutil::Eventually([&] { return AgentHoldsOpen(h.Pid(), h.StatePath()); },
                                   testutil::kPatience, std::chrono::milliseconds(1)))
      << h.Stderr();
  for (int i = 0; i < 3; ++i) h.Append("logs/auth.log", Fail("192.0.2.70"));
  ASSERT_TRUE(holder->Exec("ROLLBACK"));
  ASSERT_TRUE(h.WaitForLine(" refused ban 192.0.2.70:22 60m").has_value()) << h.Stderr();
  EXPECT_TRUE(testutil::Eventually([&] {
    return h.Table().find("192.0.2.70") != std::string::npos;
  })) << h.Table();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  EXPECT_EQ(h.ActiveBans("192.0.2.70/32"), 1);
}

}  // namespace
}  // namespace korvantile::agentmain
