// The status verb run whole on state files filled by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/tavrik/output.h"
#include "cmd/tavrik/state_fixture.h"
#include "cmd/tavrik/verbs.h"
#include "config/machine.h"
#include "internal/store/aggregator.h"
#include "internal/timefmt/time.h"

namespace korvantile::tavrik {
namespace {

// Runs the status verb as a separate process on a state file and compares its output, exit status
// and errors. Fill writes the sanctions and Heartbeat builds a health row that disagrees with
// them, so the numbers printed tell whether the heartbeat or the file was used. Tests steer that
// choice through the heartbeat's age, the lock the fixture holds, and how far the heartbeat's
// counts reach. The clock is fixed at kNow, so ages and time windows come out the same on each
// run.
class Status : public StateFixture {
 protected:
  // Enforced: two active bans of ssh (one a /24), one fleet copy, one that
  // ended 30 s ago; recorded only: one of web.
  void Fill() {
    // The rows get ids 1 to 5 in this order, and later tests lift bans 1 and 2 by id and give 5 as
    // the last counted row. Begun 30 s ago, this one falls in every window.
    Ban("192.0.2.1", "ssh", -30, 3600);
    // Begun two hours ago, so it is outside the one-hour window but inside the 24-hour one, and it
    // is the only range.
    Ban("198.51.100.0/24", "ssh", -7200, 86400);
    // Three days old, so among the windows of new bans only new_7d takes it in.
    Ban("203.0.113.9", "fleet:a/b", -3 * 86400, 10 * 86400);
    // No longer active, yet it still counts as new within 24 hours, and its end 30 s ago supplies
    // the one unban in the rates.
    Ban("192.0.2.50", "ssh", -10 * 3600, -30);
    // Not enforced, so an enforcing agent's active counts leave it out, though history_rows
    // includes it.
    Ban("192.0.2.77", "web", -300, 3600, false);
  }
  // A heartbeat whose figures differ from what the state file holds, so
  // that the source of each line shows.
  static store::Health Heartbeat() {
    store::Health h;
    h.lines_read = 1'234'567;
    h.read_lag_bytes = 1536;
    // These cover three forms of a rate: 12600 prints as 13k, 250 without decimals and 2.5 as
    // 2.50.
    h.lines_load = {12'600, 250, 2.5};
    // 0.125 is exact in binary, so it rounds half to even and prints as 0.12.
    h.hits_load = {1, 0.5, 0.125};
    h.bans_load = {3, 2, 1};
    h.rules_armed = 4;
    h.rules_total = 5;
    h.rss_bytes = 48 << 20;
    h.heap_bytes = 3LL << 30;
    h.eval_groups = 17;
    h.eval_events = 230;
    h.tasks = 9;
    h.exemptions = 2;
    h.blocked_packets = 77;
    h.blocked_bytes = 4096;
    h.table_present = true;
    h.aggregates.active_total = 40;
    h.aggregates.active_ranges = 4;
    h.aggregates.historical_rows = 900;
    // The two origins add up to the 40 active bans above.
    h.aggregates.by_origin = {{"ssh", 30}, {"nginx", 10}};
    h.aggregates.new_1h = 5;
    h.aggregates.new_24h = 24;
    h.aggregates.new_7d = 70;
    h.aggregates.new_today = 12;
    h.aggregates.new_today_utc = 14;
    h.aggregates.unban_load = {0, 0.2, 2'500'000};
    h.aggregates.counted_at = kNow - 25;
    h.aggregates.counted_id = 5;  // every row Fill makes
    // Must be above zero, or status treats the heartbeat as having no counts to show.
    h.aggregates_at = kNow - 25;
    // Prints as 2s, since the half second is rounded.
    h.aggregate_cost = std::chrono::milliseconds(1500);
    // The rule idle has no entry in by_origin, so it must be listed with 0 while the heartbeat is
    // fresh.
    h.rules = {{"ssh", {}}, {"idle", {}}};
    return h;
  }
  std::string Size() const { return BytesH(StateSize(state_)); }
};

TEST_F(Status, WithoutAHeartbeatCountsInTheStateFile) {
  Fill();
  Ran ran = Tool({"status"});
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 0);
  // Active are two of ssh and the fleet copy, one of them a range, which leaves two addresses.
  // Begun within a day are the bans of 30 s, 2 h and 10 h ago; the week adds the fleet copy. One
  // ban in the last minute gives the rates 1, 1/5 = 0.20 and 1/15 = 0.07. The agent counts as
  // running by its lock alone, and with no health row there are no health, kernel or counts_age
  // lines.
  EXPECT_EQ(ran.out,
            "active_bans\t3\n"
            "active_addresses\t2\n"
            "active_ranges\t1\n"
            "new_1h\t1\n"
            "new_24h\t3\n"
            "new_7d\t4\n"
            "new_today\t3\n"
            "new_today_utc\t3\n"
            "bans_per_min\t1.00 0.20 0.07\n"
            "unbans_per_min\t1.00 0.20 0.07\n"
            "agent_running\tyes\n"
            "config\tlocal — agent.yaml and the rules under it decide\n"
            "state_file\t" +
                state_ + "\nstate_size\t" + Size() +
                "\n"
                "history_rows\t5\n"
                "rule_ssh\t2\n"
                "rule_fleet:a/b\t1\n");
}

TEST_F(Status, AFreshHeartbeatGivesThePrecomputedCounts) {
  Fill();
  // 90 s is the last age that counts as fresh, and the counts reach row 5, the last one Fill
  // wrote, so they are used as they stand.
  Beat(Heartbeat(), 90);
  Ran ran = Tool({"status"});
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 0);
  // The bans, rules and history come from the heartbeat, so the addresses are 40 - 4 = 36 although
  // the file holds three active bans. The table is present, so no nft_table line appears.
  EXPECT_EQ(ran.out,
            "active_bans\t40\n"
            "active_addresses\t36\n"
            "active_ranges\t4\n"
            "new_1h\t5\n"
            "new_24h\t24\n"
            "new_7d\t70\n"
            "new_today\t12\n"
            "new_today_utc\t14\n"
            "bans_per_min\t3.00 2.00 1.00\n"
            "unbans_per_min\t0.00 0.20 2.5M\n"
            "agent_running\tyes\n"
            "lines_read\t1234567\n"
            "read_lag\t1.5KB\n"
            "lines_per_min\t13k 250 2.50\n"
            "hits_per_min\t1.00 0.50 0.12\n"
            "rules_armed\t4/5\n"
            "memory_rss\t48.0MB\n"
            "memory_heap\t3.0GB\n"
            "eval_groups\t17\n"
            "eval_events\t230\n"
            "tasks\t9\n"
            "exemptions\t2\n"
            "config\tlocal — agent.yaml and the rules under it decide\n"
            "state\ton (agent.yaml)\n"
            "blocked_packets\t77\n"
            "blocked_bytes\t4.0KB\n"
            "state_file\t" +
                state_ + "\nstate_size\t" + Size() +
                "\n"
                "history_rows\t900\n"
                "counts_age\t25s\n"
                "counts_cost\t2s\n"
                "rule_ssh\t30\n"
                "rule_nginx\t10\n"
                "rule_idle\t0\n");
}

TEST_F(Status, AStaleHeartbeatShowsNoAgentAndCountsInTheFile) {
  Fill();
  store::Health h = Heartbeat();
  h.observing = true;
  // One second past fresh. The observing flag is then ignored, so no enforcement line is printed.
  Beat(h, 91);
  Ran ran = Tool({"status", "bans", "agent", "kernel", "store"});
  EXPECT_EQ(ran.status, 0);
  // The held lock still says that an agent runs, but its health lines and the whole kernel section
  // are gone. No rule lines appear either, as that section was not named.
  EXPECT_EQ(ran.out,
            "active_bans\t3\n"
            "active_addresses\t2\n"
            "active_ranges\t1\n"
            "new_1h\t1\n"
            "new_24h\t3\n"
            "new_7d\t4\n"
            "new_today\t3\n"
            "new_today_utc\t3\n"
            "bans_per_min\t1.00 0.20 0.07\n"
            "unbans_per_min\t1.00 0.20 0.07\n"
            "agent_running\tyes\n"
            "config\tlocal — agent.yaml and the rules under it decide\n"
            "state_file\t" +
                state_ + "\nstate_size\t" + Size() + "\nhistory_rows\t5\n");
}

TEST_F(Status, ALiveObservingAgentCountsWhatItRecorded) {
  Fill();
  store::Health h = Heartbeat();
  h.observing = true;
  // The heartbeat is still fresh, so its empty counts are what the tool starts from, and the
  // result must equal a count of the whole file.
  h.aggregates = {};  // nothing precomputed yet: the file is counted
  h.aggregates_at = 0;
  // These four have a line only when they are above zero, which the heartbeat of the earlier tests
  // leaves untested.
  h.shed = 3;
  h.unenforced = 1;
  h.unremoved = 2;
  h.withheld = 2;
  // After the name come the entries, those left out as protected, and the packets dropped. So tor
  // shows 4 left out, while spamhaus has none and its line ends after the packets.
  h.feeds = {{"spamhaus", 1200, 0, 15, 900, "2026-03-01T11:00:00Z"},
             {"tor", 800, 4, 0, 0, "2026-03-01T11:00:00Z"}};
  Beat(h, 90);
  Ran ran = Tool({"status"});
  EXPECT_EQ(ran.status, 0);
  // With the agent observing, the unenforced ban of web is the one counted. It began exactly 300 s
  // ago, which is still inside the five-minute window: none in one minute, 1/5 = 0.20 and 1/15 =
  // 0.07. The kernel section shrinks to a single line. The rules idle and ssh come from the
  // heartbeat's rule table with 0 each, in name order.
  EXPECT_EQ(ran.out,
            "enforcement\tDETECT-ONLY\n"
            "active_bans\t1\n"
            "active_addresses\t1\n"
            "active_ranges\t0\n"
            "new_1h\t1\n"
            "new_24h\t1\n"
            "new_7d\t1\n"
            "new_today\t1\n"
            "new_today_utc\t1\n"
            "bans_per_min\t0.00 0.20 0.07\n"
            "unbans_per_min\t0.00 0.00 0.00\n"
            "agent_running\tyes\n"
            "lines_read\t1234567\n"
            "feed_spamhaus\t1200 entries, 15 packets dropped\n"
            "feed_tor\t800 entries, 0 packets dropped, 4 left out (protected)\n"
            "read_lag\t1.5KB\n"
            "lines_per_min\t13k 250 2.50\n"
            "hits_per_min\t1.00 0.50 0.12\n"
            "rules_armed\t4/5\n"
            "memory_rss\t48.0MB\n"
            "memory_heap\t3.0GB\n"
            "eval_groups\t17\n"
            "eval_events\t230\n"
            "tasks\t9\n"
            "shed\t3\n"
            "unenforced\t1\n"
            "unremoved\t2\n"
            "exemptions\t2\n"
            "withheld\t2\n"
            "config\tlocal — agent.yaml and the rules under it decide\n"
            "state\tdetect-only (agent.yaml)\n"
            "nft_table\tnone\n"
            "state_file\t" +
                state_ + "\nstate_size\t" + Size() +
                "\n"
                "history_rows\t5\n"
                "rule_web\t1\n"
                "rule_idle\t0\n"
                "rule_ssh\t0\n");
}

TEST_F(Status, SectionsAndSingleKeys) {
  Fill();
  store::Health h = Heartbeat();
  h.table_present = false;
  // Zero is a real audit result and must be reported as 30 of 30 missing; a negative value is what
  // suppresses the line.
  h.kernel_elements = 0;
  h.record_elements = 30;
  // One of these being above zero is enough to bring out the owed and sent lines. The duplicates
  // stay at zero, so their key is known but prints nothing.
  h.aggregates.report_owed = 6;
  h.aggregates.report_sent = 2;
  h.aggregates.report_refused = 1;
  Beat(h, 10);
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;
    std::string err;
  };
  const std::string unknown =
      " (sections: bans agent kernel store rules reports, or one key such as new_today)\n";
  std::string keys;
  // Built from the verb's own list, so a new key does not break the expected message.
  for (std::string_view k : StatusKeys()) keys += (keys.empty() ? "" : " ") + std::string(k);
  keys +=
      " feed_<list> reports_<state> rule_<rule>; or a section: bans agent kernel store rules "
      "reports";
  // Status 0 is a value printed, 1 a known key with nothing to print and 2 a word that is refused.
  // The bare rule_ is refused because a family prefix needs something after it, while rule_bogus
  // passes and finds no line. New_today has a capital, so it fails the form of a key and is
  // reported as a section. A key is accepted only as the sole word. The reports section counts the
  // file, hence 0 owed against the heartbeat's 6, and sections print in their fixed order, kernel
  // before rules, whatever order they are named in.
  const Case cases[] = {
      {{"new_today"}, 0, "12\n", ""},
      {{"active_bans"}, 0, "40\n", ""},
      {{"reports_owed"}, 0, "6\n", ""},
      {{"reports_duplicate"}, 1, "", ""},
      // A key the verb never prints is named with the ones it knows; a known
      // one with nothing to say is quiet.
      {{"bogus_key"}, 2, "", "tavrik: unknown status key \"bogus_key\" (keys: " + keys + ")\n"},
      {{"rule_"}, 2, "", "tavrik: unknown status key \"rule_\" (keys: " + keys + ")\n"},
      {{"rule_bogus"}, 1, "", ""},
      {{"unremoved"}, 1, "", ""},
      {{"nft_table"}, 0, "MISSING\n", ""},
      {{"New_today"}, 2, "", "tavrik: unknown status section \"New_today\"" + unknown},
      {{"bans", "extra"}, 2, "", "tavrik: unknown status section \"extra\"" + unknown},
      {{"kernel_missing"}, 0, "30 of 30 ban elements in force (kernel 0)\n", ""},
      {{"kernel"},
       0,
       "blocked_packets\t77\nblocked_bytes\t4.0KB\nnft_table\tMISSING\n"
       "kernel_missing\t30 of 30 ban elements in force (kernel 0)\n",
       ""},
      {{"reports"}, 0, "reports_owed\t0\n", ""},
      {{"rules", "kernel"},
       0,
       "blocked_packets\t77\nblocked_bytes\t4.0KB\nnft_table\tMISSING\n"
       "kernel_missing\t30 of 30 ban elements in force (kernel 0)\n"
       "rule_ssh\t30\nrule_nginx\t10\nrule_idle\t0\n",
       ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"status"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    // The heartbeat is saved once and each case only reads it, so the cases do not depend on their
    // order.
    Ran ran = Tool(args);
    EXPECT_EQ(ran.status, c.status) << c.words[0];
    EXPECT_EQ(ran.out, c.out) << c.words[0];
    EXPECT_EQ(ran.err, c.err) << c.words[0];
  }
}

TEST_F(Status, ReportsAreCountedOnlyWhenNamed) {
  // Enforced bans with a composed report: two owed, one sent, one refused.
  for (int i = 0; i < 4; ++i) {
    store::Sanction s;
    // Each sanction gets an address of its own, from .10 to .13.
    s.value = *store::ParseValue("192.0.2." + std::to_string(10 + i));
    s.origin = "ssh";
    s.start = store::FromUnixSeconds(kNow - 100);
    s.end = store::FromUnixSeconds(kNow + 100);
    s.enforced = true;
    s.report_comment = "brute force";
    auto id = db_->AddSanction(s);
    ASSERT_TRUE(id.has_value());
    // Bans 0 and 1 are left unsettled, and they are the two still owed.
    if (i == 2) {
      ASSERT_TRUE(db_->SettleReport(*id, "sent", "", 0, store::FromUnixSeconds(kNow)));
    }
    if (i == 3) {
      // The state given here becomes part of a printed key, reports_malformed, without being
      // listed in StatusKeys.
      ASSERT_TRUE(db_->SettleReport(*id, "malformed", "", 0, store::FromUnixSeconds(kNow)));
    }
  }
  Ran ran = Tool({"status", "reports"});
  EXPECT_EQ(ran.status, 0);
  // The states follow the owed count in name order, so malformed stands before sent.
  EXPECT_EQ(ran.out, "reports_owed\t2\nreports_malformed\t1\nreports_sent\t1\n");
  ran = Tool({"status", "store"});
  EXPECT_EQ(ran.out.find("reports"), std::string::npos);
}

TEST_F(Status, TheControllerRow) {
  // The credential is a recognisable text so that the loop below can check that it does not appear
  // in the output.
  ASSERT_TRUE(db_->SaveEnrolment("web1", "secret-credential", "ab:cd", "1.4.0",
                                 store::FromUnixSeconds(kNow - 86400)));
  struct Case {
    int64_t skew;
    std::string clock;  // the controller_clock line, or "" for none
  };
  // The tolerance is 30 s either way and is itself still accepted: 30 and -30 print no line, -31
  // does, with its sign.
  const Case cases[] = {
      {30, ""},
      {-30, ""},
      {-31, "controller_clock\tOFF_BY_-31s_(check_NTP)\n"},
      {7200, "controller_clock\tOFF_BY_2h0m_(check_NTP)\n"},
  };
  // The received bundle's directory, last changed 2026-03-01 14:05 UTC.
  dir_.MakeDir("received");
  // The first entry is the access time and the second the modification time, which is the one the
  // tool prints. It lies 7500 s after kNow, that is 2h5m past noon, or 14:05.
  const struct timespec times[2] = {{1'772'373'900, 0}, {1'772'373'900, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir_.File("received").c_str(), times, 0), 0);
  for (const Case& c : cases) {
    store::SyncState sync;
    sync.config_revision = "r42";
    sync.controller_version = "1.4.1";
    // The escape character and the newline must each come out as a middle dot, so that text from
    // the controller can neither control the terminal nor start a line of its own.
    sync.last_error = "sync: \x1b[31mrefused\n";
    sync.clock_skew = c.skew;
    // Each pass overwrites the sync of the one before. 125 s before kNow prints as 2m5s, and the
    // version 1.4.1 replaces the 1.4.0 saved at enrolment.
    ASSERT_TRUE(db_->SaveSync(sync, store::FromUnixSeconds(kNow - 125)));
    Ran ran = Tool({"status", "agent"});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out,
              "agent_running\tyes\n"
              "config\tcontroller (revision r42, received 2026-03-01 14:05 UTC) — local rules, "
              "parsers and policies not read\n"
              "state\twatching (nothing heard from the controller yet — the rules record)\n"
              "controller_version\t1.4.1\n"
              "controller_revision\tr42\n"
              "controller_sync\t2m5s_ago\n" +
                  c.clock + "controller_error\tsync: \u00B7[31mrefused\u00B7\n")
        << c.skew;
    EXPECT_EQ(ran.out.find("secret-credential"), std::string::npos);
  }

  // Until this file is written the state line reads watching, as the loop expects. Its time is 60
  // s before kNow, hence 11:59.
  config::Machine machine;
  machine.state = "on";
  ASSERT_TRUE(config::WriteMachine(config::MachineFile(state_), machine,
                                   timefmt::Time{(kNow - 60) * 1'000'000'000}));
  Ran ran = Tool({"status", "state"});
  EXPECT_EQ(ran.out, "on (controller, heard 2026-03-01T11:59:00Z)\n");
}

TEST_F(Status, ANewEnrolmentHasNoRevisionNorSync) {
  // No sync is saved and no received directory is made, so the sync reads never and the config
  // line has no date.
  ASSERT_TRUE(db_->SaveEnrolment("web1", "c", "", "", store::FromUnixSeconds(kNow)));
  Ran ran = Tool({"status", "agent"});
  EXPECT_EQ(ran.out,
            "agent_running\tyes\n"
            "config\tcontroller (revision -) — local rules, parsers and policies not read\n"
            "state\twatching (nothing heard from the controller yet — the rules record)\n"
            "controller_version\t-\n"
            "controller_revision\t-\n"
            "controller_sync\tnever\n");
}

TEST_F(Status, RunsAsTheOwnerOfTheStateFile) {
  ThrowawayUser user;
  // Giving files to another user needs root, so the test is skipped elsewhere.
  if (!user.ok()) GTEST_SKIP() << "needs root and useradd";
  Fill();
  // Closed before the files change hands, so that this process no longer has the database open
  // when the tool runs.
  db_.reset();
  // The directory is handed over too, but the lock file is left out, so it stays with its creator
  // at mode 0600. The results of chown are dropped because the -wal and -shm files may be gone
  // once the store is closed.
  for (const std::string& f : {state_, state_ + "-wal", state_ + "-shm", dir_.path()})
    (void)::chown(f.c_str(), user.uid(), user.gid());
  Ran ran = Tool({"status", "active_bans"});
  EXPECT_EQ(ran.err, "");
  // With no heartbeat this is counted from the file, so the tool must have been able to read the
  // database itself.
  EXPECT_EQ(ran.out, "3\n");
  EXPECT_EQ(ran.status, 0);
  // The agent's lock file is not this user's to open; the kernel's list of
  // locks still tells.
  EXPECT_EQ(Tool({"status", "agent_running"}).out, "yes\n");
  AgentStops();
  // No health row exists, so the answer has no last health part after it.
  EXPECT_EQ(Tool({"status", "agent_running"}).out, "NO\n");
}

// What the agent last wrote is no account of it once it has stopped, nor
// are counts taken before the latest ban or lift: a ban's row may be
// written after counts taken later than its start.
TEST_F(Status, AStoppedAgentAndCountsOlderThanTheBans) {
  Fill();
  struct Case {
    std::string name;
    bool running;
    int64_t counted_id;  // the last row the heartbeat's counts took in
    std::string active_bans, new_1h, agent_running;
  };
  // A stopped agent's counts are dropped, and the file is counted whole: 3 active, 1 new. In the
  // second case row 5 came after the counts, so they are brought forward; that row is the
  // unenforced ban of web, which adds nothing, and 40 and 5 remain. In the third nothing is newer
  // and the counts are shown directly.
  const Case cases[] = {
      {"stopped", false, 5, "3", "1", "NO — last health 10s ago"},
      {"a recorded decision after the counts", true, 4, "40", "5", "yes"},
      {"counted after the bans", true, 5, "40", "5", "yes"},
  };
  for (const Case& c : cases) {
    store::Health h = Heartbeat();
    h.aggregates.counted_id = c.counted_id;
    Beat(h, 10);
    // The heartbeat is 10 s old in each case, so the lock is what tells the stopped agent from a
    // running one.
    if (!c.running) AgentStops();
    EXPECT_EQ(Tool({"status", "active_bans"}).out, c.active_bans + "\n") << c.name;
    EXPECT_EQ(Tool({"status", "new_1h"}).out, c.new_1h + "\n") << c.name;
    EXPECT_EQ(Tool({"status", "agent_running"}).out, c.agent_running + "\n") << c.name;
    // The health lines of a stopped agent are not shown.
    EXPECT_EQ(Tool({"status", "lines_read"}).status, c.running ? 0 : 1) << c.name;
    // Taken again so that the next case starts with a running agent.
    if (!c.running) HoldAgentLock();
  }
  // A lift stamps its row with the time of the change, which the counts
  // compare with the latest change they saw.
  ASSERT_TRUE(db_->EndSanction(1, store::FromUnixSeconds(kNow - 5), "root", "a customer"));
  store::Health h = Heartbeat();
  // The lift's row is stamped from the real clock, not from kNow, so the counts claim a change an
  // hour ahead of real time to be sure of covering it. The tool then trusts them and prints 40
  // without subtracting the lift.
  h.aggregates.counted_change = std::time(nullptr) + 3600;
  Beat(h, 10);
  EXPECT_EQ(Tool({"status", "active_bans"}).out, "40\n") << "counted after the lift";
}

// Bans stored and lifted after a running agent counted are counted too:
// the agent's counts, brought forward by what changed since, are the
// file's. A ban's start is its pass's moment, which may lie before counts
// taken while its row was still to be written.
TEST_F(Status, CountsAgreeWithTheFileRightAfterBansAndLifts) {
  Fill();
  // Stands in for the agent, with real counts of this file in place of made-up figures.
  store::Aggregator agent(*db_);
  auto counted = agent.Next(store::FromUnixSeconds(kNow - 25));
  ASSERT_TRUE(counted.has_value());
  // Saves the same first counts each time and never takes them again, so each later change has to
  // be found by the tool itself.
  const auto beat = [&] {
    store::Health h;
    h.aggregates = counted->aggregates;
    h.aggregates_at = kNow - 20;
    Beat(h, 10);
  };
  // What status says of the bans, and what the file holds.
  const auto said = [&] {
    std::string out;
    // The order must match the one in file below, as the two texts are compared whole.
    for (const char* key : {"active_bans", "active_ranges", "new_1h", "new_24h", "rule_ssh"}) {
      out += Tool({"status", key}).out;
    }
    return out;
  };
  const auto file = [&] {
    // These figures come from the store's own queries at kNow, not from the aggregator under test.
    auto stats = db_->Stats(store::FromUnixSeconds(kNow));
    auto activity = db_->Activity(store::FromUnixSeconds(kNow));
    EXPECT_TRUE(stats && activity);
    return fmt::format("{}\n{}\n{}\n{}\n{}\n", stats->active_total, stats->active_ranges,
                       activity->last_hour, activity->last_24h, stats->active_by_origin["ssh"]);
  };
  beat();
  EXPECT_EQ(said(), file()) << "nothing since";
  // The line is printed only when the agent's counts are used as they stand, so it also proves
  // that nothing was recounted.
  EXPECT_EQ(Tool({"status", "counts_age"}).out, "25s\n");

  // Three bans whose rows came after the counts, begun before them.
  const int64_t late = Ban("203.0.113.20", "ssh", -60, 3600);
  Ban("203.0.113.0/24", "ssh", -40, 3600);
  Ban("203.0.113.22", "web", -30, 3600);
  beat();
  EXPECT_EQ(said(), file()) << "bans since";
  // Three active bans from Fill and the three just added.
  EXPECT_EQ(Tool({"status", "active_bans"}).out, "6\n");
  EXPECT_EQ(Tool({"status", "counts_age"}).status, 1) << "counts of the file, not the agent's";

  // Lifts now, and one of a counted ban whose pass stamped it before the
  // counts.
  ASSERT_TRUE(db_->EndSanction(1, store::FromUnixSeconds(kNow - 5), "root", ""));
  // This ban was both stored and lifted after the counts, so it must not be subtracted from counts
  // that never held it.
  ASSERT_TRUE(db_->EndSanction(late, store::FromUnixSeconds(kNow - 5), "root", ""));
  beat();
  EXPECT_EQ(said(), file()) << "lifted since";
  // Ban 2 was active in the counts taken at -25 s, but now ends at -40 s, so the lift must be
  // noticed although its end lies before them.
  ASSERT_TRUE(db_->EndSanction(2, store::FromUnixSeconds(kNow - 40), "root", ""));
  beat();
  EXPECT_EQ(said(), file()) << "lifted with an earlier end";
  // Six less the three lifts leaves the fleet copy, the second /24 and the ban of web.
  EXPECT_EQ(Tool({"status", "active_bans"}).out, "3\n");
}

}  // namespace
}  // namespace korvantile::tavrik
