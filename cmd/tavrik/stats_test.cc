// The stats verb run whole on state files filled by the test.
#include <gtest/gtest.h>

#include <string>

#include "cmd/tavrik/output.h"
#include "cmd/tavrik/state_fixture.h"

namespace korvantile::tavrik {
namespace {

// Checks the verb's whole output, byte for byte in most tests, by saving a heartbeat with Beat and
// running the tool on the state file. Heartbeat supplies the figures and Body the lines expected
// for them, so the two must be changed together. The fixture takes the agent's lock during set-up,
// which makes the agent count as running until a test calls AgentStops.
class Stats : public StateFixture {
 protected:
  // The plain counts all differ from one another, so a line that prints the wrong field makes a
  // test fail.
  static store::Health Heartbeat() {
    store::Health h;
    // 50h30m prints as 2d2h: 48 hours make two days, two hours remain and the minutes are dropped.
    h.uptime = std::chrono::hours(50) + std::chrono::minutes(30);
    h.lines_per_sec = 2.5;
    h.read_lag_bytes = 2048;
    h.lines_read = 1000;
    h.bytes_read = 5 << 20;
    h.hits = 40;
    h.bans = 3;
    h.absorbed = 7;
    h.withheld = 1;
    h.pending_verdicts = 2;
    h.errors = 4;
    h.shed = 0;
    h.expired = 9;
    h.evicted = 8;
    h.unenforced = 6;
    h.unremoved = 19;
    h.rules_armed = 4;
    h.rules_total = 5;
    h.retried = 11;
    h.abandoned = 12;
    h.blocked_packets = 13;
    h.blocked_bytes = 1'048'576;
    h.table_present = true;
    h.index_entries = 14;
    h.index_misses = 15;
    h.rss_bytes = 1536;
    // One byte short of 1024, so it must stay in bytes, while the 1536 above becomes 1.5KB.
    h.heap_bytes = 1023;
    h.eval_groups = 16;
    h.eval_events = 17;
    h.tasks = 18;
    return h;
  }
  // Every line from uptime to state_size, for a heartbeat at its defaults.
  std::string Body(std::string_view throughput = "2/s") const {
    return "uptime\t2d2h\n"
           "throughput\t" +
           std::string(throughput) +
           "\n"
           "read_lag\t2.0KB\n"
           "lines\t1000\n"
           "bytes\t5.0MB\n"
           "hits\t40\n"
           "bans\t3\n"
           "absorbed\t7\n"
           "withheld\t1\n"
           "pending\t2\n"
           "errors\t4\n"
           "shed\t0\n"
           "expired\t9\n"
           "evicted\t8\n"
           "unenforced\t6\n"
           "unremoved\t19\n"
           "rules_armed\t4/5\n"
           "retried\t11\n"
           "abandoned\t12\n"
           "blocked_packets\t13\n"
           "blocked_bytes\t1.0MB\n"
           "nft_table\tpresent\n"
           "index_entries\t14\n"
           "index_misses\t15\n"
           "memory_rss\t1.5KB\n"
           "memory_heap\t1023B\n"
           "eval_groups\t16\n"
           "eval_events\t17\n"
           "tasks\t18\n"
           "state_file\t" +
           state_ + "\nstate_size\t" + BytesH(StateSize(state_)) + "\n";
  }
};

TEST_F(Stats, NoHeartbeat) {
  // The extra words must change neither the output nor the exit status.
  Ran ran = Tool({"stats", "ignored", "words"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "agent none\n");
  EXPECT_EQ(ran.err, "");
}

TEST_F(Stats, LiveUpToNinetySecondsThenStale) {
  // 90 s is the oldest age that is still fresh, as Fresh compares with <=.
  Beat(Heartbeat(), 90);
  Ran ran = Tool({"stats"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "agent\tlive\n" + Body());
  // Moving the tool's clock on by one second makes the same heartbeat 91 s old, so it turns stale
  // without being saved again.
  ran = Tool({"stats"}, 1);
  EXPECT_EQ(ran.out, "agent\tstale\nlast_beat\t1m31s\n" + Body());
  // Fresh, but its lock is free: the agent has stopped.
  AgentStops();
  // The clock is back at kNow, so the heartbeat is 90 s old and fresh again; the free lock alone
  // makes the agent stopped.
  ran = Tool({"stats"});
  EXPECT_EQ(ran.out, "agent\tstopped\nlast_beat\t1m30s\n" + Body());
}

TEST_F(Stats, DetectOnlyComesBeforeUptimeAlsoWhenStale) {
  store::Health h = Heartbeat();
  h.observing = true;
  // An hour old is well past fresh, yet the enforcement line is still printed, unlike in the
  // status verb.
  Beat(h, 3600);
  Ran ran = Tool({"stats"});
  EXPECT_EQ(ran.out, "agent\tstale\nlast_beat\t1h0m\nenforcement\tDETECT-ONLY\n" + Body());
}

TEST_F(Stats, ThroughputRoundsHalfToEven) {
  store::Health h = Heartbeat();
  h.lines_per_sec = 3.5;
  Beat(h, 0);
  // 3.5 rounds up to 4 and the default 2.5 rounds down to 2; rounding halves up would give 3 for
  // the latter.
  EXPECT_EQ(Tool({"stats"}).out, "agent\tlive\n" + Body("4/s"));
}

TEST_F(Stats, CostsCostliestFirstTiesByName) {
  store::Health h = Heartbeat();
  // A parser's pair is lines, then microseconds; a rule's triple is hits, triggers, microseconds.
  // So z-costly is 900 over 3 hits, 300.00us, and comes before a-cheap at 5 over 10, although its
  // name sorts later.
  h.parsers = {{"sshd", {1000, 1234}}, {"idle", {0, 0}}, {"nginx", {10, 1234}}};
  h.rules = {{"a-cheap", {10, 1, 5}}, {"z-costly", {3, 0, 900}}};
  Beat(h, 0);
  EXPECT_EQ(Tool({"stats"}).out, "agent\tlive\n" + Body() +
                                     "parser_cpu_nginx\t123.40us/line 10 lines\n"
                                     "parser_cpu_sshd\t1.23us/line 1000 lines\n"
                                     "parser_cpu_idle\t0us/line 0 lines\n"
                                     "rule_cpu_z-costly\t300.00us/hit 3 hits 0 triggers\n"
                                     "rule_cpu_a-cheap\t0.50us/hit 10 hits 1 triggers\n");
}

TEST_F(Stats, StateSizeCountsTheWriteAheadFile) {
  Beat(Heartbeat(), 0);
  // The fixture's own store is closed first, so that it does not have the database open while the
  // file beside it is overwritten.
  db_.reset();
  dir_.Write("agent.db-wal", std::string(4 << 20, '\0'));
  const int64_t want = StateSize(state_);
  // Proves that the 4 MiB just written is part of the size, before that size serves as the
  // expected value.
  ASSERT_GE(want, 4 << 20);
  Ran ran = Tool({"stats", "state_size"});
  EXPECT_NE(ran.out.find("state_size\t" + BytesH(want) + "\n"), std::string::npos) << ran.out;
}

}  // namespace
}  // namespace korvantile::tavrik
