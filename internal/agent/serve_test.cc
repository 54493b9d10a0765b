// The main loop as it runs: Serve on a task of its own, woken by what its
// inputs tell, with ticks too far apart to take part.
#include <gtest/gtest.h>

#include <fstream>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/agent/agent_fixture.h"

namespace korvantile::agent {
namespace {

using testing::kBase;
using testing::kSec;

class ServeTest : public testing::AgentFixture {
 protected:
  // Starts the agent with an hour between ticks and serves it on a task.
  void Serve() {
    Options o = Opts();
    o.poll_interval_nanos = 3600 * kSec;
    auto a = Agent::Start(o);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    agent_ = std::move(*a);
    // As the first tick would: the followers open their files, at the end.
    agent_->RunPass();
    loop_ = std::jthread([this](std::stop_token stop) { agent_->Serve(stop); });
  }
  void TearDown() override {
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
  }
  void Append(std::string_view text) const {
    std::ofstream(dir_.File("auth.log"), std::ios::app) << text;
  }
  // The rule's three lines for ip, at the fake clock's time.
  static std::string Attack(std::string_view ip) {
    std::string lines;
    for (int i = 0; i < 3; ++i) {
      lines += "2026-12-15T00:00:0" + std::to_string(i) + "Z fail from " + std::string(ip) + "\n";
    }
    return lines;
  }

  std::unique_ptr<Agent> agent_;
  std::jthread loop_;
};

// Lines appended to a followed file are read, judged, stored and enforced
// at once: no tick comes within the test, so only the follower's wake
// brings the ban to the kernel. A second burst, once the loop has waited
// again, is woken for too.
TEST_F(ServeTest, AnAppendedLineReachesTheKernelWithoutATick) {
  WriteSshRule();
  dir_.Write("auth.log", "");
  ASSERT_EQ(clock_.NowUnixNanos(), kBase);
  Serve();
  for (const char* ip : {"192.0.2.7", "192.0.2.8"}) {
    SCOPED_TRACE(ip);
    Append(Attack(ip));
    EXPECT_TRUE(testutil::Eventually([&] { return kernel_.Holds("banned4", ip); },
                                     testutil::kPatience, std::chrono::milliseconds(1)));
  }
  loop_.request_stop();
  loop_.join();
  agent_.reset();
  auto rows = store::Store::OpenReadOnly(StatePath());
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  for (const char* ip : {"192.0.2.7/32", "192.0.2.8/32"}) {
    auto bans = rows->SanctionsForValue(ip);
    ASSERT_TRUE(bans.has_value());
    EXPECT_EQ(bans->size(), 1u) << ip;
  }
}

// A burst larger than one pass reads (about 50,000 lines a file) is read
// to its end pass after pass, without waiting for a tick: the attack at its
// end is banned.
TEST_F(ServeTest, ABacklogIsReadToItsEndWithoutATick) {
  WriteSshRule();
  dir_.Write("auth.log", "");
  Serve();
  std::string burst;
  for (int i = 0; i < 3 * tail::kMaxLinesPerCall; ++i) burst += "noise\n";
  Append(burst + Attack("192.0.2.9"));
  EXPECT_TRUE(testutil::Eventually([&] { return kernel_.Holds("banned4", "192.0.2.9"); },
                                   testutil::kPatience, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace korvantile::agent
