// The acting verbs run whole: the rows they write into the command table,
// what they print when an agent answers and when none does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrik/state_fixture.h"
#include "internal/sqlite/connection.h"

namespace korvantile::tavrik {
namespace {

class Acting : public StateFixture {
 protected:
  std::vector<store::Command> Pending() {
    auto rows = db_->PendingCommands();
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<store::Command>{});
  }
  void SetSchema(std::string_view value) {
    sqlite::OpenOptions options;
    options.path = state_;
    auto conn = sqlite::Connection::Open(options);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Exec("UPDATE meta SET value = ? WHERE key = 'schema'", value));
  }
};

const std::string kPending = "\tasked; no agent answered — it will be done when one starts\n";

TEST_F(Acting, WithoutAnAgentTheRowStaysPending) {
  struct Case {
    std::vector<std::string> args;
    std::string verb;
    std::string argument;
    std::string subject;
  };
  const Case cases[] = {
      {{"unban", "203.0.113.7"}, "unban", "203.0.113.7", "203.0.113.7"},
      {{"lift", "2001:db8::/32"}, "unban", "2001:db8::/32", "2001:db8::/32"},
      {{"unban", "10.0.0.1/8"}, "unban", "10.0.0.1/8", "10.0.0.1/8"},
      {{"exempt", "198.51.100.0/24", "-for", "30d", "-note", "a customer"},
       "exempt",
       "198.51.100.0/24 2026-03-31T12:00:00Z a customer",
       "198.51.100.0/24"},
      {{"exempt", "-note", "a customer", "198.51.100.0/24", "-for", "30d"},
       "exempt",
       "198.51.100.0/24 2026-03-31T12:00:00Z a customer",
       "198.51.100.0/24"},
      {{"exempt", "198.51.100.7", "-note", "x"}, "exempt", "198.51.100.7 - x", "198.51.100.7"},
      {{"exempt", "-for", "90m", "198.51.100.7"},
       "exempt",
       "198.51.100.7 2026-03-01T13:30:00Z",
       "198.51.100.7"},
      {{"replay"}, "replay", "", "everything"},
      {{"replay", "7d"}, "replay", "", "everything"},
      {{"replay", "-last", "7d", "-rule", "ssh-root", "-rotated"},
       "replay",
       "168h0m0s rule=ssh-root rotated",
       "the last 168h0m0s, rule ssh-root only, rotated copies included"},
      {{"replay", "-rotated", "-last", "30m"},
       "replay",
       "30m0s rotated",
       "the last 30m0s, rotated copies included"},
  };
  for (const Case& c : cases) {
    Ran ran = Tool(c.args);
    EXPECT_EQ(ran.status, 0) << c.args[1];
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.out, c.subject + kPending);
    std::vector<store::Command> rows = Pending();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].verb, c.verb);
    EXPECT_EQ(rows[0].argument, c.argument);
    EXPECT_EQ(store::UnixSeconds(rows[0].at), kNow);
    ASSERT_TRUE(db_->Answer(rows[0].id, "done", store::FromUnixSeconds(kNow)));
  }
}

TEST_F(Acting, MisuseWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string exempt_usage = "usage: tavrik exempt <address|range> [-for 30d] [-note why]\n";
  const Case cases[] = {
      {{"unban"}, "usage: tavrik unban <address|range>\n"},
      {{"unban", "192.0.2.1", "192.0.2.2"}, "usage: tavrik unban <address|range>\n"},
      {{"lift", "foo"}, "tavrik: \"foo\" is not an address or a range\n"},
      {{"unban", "-for"}, "tavrik: \"-for\" is not an address or a range\n"},
      {{"exempt", "foo"}, exempt_usage},
      {{"exempt"}, exempt_usage},
      {{"exempt", "192.0.2.1", "192.0.2.2"}, exempt_usage},
      {{"exempt", "192.0.2.1", "-for", "0s"}, ""},
      {{"exempt", "192.0.2.1", "-for", "soon"}, ""},
      {{"replay", "-last"}, ""},
  };
  for (const Case& c : cases) {
    Ran ran = Tool(c.args);
    EXPECT_EQ(ran.status, 2) << c.args.back();
    EXPECT_EQ(ran.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(ran.err, c.err);
    } else {
      EXPECT_NE(ran.err, "");
    }
  }
  EXPECT_TRUE(Pending().empty());
}

TEST_F(Acting, StateFilesTheChannelRefuses) {
  struct Case {
    std::string schema;
    std::string err;
  };
  const Case cases[] = {
      {"6",
       "tavrik: store: this state predates the command channel (schema 6) — start the agent "
       "once to migrate it\n"},
      {"x",
       "tavrik: store: this state predates the command channel (schema x) — start the agent "
       "once to migrate it\n"},
      {"22", ""},
  };
  for (const Case& c : cases) {
    SetSchema(c.schema);
    Ran ran = Tool({"unban", "192.0.2.1"});
    EXPECT_EQ(ran.status, 1) << c.schema;
    EXPECT_EQ(ran.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(ran.err, c.err);
    } else {
      EXPECT_NE(ran.err.find("newer"), std::string::npos) << ran.err;
    }
  }
  SetSchema("21");
  EXPECT_TRUE(Pending().empty());
}

TEST_F(Acting, TheAgentsAnswerIsPrinted) {
  // A stand-in agent: answers every pending row as the agent would.
  std::atomic<bool> stop{false};
  std::thread agent([&] {
    while (!stop) {
      auto rows = db_->PendingCommands();
      if (rows) {
        for (const store::Command& c : *rows) {
          (void)db_->Answer(c.id, c.verb + " done: " + c.argument, store::FromUnixSeconds(kNow));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  RunOptions options;
  Ran unban = RunProgram(TAVRIK_BINARY, {"-state", state_, "lift", "203.0.113.7"}, options);
  Ran replay = RunProgram(TAVRIK_BINARY, {"-state", state_, "replay", "-last", "1h"}, options);
  stop = true;
  agent.join();
  EXPECT_EQ(unban.status, 0);
  EXPECT_EQ(unban.out, "203.0.113.7\tunban done: 203.0.113.7\n");
  EXPECT_EQ(replay.status, 0);
  EXPECT_EQ(replay.out, "the last 1h0m0s\treplay done: 1h0m0s\n");
}

}  // namespace
}  // namespace korvantile::tavrik
