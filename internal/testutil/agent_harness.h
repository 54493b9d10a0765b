// AgentHarness runs the built korvantile-agent as a service for end-to-end
// tests: inside a network namespace it makes and removes (so the agent's
// nft works on a kernel table the host never sees), on a temporary tree of
// its own (conf/ with agent.yaml and the rules, state/ for the state file,
// logs/ for the log files it follows). A test writes the tree, starts the
// agent, waits for log lines, reads the state file through a read-only view,
// lists the kernel's table and stops the agent with a signal.
//
// Create fails with the reason when no namespace can be made (not root, no
// ip or nft); KORVANTILE_TEST_NAMESPACE's rule applies (skip, or fail under
// CI). Destroying the harness kills an agent still running, then removes
// the namespace and the tree.
//
// Test-only; one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/nft/test_namespace.h"
#include "internal/store/store.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::testutil {

class AgentHarness {
 public:
  // binary: the path of the built korvantile-agent.
  static errors::Result<std::unique_ptr<AgentHarness>> Create(std::string binary);
  ~AgentHarness();
  AgentHarness(const AgentHarness&) = delete;
  AgentHarness& operator=(const AgentHarness&) = delete;

  // Paths in the tree: "conf", "state/agent.db", "logs/auth.log".
  std::string Path(std::string_view rel) const { return dir_.File(rel); }
  std::string ConfigDir() const { return Path("conf"); }
  std::string StatePath() const { return Path("state/agent.db"); }
  // Writes a file of the tree, making its directories.
  void Write(std::string_view rel, std::string_view content) const { dir_.Write(rel, content); }
  // Appends to a file of the tree (a log line, say).
  void Append(std::string_view rel, std::string_view content) const;
  // The smallest tree that bans: agent.yaml following logs/auth.log (made
  // empty) as the ssh log on port 22, with agent_extra appended, and the
  // rule "refused": three "Failed password for USER from ADDR" lines within
  // a minute ban ADDR for an hour on the input's port.
  void WriteBanningTree(std::string_view agent_extra = "") const;

  // Starts the agent with -config and -state of the tree, the given extra
  // environment ("NAME=value") and arguments; its standard error is kept.
  errors::Status Start(std::vector<std::string> env = {}, std::vector<std::string> args = {});
  // Whether the agent of the current run has not exited.
  bool Running();
  // Sends sig to the agent.
  void Signal(int sig) const;
  // Waits until the agent's standard error holds a line containing text
  // (counting from the start of this run); the line, or nullopt at the
  // timeout or when the agent exited without writing it.
  std::optional<std::string> WaitForLine(
      std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends sig and waits for the exit; the exit status, or -1 when it did
  // not exit within the timeout (then it is killed) or died of a signal.
  int Stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for an agent that ends by itself; as Stop.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The process id of the current run; -1 before the first start.
  pid_t Pid() const { return pid_; }
  // Standard error of the current or last run.
  std::string Stderr() const;

  // A read-only view of the state file.
  errors::Result<store::Store> State() const { return store::Store::OpenReadOnly(StatePath()); }
  // The lines the agent read, as the last health record in the state file
  // holds them; -1 when there is none.
  int64_t LinesRead() const;
  // How many bans of value (canonical: "192.0.2.7/32") the state file
  // holds in force now; -1 when it cannot be read.
  int ActiveBans(std::string_view value) const;
  // "nft list table inet korvantile" in the namespace; "" when there is none.
  std::string Table() const;
  nft::TestNamespace& Namespace() { return *ns_; }
  // Runs fn on a thread of its own that has entered the namespace, whose
  // loopback is brought up first, and waits for it: a server whose socket
  // fn binds there (a stand-in controller) is reached by the agent on
  // 127.0.0.1. False when the namespace cannot be entered (fn not run).
  bool InNamespace(const std::function<void()>& fn);

 private:
  AgentHarness(std::string binary, std::unique_ptr<nft::TestNamespace> ns)
      : binary_(std::move(binary)), ns_(std::move(ns)) {}
  int Reap(std::chrono::milliseconds timeout);

  std::string binary_;
  std::unique_ptr<nft::TestNamespace> ns_;
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;  // the wait status of the run that ended
  int runs_ = 0;
};

// Runs a program of the host (mount, chattr, mkfs.ext4 for the disk faults)
// outside the namespace: its failure as text, "" on success.
std::string RunOnHost(const std::vector<std::string>& argv,
                      std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace korvantile::testutil

// Declares `var`, a harness of the built agent, inside a test; the test is
// skipped where no namespace can be made (failed instead where the kernel is
// required, KernelRequired).
#define KORVANTILE_AGENT_HARNESS(var)                                                \
  auto var##_made = ::korvantile::testutil::AgentHarness::Create(AGENT_BINARY);      \
  if (!var##_made) {                                                                 \
    if (::korvantile::nft::KernelRequired()) FAIL() << var##_made.error().message(); \
    GTEST_SKIP() << "no network namespace here: " << var##_made.error().message();   \
  }                                                                                  \
  ::korvantile::testutil::AgentHarness& var = **var##_made
