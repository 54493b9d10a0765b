// A running agent for tests of what it answers and records: a temporary
// configuration and state directory, a fake clock, the log in memory, a
// kernel stand-in shared with the restore's task, and the command table
// reached as the operator's tool reaches it (a connection of its own).
// Test-only; one per test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/kernel_testing.h"
#include "internal/agent/log_testing.h"
#include "internal/agent/options_testing.h"
#include "internal/clock/fake_clock.h"
#include "internal/eval/test_support.h"
#include "internal/nft/fake_kernel.h"
#include "internal/sqlite/connection.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::agent::testing {

// A second, and 2026-12-15 00:00:00 UTC, as every engine test counts time.
using eval::testing::kBase;
using eval::testing::kSec;

inline netaddr::Addr A(std::string_view text) { return *netaddr::Addr::Parse(text); }
inline netaddr::Prefix P(std::string_view text) { return *netaddr::Prefix::Parse(text); }

// A sanction of the value started a minute before now, left_s to go.
inline store::Sanction Ban(std::string_view value, int64_t now, int64_t left_s,
                           std::string_view origin = "ssh-auth") {
  store::Sanction s;
  s.value = *store::ParseValue(value);
  s.origin = std::string(origin);
  s.start = store::FromUnixSeconds(now / kSec - 60);
  s.end = store::FromUnixSeconds(now / kSec + left_s);
  s.enforced = true;
  return s;
}

// A row of the command table as the tool reads it back.
struct Row {
  bool done = false;
  std::string result;
  std::string argument;
};

class AgentFixture : public ::testing::Test {
 protected:
  AgentFixture() { Configure(""); }

  // agent.yaml with one log input, auth.log in the test's directory, and
  // the extra lines given.
  void Configure(const std::string& extra) {
    dir_.Write("conf/agent.yaml",
               "logs:\n  - path: " + dir_.File("auth.log") + "\n    log: ssh\n" + extra);
  }
  // The rule "ssh": an hour's ban at three lines "<RFC 3339 time> fail from
  // <ip>" within ten minutes, reporting nothing.
  void WriteSshRule() {
    dir_.Write("conf/parsers/fail.yaml",
               "parser: fail\nlog: ssh\nprefilter: 'fail from'\n"
               "regex: '^(?P<time>\\S+) fail from (?P<ip>\\S+)$'\ntime_field: time\n"
               "time_format: rfc3339\n");
    dir_.Write("conf/policies/short.yaml", "policy: short\ndurations: [1h]\nports: all\n");
    dir_.Write("conf/rules/ssh.yaml",
               "rule: ssh\nparsers: [fail]\nthreshold: 3/10m\nban: short\nreport: none\n");
  }
  std::string StatePath() const { return dir_.File("state/agent.db"); }

  // Runs f on a task of its own, as the controller link does, while this
  // thread runs passes as the main loop would; f's result.
  template <typename F>
  auto AsLink(Agent& a, F f) -> decltype(f()) {
    auto done = std::async(std::launch::async, std::move(f));
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      a.RunPass();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done.get();
  }

  Options Opts() {
    Options o = TestOptions(dir_, &kernel_, logs_, &clock_);
    o.hostname = "web1";
    return o;
  }
  std::unique_ptr<Agent> StartOk() {
    auto a = Agent::Start(Opts());
    EXPECT_TRUE(a.has_value()) << a.error().message();
    return a ? std::move(*a) : nullptr;
  }
  // Stores sanctions before the agent starts.
  void Seed(std::initializer_list<store::Sanction> sanctions) {
    dir_.MakeDir("state");
    auto s = store::Store::Open(StatePath());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    for (const store::Sanction& x : sanctions) ASSERT_TRUE(s->AddSanction(x).has_value());
  }
  // Passes a hundredth of a second apart until the restore is done.
  void PassUntilRestored(Agent& a) {
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          clock_.Advance(kSec / 100);
          a.RunPass();
          return a.restore_done();
        },
        testutil::kPatience, std::chrono::milliseconds(5)));
  }
  // One pass two seconds on: it runs the housekeeping.
  void Housekeep(Agent& a) {
    clock_.Advance(2 * kSec);
    a.RunPass();
  }

  // Inserts a pending row as the tool does and returns its id. The tool's
  // insert waits for the loop's open batch, which the loop commits within a
  // second; here the batch is committed first, in the test's one thread.
  int64_t Ask(Agent& a, std::string_view verb, std::string_view argument) {
    EXPECT_TRUE(a.store().Commit().has_value());
    sqlite::Connection& c = Tool();
    auto done = c.Exec("INSERT INTO commands (verb, argument, requested_at) VALUES (?, ?, ?)", verb,
                       argument, clock_.NowUnixNanos() / kSec);
    EXPECT_TRUE(done.has_value()) << done.error().message();
    return c.LastInsertRowid();
  }
  Row RowOf(int64_t id) {
    auto row = Tool().QueryOne("SELECT done_at, result, argument FROM commands WHERE id = ?", id);
    EXPECT_TRUE(row.has_value() && row->has_value());
    if (!row || !row->has_value()) return {};
    return Row{!(**row).IsNull(0), std::string((**row).Text(1)), std::string((**row).Text(2))};
  }
  sqlite::Connection& Tool() {
    if (!tool_) {
      sqlite::OpenOptions options;
      options.path = StatePath();
      auto c = sqlite::Connection::Open(options);
      EXPECT_TRUE(c.has_value()) << c.error().message();
      tool_ = std::make_unique<sqlite::Connection>(std::move(*c));
    }
    return *tool_;
  }

  const log::Record* Find(std::string_view message) const {
    records_ = logs_->Records();
    return FirstRecord(records_, message);
  }
  static std::string Attr(const log::Record* r, std::string_view key) { return AttrText(r, key); }

  testutil::TempDir dir_;
  clock::FakeClock clock_{kBase};
  LockedKernel kernel_;
  std::shared_ptr<log::MemoryHandler> logs_ = std::make_shared<log::MemoryHandler>();
  mutable std::vector<log::Record> records_;
  std::unique_ptr<sqlite::Connection> tool_;
};

}  // namespace korvantile::agent::testing
