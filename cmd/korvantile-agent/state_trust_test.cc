// The agent's hold on its state and on the programs it runs, end to end:
// the built program in a network namespace of its own with the real nft,
// on a temporary tree. Only root's and the agent's own files are trusted
// beside the state file; one agent runs on a state file even after its
// directory was removed; a file another hand put at the state file's path
// is left as it was put; nft is the agent's own helper, run with a fixed
// environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/korvantile-agent/kernel_testing.h"
#include "internal/netaddr/prefix.h"
#include "internal/proc/run.h"
#include "internal/store/store.h"
#include "internal/testutil/agent_harness.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/occurrences.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::agentmain {
namespace {

using namespace std::chrono_literals;

// A user id no file of the test belongs to otherwise.
constexpr const char* kOther = "65534";

// Runs argv as the throwaway user; "" on success, else what it said.
std::string AsOther(std::vector<std::string> argv) {
  proc::Spec spec;
  spec.program = "setpriv";
  spec.args = {"--reuid", kOther, "--regid", kOther, "--clear-groups", "--"};
  spec.args.insert(spec.args.end(), argv.begin(), argv.end());
  spec.merge_stderr = true;
  spec.timeout = 30s;
  auto out = proc::Run(spec);
  if (!out) return out.error().message();
  return out->exit.Ok() ? "" : out->out + " (failed)";
}

// A directory every user may write to, as /tmp is, holding the state
// directory; the tree's own "state" is not used.
std::string SharedParent(testutil::AgentHarness& h) {
  const std::string shared = h.Path("shared");
  // The other user reaches it through the tree, as through /.
  ::chmod(std::filesystem::path(shared).parent_path().c_str(), 0711);
  ::mkdir(shared.c_str(), 01777);
  ::chmod(shared.c_str(), 01777);
  return shared;
}

// What the state file at path holds: the values of its sanctions.
std::vector<std::string> ValuesAt(const std::string& path) {
  std::vector<std::string> out;
  auto s = store::Store::OpenReadOnly(path);
  if (!s) return {"unreadable: " + s.error().message()};
  auto rows = s->SanctionsAfter(0, 1000);
  if (!rows) return {"unreadable: " + rows.error().message()};
  for (const store::Sanction& row : *rows) out.push_back(row.value.ToString());
  return out;
}

// A state directory made by another user, or their file beside a state
// file in a directory every user may write to, is not trusted: the agent
// refuses it and names it.
TEST(StateTrustTest, WhatAnotherUserPutBesideTheStateIsRefusedAndNamed) {
  struct Case {
    std::string name;
    // Readies the shared parent; the state path and what must be named.
    std::function<std::pair<std::string, std::string>(const std::string& shared)> put;
    bool starts;       // the agent runs (passing the file over) or refuses to
    std::string said;  // the refusal or warning, after the named path
  };
  const std::string untrusted = ": owned by uid 65534, neither root nor this user (uid 0) — not trusted";
  const Case cases[] = {
      {"their state directory, with their empty agent.db",
       [](const std::string& shared) {
         const std::string dir = shared + "/korvantile";
         EXPECT_EQ(AsOther({"mkdir", "-m", "0755", dir}), "");
         EXPECT_EQ(AsOther({"touch", dir + "/agent.db"}), "");
         return std::pair{dir + "/agent.db", dir};
       },
       false, untrusted},
      {"their hits.snapshot in root's shared state directory",
       [](const std::string& shared) {
         const std::string dir = shared + "/korvantile";
         ::mkdir(dir.c_str(), 01777);
         ::chmod(dir.c_str(), 01777);
         EXPECT_EQ(AsOther({"touch", dir + "/hits.snapshot"}), "");
         return std::pair{dir + "/agent.db", dir + "/hits.snapshot"};
       },
       true, untrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KORVANTILE_AGENT_HARNESS(h);
    h.WriteBanningTree();
    const auto [state, named] = c.put(SharedParent(h));
    ASSERT_TRUE(h.Start({}, {"-state", state}).has_value());
    if (c.starts) {
      auto line = h.WaitForLine("the remembered hits could not be read");
      ASSERT_TRUE(line.has_value()) << h.Stderr();
      EXPECT_NE(line->find(named + c.said), std::string::npos) << *line;
      EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
      continue;
    }
    EXPECT_EQ(h.Wait(), 1) << h.Stderr();
    const std::string err = h.Stderr();
    EXPECT_NE(err.find("korvantile-agent: agent: the state file's directory is refused: " + named +
                       c.said),
              std::string::npos)
        << err;
    // Refused before anything was restored or written there.
    EXPECT_EQ(err.find("restoring"), std::string::npos) << err;
    EXPECT_EQ(h.Table(), "");
    EXPECT_EQ(testutil::TempDir::Read(state), "");
  }
}

// A second agent started by hand, its stderr kept in a file.
class Second {
 public:
  Second(testutil::AgentHarness& h, std::string err_path) : err_path_(std::move(err_path)) {
    std::vector<std::string> argv = {"/usr/bin/env", "-i",  "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                     "TZ=UTC",       "ip",  "netns",
                                     "exec",         h.Namespace().name(),
                                     AGENT_BINARY,   "-config",
                                     h.ConfigDir(),  "-state",
                                     h.StatePath()};
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err, 2);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(err);
  }
  ~Second() {
    if (Running()) ::kill(pid_, SIGKILL);
    if (!status_) ::waitpid(pid_, nullptr, 0);
  }
  bool Running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }
  // Its exit status; -1 while it runs or when a signal ended it.
  int Exit() {
    Running();
    return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }
  int Stop() {
    if (Running()) ::kill(pid_, SIGTERM);
    testutil::Eventually([&] { return !Running(); }, 30s);
    return Exit();
  }
  std::string Stderr() const { return testutil::TempDir::Read(err_path_); }

 private:
  std::string err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The table's own handle: a new one whenever the table is made anew.
std::string TableHandle(testutil::AgentHarness& h) {
  auto out = h.Namespace().Run({"nft", "-a", "list", "table", "inet", "korvantile"});
  if (!out) return "";
  const std::string& text = out->out;
  const auto at = text.find("# handle ");
  return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

// Waits until the agent on the state file has written its health twice more
// than when first asked (every 2 s), so that its kernel watch has looked at
// the table a few times meanwhile: the watch reads the table every 2 s and
// audits only when the kernel tells of a change, so the audits are no clock.
bool TwoMoreBeats(const testutil::AgentHarness& h) {
  int64_t first = -1;
  return testutil::Eventually(
      [&] {
        auto health = kt::HealthOf(h);
        if (!health) return false;
        const int64_t at = store::UnixSeconds(health->updated_at);
        if (first < 0) first = at;
        return at >= first + 4;
      },
      90s);
}

constexpr std::string_view kRebuilt = "the kernel lost the agent's bans";

// The state directory removed (and the lock file with it) under a running
// agent, then a second agent on the same path: they do not fight over the
// kernel's table. Started once the first has put its lock back, the second
// is refused; started at once, either that, or the second took the state
// first and the first says so and stops. The kernel's table is then made
// anew at most once, by the second's start, and left alone.
TEST(StateTrustTest, ASecondAgentAfterTheStateDirectoryWentDoesNotFight) {
  struct Case {
    std::string name;
    bool after_lock_back;  // the second starts once the first wrote its lock back
  };
  const Case cases[] = {
      {"the second started once the first put its lock back", true},
      {"the second started at once", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KORVANTILE_AGENT_HARNESS(h);
    h.WriteBanningTree();
    ASSERT_TRUE(h.Start().has_value());
    ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
    kt::Attack(h, kt::Attacker(0));
    ASSERT_TRUE(testutil::Eventually(
        [&] { return h.Table().find(kt::Attacker(0) + " . 22") != std::string::npos; }, 30s))
        << h.Stderr();
    const std::string handle = TableHandle(h);
    ASSERT_NE(handle, "") << h.Table();

    std::error_code ec;
    std::filesystem::remove_all(h.Path("state"), ec);
    ASSERT_FALSE(ec) << ec.message();
    if (c.after_lock_back) {
      ASSERT_TRUE(h.WaitForLine("the state file's lock was removed while the agent ran — written "
                                "back and taken again",
                                60s)
                      .has_value())
          << h.Stderr();
      ASSERT_TRUE(h.WaitForLine("the state file was removed while the agent ran — written back",
                                60s)
                      .has_value())
          << h.Stderr();
    }
    Second second(h, h.Path("second.err"));
    // One of them gives way.
    ASSERT_TRUE(testutil::Eventually([&] { return !second.Running() || !h.Running(); }, 60s))
        << h.Stderr() << second.Stderr();
    const bool first_stayed = h.Running();
    std::cout << "[ outcome  ] "
              << (first_stayed ? "the second agent was refused" : "the first stopped") << "\n";
    if (c.after_lock_back) {
      ASSERT_TRUE(first_stayed) << h.Stderr() << second.Stderr();
      // The table the first made at its start is the one in the kernel.
      EXPECT_EQ(TableHandle(h), handle);
    }
    if (first_stayed) {
      EXPECT_EQ(second.Exit(), 1) << second.Stderr();
      EXPECT_NE(second.Stderr().find("is in use by another agent (pid " +
                                     std::to_string(h.Pid()) + ")"),
                std::string::npos)
          << second.Stderr();
    } else {
      EXPECT_EQ(h.Wait(), 1) << h.Stderr();
      EXPECT_NE(h.Stderr().find("another agent took the state file while this one ran — this one "
                                "stops and leaves the kernel's table to it"),
                std::string::npos)
          << h.Stderr();
      // The second's start makes the table anew, once.
      ASSERT_TRUE(testutil::Eventually(
          [&] { return second.Stderr().find("enforcement restored") != std::string::npos; }, 60s))
          << second.Stderr();
    }
    // The survivor audits the kernel twice more, and nobody makes the table
    // anew meanwhile.
    const std::string survivor = TableHandle(h);
    ASSERT_NE(survivor, "") << h.Table();
    ASSERT_TRUE(TwoMoreBeats(h)) << h.Stderr() << second.Stderr();
    EXPECT_EQ(TableHandle(h), survivor);
    EXPECT_EQ(h.Running(), first_stayed);
    EXPECT_EQ(second.Running(), !first_stayed);
    if (first_stayed) {
      EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
    } else {
      EXPECT_EQ(second.Stop(), 0) << second.Stderr();
    }
    EXPECT_EQ(h.Stderr().find(kRebuilt), std::string::npos) << h.Stderr();
    EXPECT_EQ(second.Stderr().find(kRebuilt), std::string::npos) << second.Stderr();
  }
}

// A state file another hand put at the path while the agent runs is left
// as it was put: the agent says so once, naming where its own file is now,
// goes on banning into its own, and after its stop the path holds what was
// put there, its own file (when it kept a name) what the agent recorded.
TEST(StateTrustTest, AReplacedStateFileIsLeftAsItWasPut) {
  struct Case {
    std::string name;
    bool moved_aside;  // the agent's file was renamed first, so keeps a name
  };
  const Case cases[] = {{"renamed over", false}, {"the agent's moved aside first", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KORVANTILE_AGENT_HARNESS(h);
    h.WriteBanningTree();
    // The replacement: a state file holding one ban of its own.
    const std::string put = h.Path("put.db");
    {
      auto made = store::Store::Open(put);
      ASSERT_TRUE(made.has_value()) << made.error().message();
      store::Sanction row;
      row.value = *netaddr::Prefix::Parse("192.0.2.99/32");
      row.origin = "restored";
      row.start = store::FromUnixSeconds(1);
      row.end = store::FromUnixSeconds(2);
      row.enforced = true;
      ASSERT_TRUE(made->AddSanction(row).has_value());
    }
    ASSERT_TRUE(h.Start().has_value());
    ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
    kt::Attack(h, kt::Attacker(0));
    ASSERT_TRUE(testutil::Eventually(
        [&] { return ValuesAt(h.StatePath()).size() == 1; }, 30s))
        << h.Stderr();

    const std::string aside = h.StatePath() + ".old";
    if (c.moved_aside) {
      ASSERT_EQ(::rename(h.StatePath().c_str(), aside.c_str()), 0);
    }
    ASSERT_EQ(::rename(put.c_str(), h.StatePath().c_str()), 0);
    auto said = h.WaitForLine("the state file at its path is not the one the agent opened");
    ASSERT_TRUE(said.has_value()) << h.Stderr();
    EXPECT_NE(said->find(c.moved_aside ? "own=" + aside : "own=\"no name any more"),
              std::string::npos)
        << *said;
    // It goes on: a new attacker is banned in the kernel.
    kt::Attack(h, kt::Attacker(1));
    EXPECT_TRUE(testutil::Eventually(
        [&] { return h.Table().find(kt::Attacker(1) + " . 22") != std::string::npos; }, 30s))
        << h.Stderr();
    // The views go on with the agent's own file: an aggregate computation
    // started after the replacement ends well (they are at least 10 s
    // apart), as the health row in the agent's file says.
    if (c.moved_aside) {
      const int64_t replaced = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
      EXPECT_TRUE(testutil::Eventually(
          [&] {
            auto own = store::Store::OpenReadOnly(aside);
            if (!own) return false;
            auto health = own->Health();
            return health && health->has_value() && (*health)->aggregates_at > replaced + 1;
          },
          60s))
          << h.Stderr();
    }
    EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
    const std::string err = h.Stderr();
    EXPECT_EQ(err.find("computing store aggregates failed"), std::string::npos) << err;
    EXPECT_EQ(testutil::Occurrences(err, "the state file at its path is not the one"), 1u) << err;
    EXPECT_EQ(ValuesAt(h.StatePath()), std::vector<std::string>{"192.0.2.99/32"});
    if (c.moved_aside) {
      EXPECT_EQ(ValuesAt(aside),
                (std::vector<std::string>{kt::Attacker(0) + "/32", kt::Attacker(1) + "/32"}));
    }
  }
}

// nft runs in the agent's helper process: a program named nft on the
// path, in a directory others may write to, is never run, whether it was
// there at the start or put there afterwards; and the helper runs with a
// fixed, minimal environment, nothing of what the agent inherited.
TEST(StateTrustTest, NftIsTheAgentsOwnRunWithAFixedEnvironment) {
  struct Case {
    std::string name;
    bool before_start;  // the stand-in is on the path when the agent starts
  };
  const Case cases[] = {{"put on the path after the start", false},
                        {"on the path at the start", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KORVANTILE_AGENT_HARNESS(h);
    h.WriteBanningTree();
    const std::string bin = h.Path("bin");
    ASSERT_EQ(::mkdir(bin.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(bin.c_str(), 01777), 0);
    const std::string ran = h.Path("ran");
    auto put_stand_in = [&] {
      h.Write("bin/nft", fmt::format("#!/bin/sh\nenv >> '{}'\nPATH={} exec nft \"$@\"\n", ran,
                                     kt::kSystemPath));
      ::chmod((bin + "/nft").c_str(), 0755);
    };
    if (c.before_start) put_stand_in();
    ASSERT_TRUE(h.Start({"PATH=" + bin + ":" + std::string(kt::kSystemPath),
                         "KORVANTILE_INHERITED=secret", "LC_ALL=de_DE.UTF-8"})
                    .has_value());
    ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
    if (!c.before_start) put_stand_in();
    kt::Attack(h, kt::Attacker(0));
    ASSERT_TRUE(testutil::Eventually(
        [&] { return h.Table().find(kt::Attacker(0) + " . 22") != std::string::npos; }, 30s))
        << h.Stderr();
    // The watch looks at the kernel's table a few times meanwhile.
    ASSERT_TRUE(TwoMoreBeats(h)) << h.Stderr();
    const pid_t helper = kt::HelperOf(h);
    ASSERT_GT(helper, 0);
    std::string env = testutil::TempDir::Read(fmt::format("/proc/{}/environ", helper));
    std::replace(env.begin(), env.end(), '\0', '\n');
    EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
    EXPECT_EQ(testutil::TempDir::Read(ran), "") << "the stand-in on the path ran";
    EXPECT_EQ(env, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
  }
}

}  // namespace
}  // namespace korvantile::agentmain
