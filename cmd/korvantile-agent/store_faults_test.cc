// The agent's state file under faults, end to end: the built program in a
// network namespace of its own with the real nft, on a temporary tree.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>

#include "internal/proc/run.h"
#include "internal/testutil/agent_harness.h"
#include "internal/testutil/occurrences.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::agentmain {
namespace {

using namespace std::chrono_literals;

// Attacking addresses per case: their bans outgrow the 1 MB disk.
constexpr int kAttackers = 3000;

std::string Attacker(int i) {
  return "198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// Three failed logins from every attacker, in one write; each line starts
// with prefix.
std::string Flood(const std::string& prefix = "") {
  std::string lines;
  for (int i = 0; i < kAttackers; ++i) {
    for (const char* user : {"root", "admin", "oracle"}) {
      lines += prefix + "Failed password for " + user + " from " + Attacker(i) + " port 22 ssh2\n";
    }
  }
  return lines;
}

// How many of the attackers the kernel's table holds.
int Enforced(const testutil::AgentHarness& h) {
  return static_cast<int>(testutil::Occurrences(h.Table(), "198.18."));
}

// A disk that takes no writes for a while does not turn protection off:
// the bans go to the kernel at once, the log says they are not stored yet,
// and once the disk takes writes again the state file holds every one of
// them, once, without a ban made twice.
TEST(StoreFaultsTest, ADiskThatTakesNoWritesDoesNotTurnProtectionOff) {
  struct Case {
    std::string name;
    // Readies the tree before the start; a reason to skip, or "".
    std::function<std::string(testutil::AgentHarness&)> prepare;
    // Stops the disk taking writes once the agent runs; "" or the failure.
    std::function<std::string(testutil::AgentHarness&)> refuse;
    // Lets it take writes again.
    std::function<std::string(testutil::AgentHarness&)> mend;
    // Undoes what the case did to the machine, whatever happened.
    std::function<void(testutil::AgentHarness&)> cleanup;
    // Whether the disk takes writes again before the agent stops.
    bool mended = true;
  };
  // The state directory on an ext4 filesystem of its own, where an
  // immutable file refuses writes also through a descriptor already open
  // (tmpfs, /tmp on some systems, lets those through).
  const auto own_disk = [](testutil::AgentHarness& h) {
    h.Write("state/.keep", "");
    for (std::vector<std::string> step :
         {std::vector<std::string>{"truncate", "-s", "64M", h.Path("disk.img")},
          {"mkfs.ext4", "-q", "-F", h.Path("disk.img")},
          {"mount", "-o", "loop", h.Path("disk.img"), h.Path("state")},
          {"chmod", "0700", h.Path("state")}}) {
      if (std::string why = testutil::RunOnHost(step); !why.empty())
        return step.front() + ": " + why;
    }
    return std::string();
  };
  const auto read_only = [](testutil::AgentHarness& h) {
    return testutil::RunOnHost({"chattr", "+i", h.StatePath(), h.StatePath() + "-wal"});
  };
  const auto writable = [](testutil::AgentHarness& h) {
    return testutil::RunOnHost({"chattr", "-i", h.StatePath(), h.StatePath() + "-wal"});
  };
  const auto drop_disk = [&](testutil::AgentHarness& h) {
    (void)writable(h);
    (void)testutil::RunOnHost({"umount", "-l", h.Path("state")});
  };
  const Case cases[] = {
      {"the state file's disk fills up",
       [](testutil::AgentHarness& h) {
         h.Write("state/.keep", "");
         return testutil::RunOnHost(
             {"mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", h.Path("state")});
       },
       [](testutil::AgentHarness&) { return std::string(); },
       [](testutil::AgentHarness& h) {
         return testutil::RunOnHost({"mount", "-o", "remount,size=64m", h.Path("state")});
       },
       [](testutil::AgentHarness& h) {
         (void)testutil::RunOnHost({"umount", "-l", h.Path("state")});
       }},
      {"the state file turns read-only", own_disk, read_only, writable, drop_disk},
      {"the state file is read-only until the agent stops", own_disk, read_only, writable,
       drop_disk, false},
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
    if (std::string why = c.refuse(h); !why.empty()) {
      skipped += c.name + ": not possible here: " + why + "\n";
      continue;
    }

    h.Append("logs/auth.log", Flood());
    ASSERT_TRUE(
        h.WaitForLine("decisions not stored yet, will retry", 60s).has_value())
        << h.Stderr();
    EXPECT_TRUE(testutil::Eventually([&] { return Enforced(h) == kAttackers; }, 30s))
        << Enforced(h) << " of " << kAttackers << " enforced";
    if (c.mended) {
      ASSERT_EQ(c.mend(h), "");
      ASSERT_TRUE(h.WaitForLine("decisions stored — ", 60s).has_value()) << h.Stderr();
    }
    EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
    if (!c.mended) {
      ASSERT_EQ(c.mend(h), "");
    }

    const std::string log = h.Stderr();
    // A ban the state file never took is followed by a line that says so.
    EXPECT_EQ(log.find("decisions never stored — lost with this stop; their bans stay in the "
                       "kernel until their time-outs bans=" +
                       std::to_string(kAttackers)) != std::string::npos,
              !c.mended)
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(testutil::Occurrences(log, " refused ban 198.18."), static_cast<size_t>(kAttackers));
    EXPECT_EQ(log.find("on record"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("decisions dropped"), std::string::npos);
    auto state = h.State();
    ASSERT_TRUE(state.has_value()) << state.error().message();
    int64_t rows = 0;
    for (int64_t after = 0;;) {
      auto page = state->SanctionsAfter(after, 1000);
      ASSERT_TRUE(page.has_value()) << page.error().message();
      if (page->empty()) break;
      rows += static_cast<int64_t>(page->size());
      after = page->back().id;
    }
    EXPECT_EQ(rows, c.mended ? kAttackers : 0);
    auto evidence = state->EvidenceFor(1);
    ASSERT_TRUE(evidence.has_value());
    EXPECT_EQ(evidence->size(), c.mended ? 3u : 0u);
  }
  if (!skipped.empty()) {
    // Under CI every case must run.
    if (nft::KernelRequired()) FAIL() << skipped;
    GTEST_SKIP() << skipped;
  }
}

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

// While the agent is busy acting on a long past at start, the tool's
// unban is never refused with a locked state file: it is asked, and
// answered, or told that no agent answered in time, and done later.
TEST(StoreFaultsTest, TheToolIsHeardWhileTheAgentActsOnALongPast) {
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree("replay_on_start: 1h\n");
  h.Write("conf/parsers/refused.yaml",
          "parser: refused\nlog: ssh\nprefilter: 'Failed '\n"
          "regex: '^(?P<time>\\S+) Failed password for (?P<user>\\S+) from (?P<ip>[0-9.]+)'\n"
          "time_field: time\ntime_format: rfc3339\n");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  h.Write("logs/auth.log", Flood(timefmt::FormatRFC3339(now - 60) + " "));
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("memory ceiling").has_value()) << h.Stderr();

  proc::Spec spec;
  spec.program = TAVRIK_BINARY;
  spec.args = {"-state", h.StatePath(), "unban", Attacker(0)};
  spec.timeout = std::chrono::seconds(120);
  auto tool = proc::Run(spec);
  ASSERT_TRUE(tool.has_value()) << tool.error().message();
  EXPECT_EQ(tool->exit.code, 0) << tool->err;
  EXPECT_EQ(tool->err, "");
  const bool answered = tool->out.starts_with(Attacker(0) + "\tunbanned, was until ");
  const bool pending =
      tool->out == Attacker(0) + "\tasked; no agent answered — it will be done when one starts\n";
  EXPECT_TRUE(answered || pending) << tool->out;

  ASSERT_TRUE(h.WaitForLine("read the logs' past", 120s).has_value()) << h.Stderr();
  EXPECT_TRUE(testutil::Eventually(
      [&] { return h.Table().find(Attacker(0) + " . 22") == std::string::npos; }, 30s))
      << "the unban was not done";
  EXPECT_TRUE(testutil::Eventually(
      [&] { return h.Table().find(Attacker(1) + " . 22") != std::string::npos; }, 30s));
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
}

}  // namespace
}  // namespace korvantile::agentmain
