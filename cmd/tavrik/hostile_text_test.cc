// Outside text through every local printing path of the real tool: the
// state file holds a hostile text in every field that came from logs, rule
// names, the controller or an operator elsewhere, and a stand-in agent
// answers commands with it. Nothing a terminal would act on may come out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrik/state_fixture.h"
#include "internal/store/evidence_line.h"
#include "internal/testutil/occurrences.h"

namespace korvantile::tavrik {
namespace {

class HostileText : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    const std::string h(kHostile);
    // A ban from a rule of that name, with that threshold and evidence, its
    // report refused with that detail; and one lifted by a fleet operator
    // who typed it.
    store::Sanction active = Sanction("192.0.2.7", h, -60, 3600);
    active.threshold = h;
    active.hits = 2;
    active.last_hit = store::FromUnixSeconds(kNow - 30);
    const int64_t id = Add(active);
    const std::vector<store::EvidenceLine> evidence = {{store::FromUnixSeconds(kNow - 30), h, {}}};
    ASSERT_TRUE(db_->AddEvidence(id, evidence));
    ASSERT_TRUE(db_->SettleReport(id, "malformed", h, 0, store::FromUnixSeconds(kNow - 20)));
    const int64_t lifted = Ban("192.0.2.7", h, -7200, 3600);
    ASSERT_TRUE(db_->EndSanction(lifted, store::FromUnixSeconds(kNow - 3600), h, h));

    store::Health health;
    health.feeds.push_back(store::FeedStat{h, 1, 0, 0, 0, ""});
    health.parsers[h] = store::ParserCost{1, 1};
    health.rules[h] = store::RuleCost{1, 1, 1};
    health.aggregates.by_origin[h] = 1;
    health.aggregates_at = kNow;
    Beat(health, 5);

    ASSERT_TRUE(db_->SaveEnrolment("web1", "cred", "ab", h, store::FromUnixSeconds(kNow - 600)));
    store::SyncState sync;
    sync.config_revision = h;
    sync.controller_version = h;
    sync.last_error = h;
    ASSERT_TRUE(db_->SaveSync(sync, store::FromUnixSeconds(kNow - 60)));

    // agent.yaml already names the controller: enrol only asks the agent.
    dir_.Write("conf/agent.yaml", "mode: enrolled\ncontroller: https://c.example:17453\n");
  }
};

TEST_F(HostileText, NoControlReachesTheTerminal) {
  // A stand-in agent: every command is answered with the hostile text.
  std::atomic<bool> stop{false};
  std::thread agent([&] {
    while (!stop) {
      if (auto rows = db_->PendingCommands()) {
        for (const store::Command& c : *rows) {
          (void)db_->Answer(c.id, std::string(kHostile), store::FromUnixSeconds(kNow));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  struct Case {
    std::vector<std::string> args;
    int shown;          // how many times the filtered text must appear, at least
    bool asks = false;  // waits for the agent's answer: on the real clock
  };
  const Case cases[] = {
      {{"status"}, 4},  // feed, controller version, revision, error, rule
      {{"status", "controller_error"}, 1},
      {{"stats"}, 2},
      {{"bans"}, 1},
      {{"why", "192.0.2.7"}, 6},
      {{"unban", "192.0.2.7"}, 1, true},
      {{"lift", "192.0.2.7"}, 1, true},
      {{"exempt", "192.0.2.7", "-note", "x"}, 1, true},
      {{"replay", "-last", "1h"}, 1, true},
      {{"enrol", "-config", dir_.File("conf"), "join-token"}, 1, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-state", state_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran ran = c.asks ? RunProgram(TAVRIK_BINARY, args) : Tool(c.args);
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    EXPECT_EQ(FirstControl(ran.out), "") << ran.out;
    EXPECT_EQ(FirstControl(ran.err), "") << ran.err;
    EXPECT_GE(testutil::Occurrences(ran.out, kHostileShown), static_cast<size_t>(c.shown))
        << ran.out;
  }
  stop = true;
  agent.join();
}

}  // namespace
}  // namespace korvantile::tavrik
