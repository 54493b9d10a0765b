// Test support: a state file filled through the store as an agent would
// fill it (sanctions, evidence, heartbeats, the controller row) at fixed
// times, and the tool run on it at a fixed moment.
//
// Test-only; one thread.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/tavrik/tool_test_support.h"
#include "internal/store/sanction_value.h"
#include "internal/store/store.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::tavrik {

// 2026-03-01 12:00:00 UTC, the moment most tests run the tool at.
inline constexpr int64_t kNow = 1'772'366'400;

class StateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    state_ = dir_.File("agent.db");
    auto db = store::Store::Open(state_);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_.emplace(std::move(*db));
    HoldAgentLock();
  }
  void TearDown() override { AgentStops(); }

  // The lock beside the state file, held by this process as a running
  // agent holds it (the tool looks there to tell whether one runs).
  void HoldAgentLock() {
    lock_fd_ = ::open((state_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd_, 0);
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(lock_fd_, F_OFD_SETLK, &lk), 0);
  }
  // The agent has stopped: its lock is released.
  void AgentStops() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
  }

  // Records a sanction of value (an address or range) from start to end,
  // seconds relative to kNow.
  int64_t Ban(std::string_view value, std::string_view origin, int64_t start, int64_t end,
              bool enforced = true) {
    return Add(Sanction(value, origin, start, end, enforced));
  }
  static store::Sanction Sanction(std::string_view value, std::string_view origin, int64_t start,
                                  int64_t end, bool enforced = true) {
    store::Sanction s;
    auto prefix = store::ParseValue(value);
    EXPECT_TRUE(prefix.has_value()) << value;
    if (prefix) s.value = *prefix;
    s.origin = std::string(origin);
    s.start = store::FromUnixSeconds(kNow + start);
    s.end = store::FromUnixSeconds(kNow + end);
    s.enforced = enforced;
    return s;
  }
  int64_t Add(const store::Sanction& s) {
    auto id = db_->AddSanction(s);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }

  // Saves the heartbeat as written `age` seconds before kNow.
  void Beat(const store::Health& health, int64_t age) {
    auto s = db_->SaveHealth(health, store::FromUnixSeconds(kNow - age));
    ASSERT_TRUE(s.has_value()) << s.error().message();
  }

  // The tool at kNow + offset seconds; the machine's fixed paths lie under
  // root/ in the test's directory unless the options say otherwise, so the
  // host's /etc/korvantile never decides a test.
  Ran Tool(std::vector<std::string> args, int64_t offset = 0, RunOptions options = {}) {
    options.env.push_back("TAVRIK_TEST_NOW_NS=" + std::to_string((kNow + offset) * 1'000'000'000));
    if (std::none_of(options.env.begin(), options.env.end(),
                     [](const std::string& e) { return e.starts_with("TAVRIK_TEST_ROOT="); })) {
      options.env.push_back("TAVRIK_TEST_ROOT=" + dir_.File("root"));
    }
    args.insert(args.begin(), {"-state", state_});
    return RunProgram(TAVRIK_FIXED_CLOCK_BINARY, args, options);
  }

  testutil::TempDir dir_;
  std::string state_;
  std::optional<store::Store> db_;
  int lock_fd_ = -1;
};

}  // namespace korvantile::tavrik
