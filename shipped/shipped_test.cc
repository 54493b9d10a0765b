// The carried preset tree: it is written without replacing what is there, it
// loads with no fault and holds what the tables of the presets say, and its
// parsers recognise real log lines of each service while leaving near misses
// alone.
#include "shipped/shipped.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "config/load.h"
#include "internal/parse/engine.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::shipped {
namespace {

// Splits a table cell at blanks: "2/24h 4/7d" gives "2/24h" and "4/7d". Runs of blanks give no
// empty words, and an empty cell gives an empty list.
std::vector<std::string> Split(const std::string& words) {
  std::vector<std::string> out;
  std::string word;
  // The blank added at the end closes the last word through the same branch as the others; without
  // it that word would be lost.
  for (char c : words + " ") {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      out.push_back(word);
      word.clear();
    }
  }
  return out;
}

// Gives the permission bits with setuid, setgid and sticky, leaving out the file type that st_mode
// also carries. A path that cannot be read gives 0, which no expected mode equals, so a missing
// file fails the comparison instead of passing unnoticed.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Pins the size of the tree by directory. The four numbers add up to 29 + 8 + 13 + 23 = 73, the
// total that WriteNeverReplacesAFile expects, so a preset added or removed changes both tests as
// well as the table of its kind further down.
TEST(ShippedTest, CountsPerDirectory) {
  const std::map<std::string, int> want = {
      {"parsers", 29}, {"policies", 8}, {"reports", 13}, {"rules", 23}};
  EXPECT_EQ(Count(), want);
}

// Writes the tree twice into the same place, with one file edited and another deleted in between.
// The second run must put back the deleted one and leave the edited one as it is.
TEST(ShippedTest, WriteNeverReplacesAFile) {
  testutil::TempDir dir;
  // A path several levels deep in a new temporary directory, so that Write also has to make the
  // missing parents of its root.
  const std::string root = dir.File("usr/share/korvantile-agent");
  auto first = Write(root);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->written, 73);
  EXPECT_EQ(first->already_there, 0);
  // Write makes its root with one MakeDirs call and the directory of each file with another, so a
  // directory of either sort is checked; the mode of the file comes from the options given to
  // WriteFileAtomic.
  EXPECT_EQ(ModeOf(root), 0755u);
  EXPECT_EQ(ModeOf(root + "/rules"), 0755u);
  EXPECT_EQ(ModeOf(root + "/rules/ssh.yaml"), 0644u);

  dir.Write("usr/share/korvantile-agent/rules/ssh.yaml", "edited\n");
  // This has to succeed before the second run means anything: were the file still there, that run
  // would count 0 written and 73 already there.
  ASSERT_EQ(::unlink((root + "/policies/web.yaml").c_str()), 0);
  auto again = Write(root);
  ASSERT_TRUE(again);
  // Only the deleted policy is written again. The edited rule is among the 72 found in place,
  // because Write looks at whether a path exists and not at what it holds; 1 + 72 is again the
  // whole tree of 73.
  EXPECT_EQ(again->written, 1);
  EXPECT_EQ(again->already_there, 72);
  EXPECT_EQ(testutil::TempDir::Read(root + "/rules/ssh.yaml"), "edited\n");
  EXPECT_NE(testutil::TempDir::Read(root + "/policies/web.yaml"), "");
}

// The tree written out and loaded as the agent's preset directory.
class ShippedTreeTest : public testing::Test {
 protected:
  // Runs before each test on a new fixture, so a test gets its own copy of the tree and its own
  // configuration. The presets must be on disk before config::Load reads them. A failed ASSERT
  // here makes GoogleTest skip the test body, so the tests may rely on a loaded cfg_.
  void SetUp() override {
    ASSERT_TRUE(Write(dir_.File("presets")));
    // A single ssh log is configured, yet the tests below expect the rules and parsers of the
    // other categories too: what is loaded from the presets must not depend on which logs are
    // named here.
    dir_.Write("conf/agent.yaml", "logs:\n  - path: /var/log/auth.log\n    log: ssh\n");
    auto loaded = config::Load(dir_.File("conf"), config::LoadOptions{dir_.File("presets")});
    ASSERT_TRUE(loaded) << loaded.error().Text();
    cfg_ = std::move(*loaded);
  }
  // Looks a rule up by its exact name, or gives nullptr when there is none. The pointer belongs to
  // cfg_ and must not be used once the fixture is gone.
  const config::Rule* FindRule(const std::string& name) const {
    for (const auto& r : cfg_.rules)
      if (r->name == name) return r.get();
    return nullptr;
  }
  // Like FindRule, for parsers: the caller needs the loaded parser itself, since Capture takes
  // both its category and its name.
  const config::Parser* FindParser(const std::string& name) const {
    for (const auto& p : cfg_.parsers)
      if (p->name == name) return p.get();
    return nullptr;
  }

  testutil::TempDir dir_;
  config::Config cfg_;
};

// Turns each loaded rule back into the short notation of the table and compares the texts. The
// order of match entries and thresholds is therefore part of what is checked: swapping two entries
// in a preset fails the test even if the rule would count the same.
TEST_F(ShippedTreeTest, RulesAsTheTablesSay) {
  struct Case {
    const char* rule;
    const char* category;
    // "name", "name(weight)", "name*weight_field" or "name<within", blank-separated;
    // inline ones as "#"
    const char* parsers;
    // Thresholds in the order of the rule's own list, blank-separated. Each must be one that
    // ParseThreshold accepts, as its result is used without a further test.
    const char* thresholds;
    // The name of a policy, such as "severe"; the names used in this column are rows of the policy
    // table in the next test.
    const char* ban;
    // The name of a report preset from the table in the next test, or "none".
    const char* report;
    const char* other;  // "state off", "distinct x", "except cloud.*" or ""
  };
  // To read a row, take wp-login: three wp-login-fail hits at weight 100 make 300 points, the
  // figure of its first threshold 300/1m, while one wp-login-ok carries -300, the same amount the
  // other way. An entry without brackets has weight 1, and one such as dovecot-auth-fail*attempts
  // names the field its weight is read from.
  const Case cases[] = {
      {"backdoor-probe", "web", "http-backdoor-probe", "1/10m", "severe", "backdoor-probe", ""},
      {"database", "database", "mariadb-auth-fail", "6/1m", "attack", "database-intrusion", ""},
      {"dns-zone-transfer", "dns", "bind-transfer-denied", "1/10m", "bot", "dns-zone-transfer", ""},
      {"korvantile-panel", "panel", "korvantile-refused", "5/10m 15/1h", "web", "none", ""},
      {"korvantile-unblock-abuse", "panel", "korvantile-unblock-refused", "10/10m", "web", "none",
       ""},
      {"mail-abuse", "mail", "postfix-relay-denied postfix-non-smtp(2)", "2/10m", "attack",
       "mail-spam", ""},
      {"mail-auth-abort", "mail",
       "postfix-auth-abort postfix-auth-ok(-10) postfix-sasl-fail(-1) #(-1)", "2/24h 4/7d",
       "attack", "mail-auth-probe", ""},
      {"mail-auth-fail", "mail",
       "postfix-sasl-fail dovecot-auth-fail*attempts postfix-auth-ok(-3) dovecot-login-ok(-3)",
       "5/10m",
       "auth", "mail-intrusion", "state off"},
      {"mail-auth-slow", "mail", "dovecot-password-mismatch #", "6/6h", "auth", "mail-intrusion",
       "distinct password_hash"},
      {"mail-auth", "mail", "dovecot-password-mismatch #", "5/10m", "auth", "mail-intrusion",
       "distinct password_hash"},
      {"mail-balance", "mail",
       "dovecot-auth-fail*attempts postfix-sasl-fail dovecot-login-ok(-3) postfix-auth-ok(-3)",
       "10/24h",
       "auth", "mail-intrusion", ""},
      {"mail-recipient-probe", "mail", "# #<1h", "3/24h 5/7d 10/1h", "attack", "mail-spam",
       "distinct rcpt"},
      {"mail-relay-probe", "mail", "#", "3/10m 5/24h", "attack", "mail-relay", "distinct rcpt"},
      {"mail-spam", "mail", "postfix-reject postfix-reject-auth(-1) #*tried", "3/1h 6/24h 10/7d",
       "attack",
       "mail-spam", ""},
      {"mail-spray", "mail", "dovecot-auth-fail postfix-sasl-fail", "6/10m", "auth-steady",
       "mail-intrusion", "distinct user"},
      {"php-injection", "web", "# # #", "1/10m", "severe", "php-injection", ""},
      {"secret-probe", "web", "http-secret-probe http-secret-file wp-config-probe", "1/10m",
       "exploit", "secret-probe", "except cloud.* nextcloud.* webmail.*"},
      {"sqli", "web", "http-sqli-probe", "3/10m", "exploit", "sqli", "distinct query"},
      {"ssh-common-user", "ssh", "# #", "1/10m", "exploit", "ssh-brute-force", ""},
      {"ssh-root", "ssh", "ssh-root-fail ssh-root-preauth", "1/10m", "ssh", "ssh-brute-force", ""},
      {"ssh", "ssh",
       "ssh-auth-fail ssh-preauth-abort ssh-auth-abandoned ssh-auth-timeout ssh-banner-invalid "
       "#(-3) #<30s #<30s #<30s",
       "3/1m 5/24h 10/30d 12/30s", "ssh", "ssh-brute-force", ""},
      {"tech-probe", "web", "http-tech-probe #<10m", "1/10m 3/10m", "exploit", "tech-probe", ""},
      {"wp-login", "web", "wp-login-fail(100) #(25) #(25) # wp-login-ok(-300)", "300/1m 500/24h",
       "auth",
       "wp-login-bruteforce", ""},
  };
  // Together with the lookup of each row below, equal sizes mean that no loaded rule is missing
  // from the table. A new rule preset stops the test here until it has a row.
  ASSERT_EQ(cfg_.rules.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const config::Rule* r = FindRule(c.rule);
    // Ends the whole test, not just this row, because the lines below read through r.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->category, c.category);
    std::string parsers;
    for (const config::MatchEntry& e : r->match) {
      if (!parsers.empty()) parsers += ' ';
      // An inline entry, or one whose parser name holds a '#', becomes a bare "#". The row then
      // fixes its place, weight and window but not its pattern, which can change without touching
      // the table.
      parsers += e.Inline() || e.parser.find('#') != std::string::npos ? "#" : e.parser;
      // The suffixes are added in a fixed order, weight, then weight field, then window, and a
      // cell has to follow it. Weight 1 is left out and any other is shown with its sign: -3 on an
      // inline entry gives "#(-3)", and a window of 30 seconds at weight 1 gives "#<30s".
      if (e.weight != 1) parsers += "(" + std::to_string(e.weight) + ")";
      if (!e.weight_field.empty()) parsers += "*" + e.weight_field;
      // Compared as text, so the table must spell a window just as FormatDuration prints it.
      if (e.within) parsers += "<" + config::FormatDuration(*e.within);
    }
    EXPECT_EQ(parsers, c.parsers);
    std::string thresholds;
    for (const config::Threshold& t : r->thresholds.any)
      thresholds += (thresholds.empty() ? "" : " ") + t.String();
    // The expected thresholds go through ParseThreshold and String as well, so both sides are in
    // the printed form and the table is free to use any spelling the parser reads as the same
    // threshold.
    std::string want;
    for (const std::string& t : Split(c.thresholds))
      want += (want.empty() ? "" : " ") + config::ParseThreshold(t)->String();
    EXPECT_EQ(thresholds, want);
    EXPECT_EQ(r->ban, c.ban);
    EXPECT_EQ(r->report, c.report);
    // Each assignment replaces the one before, so the text shows one trait only: except targets
    // win over distinct, and distinct over state off. For secret-probe the three targets are
    // joined to "except cloud.* nextcloud.* webmail.*"; a rule with none of these stays at "".
    std::string other;
    if (r->state == "off") other = "state off";
    if (!r->distinct.empty()) other = "distinct " + r->distinct;
    if (!r->except_targets.items.empty()) {
      other = "except";
      for (const std::string& t : r->except_targets.items) other += " " + t;
    }
    EXPECT_EQ(other, c.other);
  }
}

// Checks the policies field by field, then the report presets. Unlike the rules, values are
// compared directly and not through a text form.
TEST_F(ShippedTreeTest, PoliciesAndReportsAsTheTablesSay) {
  struct PolicyCase {
    const char* name;
    // The ban steps in the order the policy lists them, blank-separated. auth and auth-steady have
    // the same steps and ports and differ only in tighten, so a mix-up of the two shows up only in
    // that column.
    const char* durations;
    bool all_ports;
    double tighten;
  };
  const PolicyCase policies[] = {
      {"attack", "1h 24h 7d 30d 365d", true, 2}, {"auth-steady", "1h 4h 24h 7d 30d", false, 0},
      {"auth", "1h 4h 24h 7d 30d", false, 2},    {"bot", "24h 7d 30d 365d", true, 2},
      {"exploit", "30d 365d", true, 2},          {"severe", "365d", true, 2},
      {"ssh", "6h 7d 30d 365d", false, 2},       {"web", "1h 24h 7d", false, 0},
  };
  // As with the rules, a policy that has no row must fail the test, so the sizes are compared
  // before the rows are looked up.
  ASSERT_EQ(cfg_.policies.size(), std::size(policies));
  for (const PolicyCase& c : policies) {
    SCOPED_TRACE(c.name);
    const config::Policy* p = nullptr;
    for (const auto& q : cfg_.policies)
      if (q->name == c.name) p = q.get();
    ASSERT_NE(p, nullptr);
    // Steps are compared in nanoseconds, so a preset may write 60m where the table says 1h; a step
    // missing, added or out of order still makes the lists differ.
    std::vector<int64_t> want, got;
    for (const std::string& step : Split(c.durations))
      want.push_back(config::ParseDuration(step)->ns);
    for (const config::Duration& d : p->durations) got.push_back(d.ns);
    EXPECT_EQ(got, want);
    // The ports are checked twice, by what IsAll answers and by the mode text, so a mode other
    // than "service" fails even when it does not mean all ports.
    EXPECT_EQ(p->ports.IsAll(), c.all_ports);
    EXPECT_EQ(p->ports.mode, c.all_ports ? "all" : "service");
    // The decay is the same 30 days for each row and so has no column; a policy with another decay
    // needs one.
    EXPECT_EQ(p->decay.ns, 30 * config::kDay);
    // An exact comparison of doubles works here because the table holds only 0 and 2, which a
    // double represents exactly.
    EXPECT_EQ(p->tighten.value, c.tighten);
  }

  // One report preset as it must load. Both lists are compared whole and in order, so an empty
  // include says that the preset includes no field, not that the column is left unchecked.
  struct ReportCase {
    const char* name;
    std::vector<std::string> categories;
    const char* brief;
    std::vector<std::string> include;
  };
  // The sizes are not compared for reports; the 13 in CountsPerDirectory is what pins their
  // number.
  const ReportCase reports[] = {
      {"backdoor-probe",
       {"hacking", "web-app-attack"},
       "Web shell probe",
       {"method", "path", "ua", "src_port"}},
      {"database-intrusion", {"brute-force"}, "Database password guessing", {}},
      {"dns-zone-transfer", {"dns-compromise"}, "Unauthorised zone transfer (AXFR)", {}},
      {"mail-auth-probe", {"port-scan"}, "SMTP AUTH probe", {}},
      {"mail-intrusion", {"email-spam", "brute-force"}, "Mail password guessing", {}},
      {"mail-relay", {"email-spam"}, "Open relay probe", {}},
      {"mail-spam", {"email-spam"}, "Spam delivery attempts", {}},
      {"php-injection",
       {"hacking", "web-app-attack"},
       "PHP code injection",
       {"method", "path", "query", "ua", "src_port"}},
      {"secret-probe",
       {"hacking", "web-app-attack"},
       "Secret file probe",
       {"method", "path", "ua", "src_port"}},
      {"sqli",
       {"sql-injection", "web-app-attack"},
       "SQL injection",
       {"method", "path", "query", "ua", "src_port"}},
      {"ssh-brute-force", {"brute-force", "ssh"}, "SSH brute force", {}},
      {"tech-probe",
       {"port-scan", "web-app-attack"},
       "Technology fingerprinting",
       {"method", "path", "ua", "src_port"}},
      {"wp-login-bruteforce",
       {"brute-force", "web-app-attack"},
       "WordPress login brute force",
       {"path", "ua", "src_port"}},
  };
  for (const ReportCase& c : reports) {
    SCOPED_TRACE(c.name);
    const config::ReportPreset* p = nullptr;
    for (const auto& q : cfg_.reports)
      if (q->name == c.name) p = q.get();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->categories, c.categories);
    EXPECT_EQ(p->brief, c.brief);
    EXPECT_EQ(p->include, c.include);
    // The wording of says is left free; it only has to be there.
    EXPECT_FALSE(p->says.empty());
  }
}

// The fields the engine's hit of one parser captures from a line, or nullopt
// when its gate or its expression refuses the line.
std::optional<std::map<std::string, std::string>> Capture(parse::Engine& engine,
                                                          const config::Parser& p,
                                                          const std::string& line) {
  // Match runs the line against the whole category and may return hits of several parsers, so hits
  // of other parsers are passed over. What is tested is whether this parser takes the line, not
  // whether it is the only one that does.
  for (const parse::Hit& hit : engine.Match(p.category, line)) {
    if (hit.parser != p.name) continue;
    auto fields = hit.fields.Map();
    // A hit that yields no map becomes an empty one and not nullopt, which is kept for a line
    // without a hit. The caller can then tell a parser that matched but captured nothing from one
    // that refused the line.
    return fields ? *fields : std::map<std::string, std::string>{};
  }
  return std::nullopt;
}

// Feeds sample lines through an engine built from the loaded parsers. For each row the named
// parser must take the line with the wanted fields and refuse the near miss; at the end each
// parser that is not inline must have had at least one row.
TEST_F(ShippedTreeTest, ParsersReadRealLinesAndLeaveNearMissesAlone) {
  struct Case {
    const char* parser;
    // A std::string and not a char pointer, since the web server samples are built at run time
    // from the shared head below.
    std::string line;
    std::map<std::string, std::string> want;  // fields that must be captured
    // Chosen to differ from a matching line in the one point that matters. wp-login-fail and
    // wp-login-ok both read a POST to wp-login.php and are told apart by the status: 200 is the
    // failure, 302 the success. Empty when the row has no near miss.
    std::string near_miss;                    // a line the parser must leave alone
  };
  // The head of an access log line, up to and including the blank before the quoted request. A row
  // may put something in front of it, as the http-secret-probe sample does with "example.com:443 "
  // to have the vhost captured.
  const std::string nginx = "203.0.113.9 - - [15/Dec/2026:10:00:00 +0000] ";
  // A parser has several rows where its service writes the same event in more than one form.
  // ssh-auth-fail is read with a syslog date and an IPv4 address, then with an ISO 8601 date and
  // an IPv6 one, and its first sample has a user name with a blank that must be captured whole.
  // bind-transfer-denied appears in the server's own log format and through syslog. Near misses
  // often change a single detail: user "rooted" for "root", 'localhost' for an address, or status
  // 200 for 404 on the same /jenkins/login path.
  const Case cases[] = {
      {"ssh-auth-fail",
       "Dec 15 10:00:01 web1 sshd[4242]: Failed password for invalid user john smith from "
       "203.0.113.9 port 52341 ssh2",
       {{"ip", "203.0.113.9"},
        {"user", "john smith"},
        {"src_port", "52341"},
        {"time", "Dec 15 10:00:01"}},
       "Dec 15 10:00:01 web1 sshd[4242]: Accepted password for john from 203.0.113.9 port 52341 "
       "ssh2"},
      {"ssh-auth-fail",
       "2026-12-15T10:00:01.123456+00:00 web1 sshd-session[77]: Failed password for root from "
       "2001:db8::7 port 40000 ssh2",
       {{"ip", "2001:db8::7"}, {"user", "root"}},
       "Dec 15 10:00:01 web1 sshd[4242]: Failed publickey for john from 203.0.113.9 port 52341 "
       "ssh2"},
      {"ssh-root-fail",
       "Dec  5 09:01:02 web1 sshd[99]: Failed password for root from 198.51.100.4 port 2222 ssh2",
       {{"ip", "198.51.100.4"}, {"time", "Dec  5 09:01:02"}},
       "Dec  5 09:01:02 web1 sshd[99]: Failed password for rooted from 198.51.100.4 port 2222 "
       "ssh2"},
      {"ssh-preauth-abort",
       "Dec 15 10:00:02 web1 sshd[4243]: Unable to negotiate with 203.0.113.9 port 41234: no "
       "matching key exchange method found. Their offer: diffie-hellman-group1-sha1 [preauth]",
       {{"ip", "203.0.113.9"}, {"src_port", "41234"}},
       "Dec 15 10:00:02 web1 sshd[4243]: Connection closed by 203.0.113.9 port 41234 [preauth]"},
      {"ssh-preauth-abort",
       "Dec 15 10:00:02 web1 sshd[4243]: Received disconnect from 203.0.113.9 port 41234:11: Bye "
       "Bye [preauth]",
       {{"ip", "203.0.113.9"}},
       "Dec 15 10:00:02 web1 sshd[4243]: Connection closed by authenticating user root "
       "203.0.113.9 port 41234 [preauth]"},
      {"ssh-auth-abandoned",
       "Dec 15 10:00:03 web1 sshd[4244]: Connection closed by invalid user admin 203.0.113.9 "
       "port 41235 [preauth]",
       {{"ip", "203.0.113.9"}, {"user", "admin"}},
       "Dec 15 10:00:03 web1 sshd[4244]: Connection closed by 203.0.113.9 port 41235 [preauth]"},
      // The client's own close of a real account follows a refused password already
      // counted: the ssh rule reads it apart, for bursts only.
      {"ssh-auth-abandoned",
       "Dec 15 10:00:03 web1 sshd[4244]: Connection reset by authenticating user root "
       "203.0.113.9 port 41240 [preauth]",
       {{"ip", "203.0.113.9"}, {"user", "root"}},
       "Dec 15 10:00:03 web1 sshd[4244]: Connection closed by authenticating user root "
       "203.0.113.9 port 41240 [preauth]"},
      {"ssh-auth-timeout",
       "Dec 15 10:00:04 web1 sshd[4245]: fatal: Timeout before authentication for 203.0.113.9 "
       "port 41236",
       {{"ip", "203.0.113.9"}, {"src_port", "41236"}},
       "Dec 15 10:00:04 web1 sshd[4245]: Timeout, client not responding from user alice "
       "203.0.113.9 port 41236"},
      {"ssh-banner-invalid",
       "Dec 15 10:00:05 web1 sshd[4246]: error: kex_exchange_identification: banner exchange: "
       "Connection from 203.0.113.9 port 41237: invalid format",
       {{"ip", "203.0.113.9"}},
       "Dec 15 10:00:05 web1 sshd[4246]: error: kex_exchange_identification: Connection closed "
       "by remote host"},
      {"ssh-banner-invalid",
       "Dec 15 10:00:05 web1 sshd[4246]: Bad protocol version identification 'GET / HTTP/1.1' "
       "from 203.0.113.9 port 41238",
       {{"ip", "203.0.113.9"}, {"src_port", "41238"}},
       ""},
      {"ssh-root-preauth",
       "Dec 15 10:00:06 web1 sshd[4247]: Disconnected from authenticating user root 203.0.113.9 "
       "port 41239 [preauth]",
       {{"ip", "203.0.113.9"}, {"user", "root"}},
       "Dec 15 10:00:06 web1 sshd[4247]: Disconnected from user root 203.0.113.9 port 41239"},
      {"postfix-sasl-fail",
       "Dec 15 10:01:00 mx postfix/submission/smtpd[311]: warning: unknown[203.0.113.9]: SASL "
       "LOGIN authentication failed: UGFzc3dvcmQ6, sasl_username=info@example.com",
       {{"ip", "203.0.113.9"}, {"user", "info@example.com"}, {"mech", "LOGIN"}},
       "Dec 15 10:01:00 mx postfix/smtpd[311]: warning: SASL authentication failure: Password "
       "verification failed"},
      {"postfix-auth-abort",
       "Dec 15 10:01:01 mx postfix/smtpd[312]: lost connection after AUTH from "
       "unknown[2001:db8::9]",
       {{"ip", "2001:db8::9"}},
       "Dec 15 10:01:01 mx postfix/smtpd[312]: lost connection after DATA from "
       "mail.example.net[198.51.100.1]"},
      {"postfix-auth-ok",
       "Dec 15 10:01:02 mx postfix/submission/smtpd[313]: 4XyZ1234: client=laptop[198.51.100.7], "
       "sasl_method=PLAIN, sasl_username=alice@example.com",
       {{"ip", "198.51.100.7"}, {"user", "alice@example.com"}},
       "Dec 15 10:01:02 mx postfix/smtpd[313]: 4XyZ1234: client=mail.example.net[198.51.100.1]"},
      {"postfix-non-smtp",
       "Dec 15 10:01:03 mx postfix/smtpd[314]: warning: non-SMTP command from "
       "unknown[203.0.113.9]: GET / HTTP/1.1",
       {{"ip", "203.0.113.9"}, {"command", "GET / HTTP/1.1"}},
       "Dec 15 10:01:03 mx postfix/smtpd[314]: warning: hostname nothing.example does not "
       "resolve to address 203.0.113.9"},
      {"postfix-reject",
       "Dec 15 10:01:04 mx postfix/smtpd[315]: NOQUEUE: reject: RCPT from unknown[203.0.113.9]: "
       "550 5.1.1 <nobody@example.com>: Recipient address rejected: User unknown in local "
       "recipient table; from=<x@spam.example> to=<nobody@example.com> proto=ESMTP "
       "helo=<spam.example>",
       {{"ip", "203.0.113.9"}, {"rcpt", "nobody@example.com"}, {"code", "550"}},
       "Dec 15 10:01:04 mx postfix/smtpd[315]: NOQUEUE: filter: RCPT from unknown[203.0.113.9]: "
       "<x>: Sender address triggers FILTER; from=<a> to=<b>"},
      {"postfix-reject-auth",
       "Dec 15 10:01:05 mx postfix/submission/smtpd[316]: NOQUEUE: reject: RCPT from "
       "laptop[198.51.100.7]: 554 5.7.1 <bob@elsewhere.example>: Recipient address rejected: "
       "Access denied; from=<alice@example.com> to=<bob@elsewhere.example> proto=ESMTP "
       "helo=<laptop>",
       {{"ip", "198.51.100.7"}, {"service", "submission"}},
       "Dec 15 10:01:05 mx postfix/smtpd[316]: NOQUEUE: reject: RCPT from unknown[203.0.113.9]: "
       "554 5.7.1 <x@y>: Relay access denied; from=<a@b> to=<x@y> proto=ESMTP helo=<h>"},
      {"postfix-relay-denied",
       "Dec 15 10:01:06 mx postfix/smtpd[317]: NOQUEUE: reject: RCPT from unknown[203.0.113.9]: "
       "454 4.7.1 <victim@elsewhere.example>: Relay access denied; from=<a@b.example> "
       "to=<victim@elsewhere.example> proto=ESMTP helo=<x>",
       {{"ip", "203.0.113.9"}, {"rcpt", "victim@elsewhere.example"}},
       ""},
      {"dovecot-auth-fail",
       "Dec 15 10:02:00 mx dovecot: imap-login: Disconnected (auth failed, 3 attempts in 12 "
       "secs): user=<info@example.com>, method=PLAIN, rip=203.0.113.9, lip=192.0.2.1, TLS, "
       "session=<abc>",
       {{"ip", "203.0.113.9"}, {"user", "info@example.com"}, {"attempts", "3"}, {"proto", "imap"}},
       "Dec 15 10:02:00 mx dovecot: imap-login: Disconnected (no auth attempts in 1 secs): "
       "user=<>, rip=203.0.113.9, lip=192.0.2.1"},
      {"dovecot-auth-fail",
       "Dec 15 10:02:00 mx dovecot: pop3-login: Login aborted: Connection closed (auth failed, 1 "
       "attempts in 2 secs) (auth_failed): user=<a@example.com>, method=PLAIN, rip=2001:db8::5, "
       "lip=2001:db8::1, session=<x>",
       {{"ip", "2001:db8::5"}, {"attempts", "1"}},
       ""},
      {"dovecot-login-ok",
       "Dec 15 10:02:01 mx dovecot: imap-login: Login: user=<alice@example.com>, method=PLAIN, "
       "rip=198.51.100.7, lip=192.0.2.1, mpid=4567, TLS, session=<def>",
       {{"ip", "198.51.100.7"}, {"user", "alice@example.com"}},
       "Dec 15 10:02:01 mx dovecot: imap(alice@example.com)<4567><def>: Logged out in=10 out=20"},
      {"dovecot-password-mismatch",
       "Dec 15 10:02:02 mx dovecot: auth: passwd-file(info@example.com,203.0.113.9,<ghi>): "
       "Password mismatch (SHA1 of given password: 5baa61)",
       {{"ip", "203.0.113.9"}, {"user", "info@example.com"}, {"password_hash", "5baa61"}},
       "Dec 15 10:02:02 mx dovecot: auth: passwd-file(info@example.com,203.0.113.9,<ghi>): "
       "Password mismatch"},
      {"mariadb-auth-fail",
       "2026-12-15 10:03:00 42 [Warning] Access denied for user 'root'@'203.0.113.9' (using "
       "password: YES)",
       {{"ip", "203.0.113.9"}, {"user", "root"}, {"time", "2026-12-15 10:03:00"}},
       "2026-12-15 10:03:00 42 [Warning] Access denied for user 'app'@'localhost' (using "
       "password: YES)"},
      {"mariadb-auth-fail",
       "2026-12-15T10:03:00.123456Z 8 [Note] [MY-010926] [Server] Access denied for user "
       "'admin'@'2001:db8::3' (using password: NO)",
       {{"ip", "2001:db8::3"}, {"password", "NO"}},
       ""},
      {"bind-transfer-denied",
       "15-Dec-2026 10:04:00.123 security: info: client @0x7f3a2c0e1e68 203.0.113.9#53211 "
       "(example.com): zone transfer 'example.com/AXFR/IN' denied",
       {{"ip", "203.0.113.9"}, {"zone", "example.com"}, {"time", "15-Dec-2026 10:04:00.123"}},
       "15-Dec-2026 10:04:00.123 xfer-out: info: client @0x7f 192.0.2.53#53211 (example.com): "
       "transfer of 'example.com/IN': AXFR started"},
      {"bind-transfer-denied",
       "Dec 15 10:04:00 ns1 named[812]: client @0x7f3a2c0e1e68 203.0.113.9#53211 (example.com): "
       "zone transfer 'example.com/AXFR/IN' denied",
       {{"ip", "203.0.113.9"}},
       ""},
      {"korvantile-refused",
       "2026-12-15 10:05:00 WARN  sign-in refused ip=203.0.113.9 user=admin",
       {{"ip", "203.0.113.9"}, {"user", "admin"}},
       "2026-12-15 10:05:00 INFO  signed in ip=198.51.100.7 user=alice"},
      {"korvantile-unblock-refused",
       "2026-12-15 10:05:01 WARN  unblock refused ip=203.0.113.9 reason=captcha",
       {{"ip", "203.0.113.9"}, {"reason", "captcha"}},
       "2026-12-15 10:05:01 INFO  unblocked ip=203.0.113.9"},
      {"http-backdoor-probe",
       nginx + "\"GET /wp-content/plugins/x/wso.php HTTP/1.1\" 404 153 \"-\" \"Mozilla/5.0\"",
       {{"ip", "203.0.113.9"},
        {"path", "/wp-content/plugins/x/wso.php"},
        {"method", "GET"},
        {"ua", "Mozilla/5.0"}},
       nginx + "\"GET /index.php HTTP/1.1\" 200 153 \"-\" \"Mozilla/5.0\""},
      {"http-secret-probe",
       "example.com:443 " + nginx + "\"GET /.git/config HTTP/1.1\" 404 0 \"-\" \"curl/8.0\"",
       {{"ip", "203.0.113.9"}, {"path", "/.git/config"}, {"vhost", "example.com"}},
       nginx + "\"GET /.well-known/acme-challenge/abc HTTP/1.1\" 200 10 \"-\" \"acme\""},
      {"http-secret-probe",
       nginx + "\"GET /.env HTTP/1.1\" 403 0 \"-\" \"-\"",
       {{"path", "/.env"}},
       nginx + "\"GET /environment HTTP/1.1\" 404 0 \"-\" \"-\""},
      {"http-secret-file",
       nginx + "\"GET /backup.sql.gz HTTP/1.1\" 404 0 \"-\" \"x\"",
       {{"path", "/backup.sql.gz"}, {"ua", "x"}},
       nginx + "\"GET /blog/backup-tips.html HTTP/1.1\" 200 10 \"-\" \"x\""},
      {"http-sqli-probe",
       nginx + "\"GET /item.php?id=1%20UNION%20SELECT%201,2,3-- HTTP/1.1\" 200 10 \"-\" \"x\"",
       {{"query", "id=1%20UNION%20SELECT%201,2,3--"}, {"path", "/item.php"}},
       nginx + "\"GET /search?q=union+station+selection HTTP/1.1\" 200 10 \"-\" \"x\""},
      {"http-sqli-probe",
       nginx + "\"GET /p?id=1'%20AND%20SLEEP(5)%23 HTTP/1.1\" 200 1 \"-\" \"x\"",
       {{"query", "id=1'%20AND%20SLEEP(5)%23"}},
       ""},
      {"http-tech-probe",
       nginx + "\"GET /jenkins/login HTTP/1.1\" 404 0 \"-\" \"x\"",
       {{"path", "/jenkins/login"}, {"status", "404"}},
       nginx + "\"GET /jenkins/login HTTP/1.1\" 200 0 \"-\" \"x\""},
      {"http-tech-probe",
       nginx + "\"POST /boaform/admin/formLogin HTTP/1.1\" 403 0 \"-\" \"x\"",
       {{"method", "POST"}},
       nginx + "\"GET /about HTTP/1.1\" 404 0 \"-\" \"x\""},
      {"wp-config-probe",
       nginx + "\"GET /wp-config.php.bak HTTP/1.1\" 404 0 \"-\" \"x\"",
       {{"path", "/wp-config.php.bak"}},
       nginx + "\"GET /wp-content/uploads/a.jpg HTTP/1.1\" 200 0 \"-\" \"x\""},
      {"wp-login-fail",
       nginx + "\"POST /wp-login.php HTTP/1.1\" 200 4200 \"-\" \"x\"",
       {{"path", "/wp-login.php"}, {"ua", "x"}},
       nginx + "\"GET /wp-login.php HTTP/1.1\" 200 4200 \"-\" \"x\""},
      {"wp-login-ok",
       nginx + "\"POST /blog/wp-login.php HTTP/2.0\" 302 0 \"-\" \"x\"",
       {{"path", "/blog/wp-login.php"}},
       nginx + "\"POST /wp-login.php HTTP/1.1\" 200 4200 \"-\" \"x\""},
  };
  // Built from the full set of loaded parsers, inline ones included, so an expression that does
  // not compile into the engine stops the test before a line is read.
  auto engine = parse::Engine::New(cfg_.parsers);
  ASSERT_TRUE(engine) << engine.error().message();
  std::map<std::string, int> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.parser) + ": " + c.line);
    const config::Parser* p = FindParser(c.parser);
    ASSERT_NE(p, nullptr);
    // Counts rows by parser name for the check after the loop.
    ++seen[c.parser];
    auto got = Capture(*engine, *p, c.line);
    // Must hold before the fields are read below, as got is dereferenced there.
    ASSERT_TRUE(got.has_value());
    // The index operator adds an empty value for a field that was not captured, so a missing field
    // shows up as "" against the wanted text. Fields captured beyond those in want are ignored.
    for (const auto& [field, value] : c.want) EXPECT_EQ((*got)[field], value) << field;
    if (!c.near_miss.empty()) {
      // Only the parser of this row has to refuse the line; another may well take it. The near
      // miss of wp-login-ok is the very line that wp-login-fail must match.
      EXPECT_FALSE(Capture(*engine, *p, c.near_miss).has_value()) << "near miss: " << c.near_miss;
    }
  }
  // The check in the other direction: the loop above only proves that the parsers named in the
  // table exist. A lookup in seen gives 0 for a name without a row, and EXPECT lets one run report
  // each parser that still needs a sample. Inline parsers are excused.
  for (const auto& p : cfg_.parsers) {
    if (!p->inline_) {
      EXPECT_GT(seen[p->name], 0) << p->name << " has no sample line";
    }
  }
}

}  // namespace
}  // namespace korvantile::shipped
