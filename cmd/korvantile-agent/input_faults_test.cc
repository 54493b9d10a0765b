// What a followed path can do to the agent, end to end: the built program in
// a network namespace of its own follows a log that is copied and truncated,
// then refilled past what was read, or renamed while its writer goes on
// writing to the old file, and reads every line of it; a named pipe at a
// followed path leaves it answering the operator and stopping at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "internal/testutil/agent_harness.h"
#include "internal/testutil/program.h"

namespace korvantile::agentmain {
namespace {

using namespace std::chrono_literals;

// Noise the rule does not count, each line distinct: "session 7 opened".
std::string Noise(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "session " + std::to_string(i) + " opened for backup\n";
  return out;
}

std::string Attack(std::string_view ip) {
  std::string out;
  for (int port = 40001; port <= 40003; ++port) {
    out += "Failed password for root from " + std::string(ip) + " port " + std::to_string(port) +
           "\n";
  }
  return out;
}

int LineCount(std::string_view text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

TEST(AgentInputFaultsTest, RotatedLogUnderItsWriterLosesNoLine) {
  struct Case {
    const char* name;
    bool rename;  // else copy and truncate
  };
  for (const Case& c : {Case{"copy and truncate", false}, Case{"rename and create", true}}) {
    SCOPED_TRACE(c.name);
    KORVANTILE_AGENT_HARNESS(h);
    h.WriteBanningTree();
    ASSERT_TRUE(h.Start().has_value());
    ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();

    // 200 lines read (the attack at their end is banned once all are in),
    // by a writer that keeps its log open.
    const int fd = ::open(h.Path("logs/auth.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string first = Noise(0, 197) + Attack("192.0.2.1");
    ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ASSERT_TRUE(h.WaitForLine(" refused ban 192.0.2.1:22 60m").has_value()) << h.Stderr();

    // Rotated, and at once refilled with 300 lines: more than was read.
    if (c.rename) {
      ASSERT_EQ(std::rename(h.Path("logs/auth.log").c_str(), h.Path("logs/auth.log.1").c_str()),
                0);
    } else {
      std::filesystem::copy_file(h.Path("logs/auth.log"), h.Path("logs/auth.log.1"));
      ASSERT_EQ(::truncate(h.Path("logs/auth.log").c_str(), 0), 0);
    }
    const std::string refill = Attack("192.0.2.2") + Noise(1000, 1297);
    h.Append("logs/auth.log", refill);
    ASSERT_TRUE(h.WaitForLine(" refused ban 192.0.2.2:22 60m").has_value()) << h.Stderr();
    // The writer's last lines, after the agent went on to the new file:
    // to the renamed file, or (copytruncate) to the same one.
    const std::string late = Noise(9000, 9010) + Attack("192.0.2.99");
    ASSERT_EQ(::write(fd, late.data(), late.size()), static_cast<ssize_t>(late.size()));
    ::close(fd);
    ASSERT_TRUE(h.WaitForLine(" refused ban 192.0.2.99:22 60m").has_value()) << h.Stderr();

    const int64_t written = LineCount(first) + LineCount(refill) + LineCount(late);
    EXPECT_TRUE(testutil::Eventually([&] { return h.LinesRead() == written; }))
        << "read " << h.LinesRead() << " of " << written;
    EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
    EXPECT_EQ(h.LinesRead(), written);
    EXPECT_EQ(h.Stderr().find("ERROR"), std::string::npos) << h.Stderr();
  }
}

TEST(AgentInputFaultsTest, NamedPipeAtAFollowedPathHoldsNothingUp) {
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree("  - path: " + h.Path("logs/pipe.log") + "\n    log: ssh\n");
  ASSERT_EQ(::mkfifo(h.Path("logs/pipe.log").c_str(), 0600), 0);
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  auto said = h.WaitForLine("log input is not a regular file — not read");
  ASSERT_TRUE(said.has_value()) << h.Stderr();
  EXPECT_NE(said->find(h.Path("logs/pipe.log")), std::string::npos) << *said;

  // The other input is read, and the operator is answered.
  h.Append("logs/auth.log", Attack("198.51.100.7"));
  ASSERT_TRUE(h.WaitForLine(" refused ban 198.51.100.7:22 60m").has_value()) << h.Stderr();
  const testutil::Ran unban =
      testutil::RunProgram(TAVRIK_BINARY, {"-state", h.StatePath(), "unban", "198.51.100.7"});
  EXPECT_EQ(unban.status, 0) << unban.err;
  EXPECT_EQ(unban.out.rfind("198.51.100.7\tunbanned, was until ", 0), 0u) << unban.out << unban.err;

  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(h.Stop(SIGTERM, 5s), 0) << h.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  // Said once, not at every pass.
  const std::string err = h.Stderr();
  const std::string warning = "log input is not a regular file";
  EXPECT_EQ(err.find(warning), err.rfind(warning)) << err;
}

}  // namespace
}  // namespace korvantile::agentmain
