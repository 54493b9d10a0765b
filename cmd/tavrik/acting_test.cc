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
  // A failed query fails the test here and comes back as an empty list, so callers can use the
  // result without checking it.
  std::vector<store::Command> Pending() {
    auto rows = db_->PendingCommands();
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<store::Command>{});
  }
  // Writes through a connection of its own, beside the fixture's db_. The ASSERTs return from this
  // helper only, so a failure here marks the test failed but does not stop its body.
  void SetSchema(std::string_view value) {
    sqlite::OpenOptions options;
    options.path = state_;
    auto conn = sqlite::Connection::Open(options);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Exec("UPDATE meta SET value = ? WHERE key = 'schema'", value));
  }
};

// What follows the subject on the output line. It starts with the tab that separates the two, so a
// case's whole line is its subject with this appended.
const std::string kPending = "\tasked; no agent answered — it will be done when one starts\n";

TEST_F(Acting, WithoutAnAgentTheRowStaysPending) {
  // The fixture has an agent running until told otherwise, as
  // ARunningAgentThatHasNotAnsweredIsNotCalledAbsent relies on; without this call the tool would
  // print that test's message instead.
  AgentStops();
  // The argument is what the row stores for the agent, the subject what the person at the terminal
  // reads. They differ for exempt, where only the address is printed, and for replay, which spells
  // its options out.
  struct Case {
    std::vector<std::string> args;
    std::string verb;
    std::string argument;
    std::string subject;
  };
  // Expiries are stored as absolute times counted from kNow, 2026-03-01T12:00:00Z: 30d gives
  // 2026-03-31T12:00:00Z and 90m gives 13:30 the same day. With a note but no -for, a "-" holds
  // the expiry's place, so the note's first word is not taken for a time. A replay window stays
  // relative, 7d becoming 168h0m0s. Options give the same row before or after the address, and
  // lift is stored as unban.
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
    // An ASSERT, because the lines below index rows[0].
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].verb, c.verb);
    EXPECT_EQ(rows[0].argument, c.argument);
    EXPECT_EQ(store::UnixSeconds(rows[0].at), kNow);
    // Answering takes the row out of the pending list. Without this the next case would find two
    // rows and fail the count above.
    ASSERT_TRUE(db_->Answer(rows[0].id, "done", store::FromUnixSeconds(kNow)));
  }
}

TEST_F(Acting, MisuseWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    // Left empty where the exact wording is not pinned; the loop then asks only that something was
    // written to stderr.
    std::string err;
  };
  // Follows the reason when the value is bad and stands alone when the number of words is wrong.
  const std::string exempt_usage = "usage: tavrik exempt <address|range> [-for 30d] [-note why]\n";
  const Case cases[] = {
      {{"unban"}, "usage: tavrik unban <address|range>\n"},
      {{"unban", "192.0.2.1", "192.0.2.2"}, "usage: tavrik unban <address|range>\n"},
      {{"lift", "foo"}, "tavrik: \"foo\" is not an address or a range\n"},
      {{"unban", "-for"}, "tavrik: \"-for\" is not an address or a range\n"},
      // What is wrong with the value is said, not only the usage.
      {{"exempt", "foo"},
       "tavrik: \"foo\" is not an address or a range — write an IPv4 or IPv6 address, or a "
       "range such as 192.0.2.0/24\n" +
           exempt_usage},
      {{"exempt", "192.0.2.0/33"},
       "tavrik: \"192.0.2.0/33\" is not an address or a range — an IPv4 range is at most /32, "
       "not /33\n" +
           exempt_usage},
      {{"exempt", "2001:db8::/129", "-note", "x"},
       "tavrik: \"2001:db8::/129\" is not an address or a range — an IPv6 range is at most /128, "
       "not /129\n" +
           exempt_usage},
      {{"exempt", "192.0.2.0/x"},
       "tavrik: \"192.0.2.0/x\" is not an address or a range — the prefix length after the / is "
       "a whole number from 0 to 32\n" +
           exempt_usage},
      {{"exempt", "192.0.2.300/24"},
       "tavrik: \"192.0.2.300/24\" is not an address or a range — \"192.0.2.300\" before the / "
       "is not an IPv4 or IPv6 address\n" +
           exempt_usage},
      {{"exempt"}, exempt_usage},
      {{"exempt", "192.0.2.1", "192.0.2.2"}, exempt_usage},
      {{"exempt", "192.0.2.1", "-for", "0s"}, ""},
      {{"exempt", "192.0.2.1", "-for", "soon"}, ""},
      {{"replay", "-last"}, ""},
      // A word where an option was meant would replay everything.
      {{"replay", "7d"},
       "tavrik: replay takes no word \"7d\" — a window is given with -last, a rule with -rule\n"
       "usage: tavrik replay [-last 7d] [-rule NAME] [-rotated]\n"},
  };
  for (const Case& c : cases) {
    Ran ran = Tool(c.args);
    // Misuse exits with 2, apart from the 1 given for a refused state file or a failed request, so
    // a script can tell them apart.
    EXPECT_EQ(ran.status, 2) << c.args.back();
    EXPECT_EQ(ran.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(ran.err, c.err);
    } else {
      EXPECT_NE(ran.err, "");
    }
  }
  // One look after the loop is enough: nothing in this test answers a row, so one written by any
  // case would still be pending.
  EXPECT_TRUE(Pending().empty());
}

// An agent holds the lock but has not answered when the wait ends: the
// tool says so, not that no agent answered, and the row stays queued.
TEST_F(Acting, ARunningAgentThatHasNotAnsweredIsNotCalledAbsent) {
  for (const std::string verb : {"unban", "exempt"}) {
    Ran ran = Tool({verb, "203.0.113.7"});
    // A request that is queued but unanswered still counts as success, just as it does with no
    // agent.
    EXPECT_EQ(ran.status, 0) << verb;
    EXPECT_EQ(ran.out,
              "203.0.113.7\tasked; the running agent has not answered yet — it will do it when "
              "it takes the request up\n")
        << verb;
    ASSERT_EQ(Pending().size(), 1u) << verb;
    // Clears the queue for the second verb, whose count of one would otherwise be two.
    ASSERT_TRUE(db_->Answer(Pending()[0].id, "done", store::FromUnixSeconds(kNow)));
  }
}

TEST_F(Acting, StateFilesTheChannelRefuses) {
  struct Case {
    std::string schema;
    std::string err;
  };
  // Both an older number and a value that is no number are reported as predating the channel, with
  // the value quoted as found. 22 is one past the 21 put back at the end, and is refused as too
  // new.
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
    // The command itself is well formed, so this is 1 and not the 2 of misuse.
    EXPECT_EQ(ran.status, 1) << c.schema;
    EXPECT_EQ(ran.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(ran.err, c.err);
    } else {
      EXPECT_NE(ran.err.find("newer"), std::string::npos) << ran.err;
    }
  }
  // The last case left 22 in the file, so the schema is put back before the queue is read. The
  // queue must be empty, since a refused state file gets no row.
  SetSchema("21");
  EXPECT_TRUE(Pending().empty());
}

// The answer is printed as the agent wrote it; the status says whether it
// was done, so that a script can tell a failure from a success.
TEST_F(Acting, TheAgentsAnswerDecidesTheStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    int status;
  };
  // The opening words alone do not settle the status. "was not banned" is a success, as there is
  // nothing left to lift, but "not banned itself, but covered by" a range is a failure, as the
  // address stays blocked. Likewise "exempted, permanently, in" gives 0 and "exempted, permanently
  // — until the agent restarts only" gives 1, because that exemption was not recorded.
  const Case cases[] = {
      {{"lift", "203.0.113.7"}, "unbanned, was until 2026-03-01T13:00:00Z", 0},
      {{"unban", "203.0.113.7"}, "was not banned", 0},
      {{"unban", "203.0.113.7"},
       "not banned itself, but covered by the active range ban on 203.0.113.0/24 (rule ssh) — "
       "unban the range to lift it",
       1},
      {{"unban", "203.0.113.7"}, "failed: nft: exit status 1", 1},
      {{"unban", "203.0.113.7"}, "could not be read: store: database is locked", 1},
      {{"exempt", "198.51.100.7"}, "exempted, permanently, in exemptions-cli.yaml", 0},
      {{"exempt", "198.51.100.7", "-for", "1h"},
       "exempted until 2026-03-01T13:00:00Z, in exemptions-cli.yaml",
       0},
      {{"exempt", "198.51.100.7"},
       "exempted, permanently — until the agent restarts only: could not be recorded in "
       "exemptions-cli.yaml: append to /etc/korvantile/exemptions-cli.yaml: Read-only file system",
       1},
      {{"exempt", "198.51.100.7"}, "\"x\" is not an RFC3339 time", 1},
      {{"replay", "-last", "1h"}, "read 120 lines, acted on 2, 0 too old to matter", 0},
      {{"replay"},
       "read 9 lines, acted on 1, 3 too old to matter (memory budget: judged the newest evidence "
       "only, 4 older hits dropped)",
       0},
      {{"replay"}, "failed: replay: reading the logs' past: open /var/log/x: Permission denied", 1},
      {{"replay", "-rule", "nosuch"}, "failed: replay: no rule named \"nosuch\"", 1},
      {{"replay"}, "a replay is already running — ask again once it has answered", 1},
      {{"unban", "203.0.113.7"}, "unknown command", 1},
  };
  for (const Case& c : cases) {
    // A stand-in agent: answers every pending row with the case's answer.
    std::atomic<bool> stop{false};
    // The thread holds stop and c by reference and uses db_, so it must be joined before this
    // iteration ends. The main thread leaves db_ alone until then.
    std::thread agent([&] {
      while (!stop) {
        // A read that fails is simply tried again on the next round, 10 ms later.
        if (auto rows = db_->PendingCommands()) {
          for (const store::Command& row : *rows) {
            (void)db_->Answer(row.id, c.answer, store::FromUnixSeconds(kNow));
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    // The state file is a global option, so it goes ahead of the case's verb.
    std::vector<std::string> args{"-state", state_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran ran = RunProgram(TAVRIK_BINARY, args, RunOptions{});
    // Set before the join, or the loop would never end and join would block. Destroying a thread
    // that is still joinable terminates the whole test program.
    stop = true;
    agent.join();
    EXPECT_EQ(ran.status, c.status) << c.answer;
    // Even a failure answer goes to stdout; only the exit status sets it apart.
    EXPECT_EQ(ran.err, "") << c.answer;
    // Only the end is compared, because the text before the tab is the subject and varies with the
    // case.
    EXPECT_TRUE(ran.out.ends_with("\t" + c.answer + "\n")) << ran.out;
  }
}

}  // namespace
}  // namespace korvantile::tavrik
