// The bans, ranges and why verbs run whole on state files filled by the test.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/tavrik/state_fixture.h"
#include "cmd/tavrik/verbs.h"
#include "internal/store/evidence_line.h"

namespace korvantile::tavrik {
namespace {

// A machine that reports its offenders.
class Lists : public StateFixture {
 protected:
  // The configured provider is the starting point of each Lists test: a sanction with a report
  // comment then reads as owed in bans and why until the test rewrites the file.
  void SetUp() override {
    StateFixture::SetUp();
    Reporting("reporting:\n  provider: abuseipdb\n");
  }
  // The tests count on a second call replacing the whole file and not adding to it, so the
  // argument must be the complete agent.yaml.
  void Reporting(std::string_view agent_yaml) {
    dir_.Write("root/etc/korvantile/agent.yaml", agent_yaml);
  }
};

// One sanction stays in the state file through all the cases, and just the configuration and the
// heartbeat change around it. The cases without a heartbeat have to come first: a beat written in
// one pass is still in the state file in the next, and would then speak in place of the
// configuration.
TEST_F(Lists, WithNoProviderNothingIsOwed) {
  store::Sanction s = Sanction("192.0.2.1", "ssh", -60, 3600);
  // The report comment is what makes a sanction owe a report. The bans in the other tests that
  // lack one show "-" although a provider is set.
  s.report_comment = "brute force";
  Add(s);
  struct Case {
    std::string agent_yaml;
    std::optional<bool> agent_reports;  // what the agent's heartbeat says
    std::string reported;               // the REPORTED cell
    std::string why;                    // the report line of why
  };
  const std::string owed = "  owed a report — not sent (tavrik report sends the past)\n";
  const std::string none = "  not reported — no reporting provider is set on this machine\n";
  const Case cases[] = {
      {"reporting:\n  provider: abuseipdb\n", std::nullopt, "owed    ", owed},
      {"logs: []\n", std::nullopt, "-       ", none},
      {"", std::nullopt, "-       ", none},
      // A configuration that does not load hides nothing.
      {"reporting: [\n", std::nullopt, "owed    ", owed},
      // The agent of this state file says, whatever the machine's
      // /etc/korvantile holds: a -state tree of its own is read right.
      {"reporting:\n  provider: abuseipdb\n", false, "-       ", none},
      {"", true, "owed    ", owed},
  };
  for (const Case& c : cases) {
    Reporting(c.agent_yaml);
    // With nullopt no heartbeat is written and agent.yaml decides. With a value the heartbeat wins
    // over the file, which is why the fifth case has a provider and still expects "-", and the
    // last has an empty file and expects "owed".
    if (c.agent_reports) {
      store::Health h;
      h.reporting = c.agent_reports;
      Beat(h, 10);
    }
    const Ran bans = Tool({"bans"});
    EXPECT_EQ(bans.err, "") << c.agent_yaml;
    // The cells are matched with their padding: HITS and LAST are four wide plus two spaces
    // between columns, so "0" and "-" take five spaces after them, and the REPORTED cell is filled
    // up to the eight letters of its heading.
    EXPECT_NE(bans.out.find("0     -     " + c.reported + "  in 1h\n"), std::string::npos)
        << c.agent_yaml << bans.out;
    const Ran why = Tool({"why", "192.0.2.1"});
    EXPECT_EQ(why.err, "") << c.agent_yaml;
    // The leading newline ties the match to the start of a line, so the report line has to appear
    // whole, with its indent of two spaces, and not as the tail of another.
    EXPECT_NE(why.out.find("\n" + c.why), std::string::npos) << c.agent_yaml << why.out;
  }
}

// Rows are ordered by their end and not by start or insertion: the ban added first ends in three
// days and comes last, after those with 59 and 125 seconds left. The three sanctions marked as
// ended, not begun and recorded only must be absent from the table.
TEST_F(Lists, BansSoonestToEndFirst) {
  store::Sanction hit = Sanction("192.0.2.1", "ssh", -600, 3 * 86400);
  hit.hits = 4;
  // LAST is counted back from the tool's clock: a hit 90 seconds before kNow prints as "1m30s
  // ago". Bans whose last_hit was never set print "-".
  hit.last_hit = store::FromUnixSeconds(kNow - 90);
  hit.ports = {22, 2222};
  hit.report_comment = "brute force";
  Add(hit);
  Ban("198.51.100.0/24", "nginx-scan", -60, 125);
  Ban("2001:db8::1", "ssh", -60, 59);
  Ban("203.0.113.5", "ssh", -7200, -1);         // ended
  Ban("203.0.113.6", "ssh", 10, 3600);          // not begun
  Ban("203.0.113.7", "ssh", -60, 3600, false);  // recorded only
  Ran ran = Tool({"bans"});
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 0);
  // Column widths follow the rows shown. PORTS is seven wide here because of "22,2222", and
  // shrinks to its five-letter heading in the filtered tables below, so a changed row can move the
  // spaces of the whole expected text.
  EXPECT_EQ(ran.out,
            "ADDRESS          PORTS    RULE        HITS  LAST       REPORTED  EXPIRES\n"
            "2001:db8::1/128  all      ssh         0     -          -         in 59s\n"
            "198.51.100.0/24  all      nginx-scan  0     -          -         in 2m5s\n"
            "192.0.2.1/32     22,2222  ssh         4     1m30s ago  owed      in 3d\n");

  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  // This state file has no heartbeat, so the set of known rules is empty and CmdBans cannot call
  // "nothing" a mistyped name: it answers "no active bans" with status 0. With -n 1 the row kept
  // is the one that ends soonest, since the limit applies to the ordered list.
  const Case cases[] = {
      {{"bans", "-rule", "nginx-scan"},
       "ADDRESS          PORTS  RULE        HITS  LAST  REPORTED  EXPIRES\n"
       "198.51.100.0/24  all    nginx-scan  0     -     -         in 2m5s\n",
       0},
      {{"bans", "-rule", "nothing"}, "no active bans\n", 0},
      {{"bans", "-n", "1"},
       "ADDRESS          PORTS  RULE  HITS  LAST  REPORTED  EXPIRES\n"
       "2001:db8::1/128  all    ssh   0     -     -         in 59s\n",
       0},
      // Options stand in front; a word left over is refused.
      {{"bans", "extra", "-n", "1"}, "", 2},
      {{"bans", "-n", "many"}, "", 2},
  };
  for (const Case& c : cases) {
    Ran r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    // An empty expected text means that the output is not compared. The refused command lines are
    // judged here by their status 2 alone; their messages are checked in
    // BansSayWhenTheirWordsMatchNothing.
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << c.args.back();
    }
  }
  // -n 0 and below mean 50.
  for (int i = 0; i < 60; ++i) Ban("10.9.0." + std::to_string(i), "flood", -10, 7200);
  for (const char* n : {"0", "-3"}) {
    Ran r = Tool({"bans", "-n", n});
    // There are 63 active bans by now, the sixty just added and the three from above, so the limit
    // is what cuts the list: 50 rows and the heading make 51 lines.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 51) << n;
  }
  // This is the output captured before the sixty bans were added: the heading and three rows.
  EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 4);
}

// A -rule that matches no ban is told apart from a rule that has none by
// the rules the agent's last heartbeat names.
TEST_F(Lists, BansSayWhenTheirWordsMatchNothing) {
  Ban("192.0.2.1", "ssh", -60, 3600);
  store::Health h;
  // The rule web has no ban and plays the quiet rule, while nosuch is missing from the list. The
  // error names the rules in sorted order, because CmdBans gets them as a std::set.
  h.rules = {{"ssh", {}}, {"web", {}}};
  // Without this heartbeat the set of rules would be empty, and -rule nosuch would get the same
  // answer as -rule web.
  Beat(h, 10);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"bans", "-rule", "web"}, 0, "no active bans\n", ""},
      {{"bans", "-rule", "nosuch"},
       1,
       "",
       "tavrik: no rule is named \"nosuch\" — the agent's rules: ssh, web\n"},
      // Bans that no rule made: the controller's, the fleet's copies.
      {{"bans", "-rule", "manual"}, 0, "no active bans\n", ""},
      {{"bans", "-rule", "fleet:web2/ssh"}, 0, "no active bans\n", ""},
      {{"bans", "extra"},
       2,
       "",
       "tavrik: bans takes no word \"extra\"\nusage: tavrik bans [-rule NAME] [-n 50]\n"},
      {{"ranges", "10"},
       2,
       "",
       "tavrik: ranges takes no word \"10\"\nusage: tavrik ranges [-n 20]\n"},
  };
  // Both streams are compared in full, so an error must leave standard output empty. The statuses
  // differ on purpose: 2 for a command line that cannot be read, 1 for a readable one whose rule
  // does not exist.
  for (const Case& c : cases) {
    Ran r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

// While a live agent observes, bans swaps its subject: it lists the sanctions that were recorded
// without being enforced and leaves out the enforced ones. The heading line is printed even when
// there is no row, so an empty list is not mistaken for the state of an enforcing agent.
TEST_F(Lists, ALiveObservingAgentListsWhatItRecorded) {
  store::Health h;
  h.observing = true;
  // Ninety seconds is the greatest age at which a heartbeat still counts as live. The last run
  // below sets the clock one second on, which makes it 91.
  Beat(h, 90);
  Ran ran = Tool({"bans"});
  EXPECT_EQ(ran.out,
            "test: what the agent would be holding — nothing here is enforced\nno active bans\n");
  Ban("192.0.2.1", "ssh", -60, 3600);
  Ban("192.0.2.2", "ssh", -60, 3600, false);
  ran = Tool({"bans"});
  EXPECT_EQ(ran.out,
            "test: what the agent would be holding — nothing here is enforced\n"
            "ADDRESS       PORTS  RULE  HITS  LAST  REPORTED  EXPIRES\n"
            "192.0.2.2/32  all    ssh   0     -     -         in 1h\n");
  // A heartbeat one second older is not a live agent's: the enforced ban.
  ran = Tool({"bans"}, 1);
  // The clock that ages the heartbeat also shortens the ban: 3600 seconds less one is 59m59s. The
  // heading line is gone, as the view is no longer the observing one.
  EXPECT_EQ(ran.out,
            "ADDRESS       PORTS  RULE  HITS  LAST  REPORTED  EXPIRES\n"
            "192.0.2.1/32  all    ssh   0     -     -         in 59m59s\n");
}

TEST_F(Lists, RangesByActiveBans) {
  Ran ran = Tool({"ranges"});
  EXPECT_EQ(ran.out, "no grouped bans (bans from before the range stamp existed carry none)\n");
  for (int i = 1; i <= 3; ++i) Ban("192.0.2." + std::to_string(i), "ssh", -60, 3600);
  for (int i = 1; i <= 3; ++i) Ban("198.51.100." + std::to_string(i), "ssh", -60, 3600);
  Ban("2001:db8:0:1::5", "ssh", -60, 3600);
  Ban("203.0.113.0/24", "ssh", -60, 3600);  // a range has no bucket
  Ban("198.51.100.9", "ssh", -60, -5);      // ended
  ran = Tool({"ranges"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out,
            "RANGE              ACTIVE\n"
            "192.0.2.0/24       3\n"
            "198.51.100.0/24    3\n"
            "2001:db8:0:1::/64  1\n");
  ran = Tool({"ranges", "-n", "1"});
  EXPECT_EQ(ran.out, "RANGE         ACTIVE\n192.0.2.0/24  3\n");
  for (int i = 0; i < 25; ++i) Ban("10." + std::to_string(i) + ".0.1", "x", -60, 3600);
  ran = Tool({"ranges", "-n", "0"});
  // The 25 new addresses fall into 25 ranges of their own, which makes 28 with the three above. As
  // -n 0 stands for the default of 20, the output is 20 rows and the heading.
  EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 21);
}

// Five sanctions cover the states that why tells apart: recorded only, active, lifted, expired,
// and a range ban around the address. The expected text is compared whole, so both the order of
// the blocks and the lines left out of a block are part of the test.
TEST_F(Lists, WhyShowsEverySanctionWithItsEvidence) {
  store::Sanction first = Sanction("192.0.2.7", "ssh", -86400, -86400 + 3600);
  first.threshold = "5/10m";
  // A need below the threshold's count, 3 against 5, yields the repeat offender line, and prior
  // supplies its "2 earlier bans".
  first.need = 3;
  first.prior = 2;
  first.hits = 500;
  // One minute into a ban that began a day ago is 86340 seconds before kNow, printed as 23h59m.
  first.last_hit = store::FromUnixSeconds(kNow - 86400 + 60);
  const int64_t first_id = Add(first);
  std::vector<store::EvidenceLine> lines;
  // Twenty lines against 500 hits: the output has to say that the evidence is not the whole of
  // what was seen.
  for (int i = 0; i < 20; ++i) {
    lines.push_back({store::FromUnixSeconds(kNow - 86400 + i),
                     "sshd: Failed password for root from 192.0.2.7 #" + std::to_string(i),
                     {}});
  }
  // The escape byte and the delete byte must each come out as a middle dot (U+00B7). Printed raw,
  // the sequence in this log line would clear the operator's screen.
  lines[1].raw = "evil \x1b[2J line\x7f";
  ASSERT_TRUE(db_->AddEvidence(first_id, lines));

  store::Sanction lifted = Sanction("192.0.2.7", "web", -3600, 3600);
  lifted.threshold = "5/10m";
  // A need above the threshold's count, 8 against 5, is explained as a trusted network instead.
  lifted.need = 8;
  const int64_t lifted_id = Add(lifted);
  // Ending the sanction replaces its planned end: the expected text has it run to 11:59:00, a
  // minute before kNow, and not to 13:00:00.
  ASSERT_TRUE(
      db_->EndSanction(lifted_id, store::FromUnixSeconds(kNow - 60), "operator", "a customer"));
  store::Sanction current = Sanction("192.0.2.7", "ssh", -30, 3 * 86400);
  current.report_comment = "brute force";
  current.hits = 20;
  current.last_hit = store::FromUnixSeconds(kNow - 30);
  Add(current);
  Add(Sanction("192.0.2.7", "web", -10, 3600, false));
  Ban("192.0.2.0/24", "scan", -100, 7200);

  Ran ran = Tool({"why", "192.0.2.7"});
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 0);
  // The address's own sanctions come newest first by their start: 10 seconds, 30 seconds, an hour
  // and a day ago. The range ban began 100 seconds ago and still comes last, as a single line
  // without the block of details.
  std::string want =
      "192.0.2.7/32 — detected only, never enforced, rule web, ports all\n"
      "  from 2026-03-01T11:59:50Z to 2026-03-01T13:00:00Z\n"
      "192.0.2.7/32 — active, rule ssh, ports all\n"
      "  from 2026-03-01T11:59:30Z to 2026-03-04T12:00:00Z\n"
      "  hits 20, last seen 2026-03-01T11:59:30Z (30s ago)\n"
      "  owed a report — not sent (tavrik report sends the past)\n"
      "192.0.2.7/32 — lifted by operator (a customer), rule web (5/10m), ports all\n"
      "  trusted network: threshold 8/10m instead of 5/10m\n"
      "  from 2026-03-01T11:00:00Z to 2026-03-01T11:59:00Z\n"
      "192.0.2.7/32 — expired, rule ssh (5/10m), ports all\n"
      "  repeat offender: threshold 3/10m instead of 5/10m (2 earlier bans within the policy's "
      "memory)\n"
      "  from 2026-02-28T12:00:00Z to 2026-02-28T13:00:00Z\n"
      "  hits 500, last seen 2026-02-28T12:01:00Z (23h59m ago)\n"
      "  | sshd: Failed password for root from 192.0.2.7 #0\n"
      "  | evil \u00B7[2J line\u00B7\n";
  for (int i = 2; i < 20; ++i)
    want += "  | sshd: Failed password for root from 192.0.2.7 #" + std::to_string(i) + "\n";
  want +=
      "  … 500 hits in total; the first 20 lines are kept\n"
      "192.0.2.0/24 — active range ban covering 192.0.2.7, rule scan, ports all (expires in 2h)\n";
  EXPECT_EQ(ran.out, want);
}

TEST_F(Lists, WhyWordsAndRanges) {
  Ban("10.1.2.0/24", "scan", -100, 7200);
  Ban("10.1.2.3", "ssh", -100, 7200);
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;
    std::string err;
  };
  const std::string range_line =
      "10.1.2.0/24 — active, rule scan, ports all\n"
      "  from 2026-03-01T11:58:20Z to 2026-03-01T14:00:00Z\n";
  const Case cases[] = {
      // A range is looked up with its host bits cleared; what lies inside
      // it is listed after its own.
      {{"10.1.2.3/24"},
       0,
       range_line + "10.1.2.3/32 — active, inside 10.1.2.3/24, rule ssh, ports all (expires in 2h)\n",
       ""},
      {{"10.1.2.3/32"},
       0,
       "10.1.2.3/32 — active, rule ssh, ports all\n"
       "  from 2026-03-01T11:58:20Z to 2026-03-01T14:00:00Z\n"
       "10.1.2.0/24 — active range ban covering 10.1.2.3/32, rule scan, ports all (expires in "
       "2h)\n",
       ""},
      // Only a covering range: its line alone.
      {{"10.1.2.9"},
       0,
       "10.1.2.0/24 — active range ban covering 10.1.2.9, rule scan, ports all (expires in 2h)\n",
       ""},
      {{"10.1.2.9/32"},
       0,
       "10.1.2.0/24 — active range ban covering 10.1.2.9/32, rule scan, ports all (expires in "
       "2h)\n",
       ""},
      {{"10.1.3.9"}, 0, "10.1.3.9: no sanction on record\n", ""},
      {{"10.1.3.0/24"}, 0, "10.1.3.0/24: no sanction on record\n", ""},
      {{"-5"}, 2, "", "tavrik: \"-5\" is not an address or a range\n"},
      {{"host.example"}, 2, "", "tavrik: \"host.example\" is not an address or a range\n"},
      {{}, 2, "", "usage: tavrik why <address|range>\n"},
      {{"10.1.2.3", "10.1.2.4"}, 2, "", "usage: tavrik why <address|range>\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"why"};
    // The case without words leaves "why" as the last argument, so args.back() below has something
    // to print for it as well. A word such as "-5" is expected to be judged as an address and not
    // as an option.
    args.insert(args.end(), c.words.begin(), c.words.end());
    Ran ran = Tool(args);
    EXPECT_EQ(ran.status, c.status) << args.back();
    EXPECT_EQ(ran.out, c.out) << args.back();
    EXPECT_EQ(ran.err, c.err) << args.back();
  }
}

// A ban is found by any address or range it covers, lifted or not: an
// address inside a lifted /64 sees that sanction with its evidence, and a
// range lists the sanctions inside it, newest first.
TEST_F(Lists, WhyFindsWhatARangeHoldsOrCovers) {
  const int64_t lifted = Ban("2001:db8::/64", "ssh", -3600, 86400);
  const std::vector<store::EvidenceLine> lines = {
      {store::FromUnixSeconds(kNow - 3600), "Failed password from 2001:db8::77", {}}};
  ASSERT_TRUE(db_->AddEvidence(lifted, lines));
  // The lift moves the end from a day ahead to 11:59:00. The sanction and its evidence must still
  // be found afterwards through an address inside the /64.
  ASSERT_TRUE(db_->EndSanction(lifted, store::FromUnixSeconds(kNow - 60), "root",
                               "tavrik unban, on the machine"));
  Ban("198.51.100.7", "ssh", -100, 7200);
  Ban("198.51.100.9", "web", -7200, -3600);
  Ban("198.51.101.9", "web", -100, 7200);  // beside the /24, not in it
  Ban("2001:db8:1:5::/64", "ssh", -50, 7200);
  Ban("2001:0:5::/48", "scan", -50, 7200);  // a text whose groups hold a zero
  struct Case {
    std::string word;
    std::string out;
  };
  const Case cases[] = {
      {"2001:db8::77",
       "2001:db8::/64 — lifted by root (tavrik unban, on the machine), range covering "
       "2001:db8::77, rule ssh, ports all\n"
       "  from 2026-03-01T11:00:00Z to 2026-03-01T11:59:00Z\n"
       "  | Failed password from 2001:db8::77\n"},
      {"198.51.100.0/24",
       "198.51.100.7/32 — active, inside 198.51.100.0/24, rule ssh, ports all (expires in 2h)\n"
       "198.51.100.9/32 — expired, inside 198.51.100.0/24, rule web, ports all\n"},
      {"198.51.100.8/31", "198.51.100.9/32 — expired, inside 198.51.100.8/31, rule web, ports all\n"},
      {"198.51.96.0/20",
       "198.51.101.9/32 — active, inside 198.51.96.0/20, rule web, ports all (expires in 2h)\n"
       "198.51.100.7/32 — active, inside 198.51.96.0/20, rule ssh, ports all (expires in 2h)\n"
       "198.51.100.9/32 — expired, inside 198.51.96.0/20, rule web, ports all\n"},
      {"2001:db8:1::/48",
       "2001:db8:1:5::/64 — active, inside 2001:db8:1::/48, rule ssh, ports all (expires in 2h)\n"},
      {"2001::/32",
       "2001:0:5::/48 — active, inside 2001::/32, rule scan, ports all (expires in 2h)\n"},
  };
  for (const Case& c : cases) {
    Ran ran = Tool({"why", c.word});
    EXPECT_EQ(ran.status, 0) << c.word;
    EXPECT_EQ(ran.err, "") << c.word;
    EXPECT_EQ(ran.out, c.out) << c.word;
  }
  // A range holding more than the verb lists says how many it left out.
  for (int i = 1; i <= 22; ++i) Ban("203.0.113." + std::to_string(i), "flood", i - 100, 7200);
  Ran many = Tool({"why", "203.0.113.0/24"});
  // Of the 22 sanctions 20 are listed, and the closing remark is the 21st line.
  EXPECT_EQ(std::count(many.out.begin(), many.out.end(), '\n'), 21) << many.out;
  // The start is i - 100, so .22 began last and leads the list; the two left out are the oldest,
  // .1 and .2.
  EXPECT_TRUE(many.out.starts_with("203.0.113.22/32 — active")) << many.out;
  EXPECT_TRUE(many.out.ends_with("… 2 older sanctions inside 203.0.113.0/24 not shown\n"))
      << many.out;
}

// Lists the controller published, beside the state file in received/lists.
TEST_F(Lists, WhyNamesThePublishedListsHoldingAnAddress) {
  const std::string lists = dir_.path() + "/received/lists";
  // mkdir creates one level at a time, so received has to exist before lists.
  ASSERT_EQ(::mkdir((dir_.path() + "/received").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(lists.c_str(), 0755), 0);
  // Writes a list in the form the tool accepts: a heading with the number of entries and the
  // SHA-256 of the body in hex, then the body. The digest covers the body alone, not the heading,
  // and each entry must end in a newline to be counted.
  auto write = [&](const std::string& name, const std::string& body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(body.data(), body.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the tool reads it or the test appends to it.
    std::ofstream(lists + "/" + name + ".set")
        << "# korvantile list entries=" << std::count(body.begin(), body.end(), '\n')
        << " sha256=" << hex << "\n"
        << body;
  };
  write("a-spam", "8.8.4.4\n203.0.113.0/24\n");
  write("b-scanners", "8.8.4.0/24\n");
  write("c-broken", "8.8.4.4\n");  // its digest is not the body's: left out
  std::ofstream(lists + "/c-broken.set", std::ios::app) << "9.9.9.9\n";
  Ban("8.8.4.4", "ssh", -100, 7200);

  const std::string blocked =
      " (a feed from the controller — no sanction, no expiry; edit the list on the controller "
      "to let it in)\n";
  // A published list is no sanction: the address is reported as blocked and, in the same answer,
  // as having no sanction on record.
  Ran only_lists = Tool({"why", "203.0.113.9"});
  EXPECT_EQ(only_lists.status, 0);
  EXPECT_EQ(only_lists.out, "203.0.113.9: blocked by the published list a-spam" + blocked +
                                "203.0.113.9: no sanction on record\n");
  // The lists come in the order of their names and before the sanctions. One matches by the exact
  // address, the other by a range around it.
  Ran both = Tool({"why", "8.8.4.4"});
  EXPECT_EQ(both.out, "8.8.4.4: blocked by the published list a-spam" + blocked +
                          "8.8.4.4: blocked by the published list b-scanners" + blocked +
                          "8.8.4.4/32 — active, rule ssh, ports all\n"
                          "  from 2026-03-01T11:58:20Z to 2026-03-01T14:00:00Z\n");
  // A range is not looked up in the lists.
  EXPECT_EQ(Tool({"why", "203.0.113.9/32"}).out, "203.0.113.9/32: no sanction on record\n");
}

TEST(Explanations, NeedLine) {
  struct Need {
    int64_t need;
    std::string threshold;
    int64_t prior;
    std::string want;
  };
  // The first three cases give no line: no need recorded, no threshold, and a threshold that
  // cannot be read. Otherwise need is compared with the count before the slash: less means a
  // repeat offender, equal or more a trusted network, as 5 against "5/2d" shows. The window is
  // copied as written, and prior affects just the repeat offender's wording, with "ban" in the
  // singular for 1.
  const Need needs[] = {
      {0, "5/10m", 2, ""},
      {3, "", 2, ""},
      {3, "bad", 2, ""},
      {3, "5/10m", 2,
       "repeat offender: threshold 3/10m instead of 5/10m (2 earlier bans within the policy's "
       "memory)"},
      {3, "5/10m", 1,
       "repeat offender: threshold 3/10m instead of 5/10m (1 earlier ban within the policy's "
       "memory)"},
      {4, "5/1h", 0,
       "repeat offender: threshold 4/1h instead of 5/1h (0 earlier bans within the policy's "
       "memory)"},
      {8, "5/10m", 0, "trusted network: threshold 8/10m instead of 5/10m"},
      {5, "5/2d", 0, "trusted network: threshold 5/2d instead of 5/2d"},
  };
  for (const Need& c : needs) {
    store::Sanction s;
    s.need = c.need;
    s.threshold = c.threshold;
    s.prior = c.prior;
    EXPECT_EQ(NeedLine(s), c.want) << c.need << " " << c.threshold;
  }
}

}  // namespace
}  // namespace korvantile::tavrik
