// TestNamespace is a network namespace made for one test, so that tests
// drive the real nft and kernel without touching the host's ruleset. It is
// named "korvantile-test-<pid>-<n>" and deleted when the TestNamespace ends
// (namespaces left by test processes that died are deleted on the next
// Create). Applier() gives an Exec whose nft runs inside the namespace;
// Helper() a Library whose thread joins the namespace before it starts its
// helper process, so the helper's nftables works there (and every call
// fails when it cannot, so a test never reaches the host's ruleset).
//
// Where namespaces cannot be made (not root, no "ip" or "nft"), Create fails
// with the reason; KernelUnavailable then skips the test, except under CI
// (CI=true), where the test fails loudly instead.
//
// Test-only. One TestNamespace per test; not shared across threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/nft/exec.h"
#include "internal/nft/library.h"
#include "internal/nft/netlink.h"
#include "internal/proc/run.h"

namespace korvantile::nft {

class TestNamespace {
 public:
  static errors::Result<std::unique_ptr<TestNamespace>> Create();
  ~TestNamespace();
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  const std::string& name() const { return name_; }
  // An Exec that runs nft inside the namespace.
  Exec& Applier() { return exec_; }
  // A Library whose helper process runs inside the namespace.
  std::unique_ptr<Library> Helper(std::chrono::nanoseconds limit = kRunLimit) const;
  // Runs argv inside the namespace ("ip netns exec <name> argv...").
  errors::Result<proc::Output> Run(std::vector<std::string> argv, std::string input = {}) const;
  // "nft list ruleset" inside the namespace.
  std::string Ruleset() const;

 private:
  TestNamespace(std::string name, std::string wrapper_dir);
  std::string name_;
  std::string wrapper_dir_;  // holds the nft wrapper script
  Exec exec_;
};

// The netlink reader inside a test namespace: each thread that calls it
// (a watch's task) joins the namespace at its first call. Safe across
// threads.
class NamespaceReader : public Reader {
 public:
  explicit NamespaceReader(const TestNamespace& ns) : path_("/var/run/netns/" + ns.name()) {}
  errors::Result<TableShape> Shape(std::string_view table) override;
  errors::Status Elements(std::string_view table, std::string_view set,
                          const std::function<void(const Held&)>& each,
                          std::stop_token stop = {}) override;
  errors::Result<bool> Holds(std::string_view table, std::string_view set,
                             const Held& held) override;
  errors::Result<News> Changed(std::string_view table, std::string_view sets) override;
  void AwaitNews(std::chrono::milliseconds most) override { netlink_.AwaitNews(most); }
  void InterruptNews() override { netlink_.InterruptNews(); }

 private:
  void Enter() const;
  std::string path_;
  Netlink netlink_;
};

// Whether the reason for a missing namespace must fail the test.
bool KernelRequired();

}  // namespace korvantile::nft

// In a test body: makes `var` a TestNamespace or skips (fails under CI).
#define KORVANTILE_TEST_NAMESPACE(var)                                             \
  auto var##_made = ::korvantile::nft::TestNamespace::Create();                    \
  if (!var##_made) {                                                               \
    if (::korvantile::nft::KernelRequired()) {                                     \
      FAIL() << "network namespace needed: " << var##_made.error().message();      \
    }                                                                              \
    GTEST_SKIP() << "no network namespace here: " << var##_made.error().message(); \
  }                                                                                \
  ::korvantile::nft::TestNamespace& var = **var##_made
