// Log lines become bans in the running agent, end to end: the built program
// in a network namespace of its own with the real nft, following the log
// files of a temporary tree.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <thread>

#include "internal/store/sanction_value.h"
#include "internal/testutil/agent_harness.h"
#include "internal/testutil/occurrences.h"
#include "internal/timefmt/civil.h"
#include "internal/timefmt/timefmt.h"
#include "shipped/shipped.h"

namespace korvantile::agentmain {
namespace {

using namespace std::chrono_literals;

std::string NowRFC3339() {
  return timefmt::FormatRFC3339(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
          .time_since_epoch()
          .count());
}

void WriteTree(const testutil::AgentHarness& h) {
  h.Write("conf/agent.yaml",
          "logs:\n"
          "  - path: " +
              h.Path("logs/auth.log") +
              "\n    log: ssh\n    ports: [22]\n"
              "  - path: " +
              h.Path("logs/web.log") +
              "\n    log: web\n    ports: [443]\n"
              "  - path: " +
              h.Path("logs/access.log") +
              "\n    attribution: '$time_iso8601 $remote_addr $remote_port \"$request\" $host'\n");
  h.Write("conf/parsers/ssh-fail.yaml",
          "parser: ssh-fail\nlog: ssh\nprefilter: Failed\n"
          "regex: 'Failed password for (?P<user>\\S+) from (?P<ip>\\S+)'\n");
  h.Write("conf/parsers/probe.yaml",
          "parser: probe\nlog: ssh\nprefilter: probe\nregex: 'probe from (?P<ip>\\S+)'\n");
  h.Write("conf/parsers/wp-fail.yaml",
          "parser: wp-fail\nlog: web\nprefilter: wp-login\n"
          "regex: '^(?P<time>\\S+) (?P<ip>\\S+) (?P<method>POST) (?P<path>/wp-login.php)'\n"
          "time_field: time\ntime_format: rfc3339\n");
  h.Write("conf/policies/auth.yaml",
          "policy: auth\ndurations: [1h, 4h]\nports: service\nmemory: 30d\n");
  h.Write("conf/policies/nets.yaml", "policy: nets\ndurations: [2h]\nports: all\n");
  h.Write("conf/rules/ssh.yaml",
          "rule: ssh\nparsers: [ssh-fail]\nthreshold: 3/1m\nban: auth\nreport: none\n");
  h.Write("conf/rules/nets.yaml",
          "rule: nets\nparsers: [probe]\ncount: range:/24\nthreshold: 3/1m\nban: nets\n"
          "report: none\n");
  h.Write("conf/rules/web.yaml",
          "rule: web\nparsers: [wp-fail]\nthreshold: 3/1m\nban: auth\nreport: none\n");
  h.Write("logs/auth.log", "");
  h.Write("logs/web.log", "");
  h.Write("logs/access.log", "");
}

// The offender was banned two days ago: within the policy's memory.
void StoreEarlierBan(const testutil::AgentHarness& h, std::string_view value) {
  h.Write("state/.keep", "");
  auto s = store::Store::Open(h.StatePath());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  store::Sanction ban;
  ban.value = *store::ParseValue(value);
  ban.origin = "ssh";
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ban.start = now - 48h;
  ban.end = now - 47h;
  ban.enforced = true;
  ASSERT_TRUE(s->AddSanction(ban).has_value());
}

TEST(AgentBansTest, LinesBecomeBansInTheKernelTheStateFileAndTheLog) {
  KORVANTILE_AGENT_HARNESS(h);
  WriteTree(h);
  StoreEarlierBan(h, "192.0.2.7");
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();

  // A repeat offender's second ban takes the ladder's second rung.
  for (int i = 0; i < 3; ++i)
    h.Append("logs/auth.log", "Failed password for root from 192.0.2.7\n");
  auto ban = h.WaitForLine(" ssh ban 192.0.2.7:22 4h");
  ASSERT_TRUE(ban.has_value()) << h.Stderr();

  // A range rule bans the range on every port.
  for (int i = 1; i <= 3; ++i) {
    h.Append("logs/auth.log", "probe from 198.51.100." + std::to_string(i) + "\n");
  }
  ASSERT_TRUE(h.WaitForLine(" nets ban 198.51.100.0/24 2h").has_value()) << h.Stderr();

  // The web server's access log gives the attacking requests their port.
  const std::string at = NowRFC3339();
  h.Append("logs/access.log",
           at + " 192.0.2.50 50123 \"POST /wp-login.php HTTP/1.1\" shop.example\n");
  for (int i = 0; i < 3; ++i) h.Append("logs/web.log", at + " 192.0.2.50 POST /wp-login.php\n");
  ASSERT_TRUE(h.WaitForLine(" web ban 192.0.2.50:443 ").has_value()) << h.Stderr();

  // The kernel holds what the log said, once the flush after the ban ran.
  std::string table;
  (void)testutil::Eventually(
      [&] {
        table = h.Table();
        return table.find("192.0.2.50 . 443") != std::string::npos;
      },
      testutil::kPatience);
  EXPECT_NE(table.find("192.0.2.7 . 22"), std::string::npos) << table;
  EXPECT_NE(table.find("198.51.100.0/24"), std::string::npos) << table;
  EXPECT_NE(table.find("192.0.2.50 . 443"), std::string::npos) << table;
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  EXPECT_EQ(h.Stderr().find("ERROR"), std::string::npos) << h.Stderr();

  auto state = h.State();
  ASSERT_TRUE(state.has_value()) << state.error().message();
  auto rows = state->SanctionsForValue("192.0.2.7/32");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(store::UnixSeconds(rows->front().end) - store::UnixSeconds(rows->front().start),
            4 * 3600);
  EXPECT_EQ(rows->front().hits, 3);
  auto web = state->SanctionsForValue("192.0.2.50/32");
  ASSERT_TRUE(web.has_value());
  ASSERT_EQ(web->size(), 1u);
  auto evidence = state->EvidenceFor(web->front().id);
  ASSERT_TRUE(evidence.has_value());
  ASSERT_FALSE(evidence->empty());
  EXPECT_EQ(evidence->front().fields.at("src_port"), "50123");
  EXPECT_EQ(evidence->front().fields.at("host"), "shop.example");
}

// A flood: thousands of offenders at once, each banned, in the state file
// and in the kernel once, whatever piece of a flush was still applying
// while the agent read on.
TEST(AgentBansTest, AFloodIsInTheKernelWholeAndOnce) {
  constexpr int kOffenders = 5000;
  KORVANTILE_AGENT_HARNESS(h);
  WriteTree(h);
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  std::string flood;
  for (int i = 0; i < kOffenders; ++i) {
    const std::string line = "Failed password for root from 10.9." + std::to_string(i / 256) + "." +
                             std::to_string(i % 256) + "\n";
    flood += line + line + line;
  }
  h.Append("logs/auth.log", flood);
  std::string table;
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        table = h.Table();
        return testutil::Occurrences(table, " . 22 timeout") ==
               static_cast<std::size_t>(kOffenders);
      },
      testutil::kPatience))
      << testutil::Occurrences(table, " . 22 timeout");
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  EXPECT_EQ(testutil::Occurrences(h.Table(), " . 22 timeout"),
            static_cast<std::size_t>(kOffenders));
  EXPECT_EQ(h.Stderr().find("ERROR"), std::string::npos) << h.Stderr();
  EXPECT_EQ(h.Stderr().find("nftables refused"), std::string::npos) << h.Stderr();
  auto state = h.State();
  ASSERT_TRUE(state.has_value()) << state.error().message();
  auto rows = state->SanctionsAfter(0, 2 * kOffenders);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), static_cast<std::size_t>(kOffenders));
}

// A range rule limited to ports: the ban is in the kernel with its port,
// and the same range again within the window is absorbed by it.
TEST(AgentBansTest, ARangeLimitedToPortsIsHeldWithItsPort) {
  KORVANTILE_AGENT_HARNESS(h);
  WriteTree(h);
  h.Write("conf/rules/nets.yaml",
          "rule: nets\nparsers: [probe]\ncount: range:/24\nthreshold: 3/1m\nban: auth\n"
          "report: none\n");
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  for (int i = 1; i <= 3; ++i) {
    h.Append("logs/auth.log", "probe from 203.0.113." + std::to_string(i) + "\n");
  }
  ASSERT_TRUE(h.WaitForLine(" nets ban 203.0.113.0:22 ").has_value()) << h.Stderr();
  ASSERT_TRUE(testutil::Eventually([&] {
    return h.Table().find("203.0.113.0/24 . 22 timeout") != std::string::npos;
  })) << h.Table();
  for (int i = 4; i <= 6; ++i) {
    h.Append("logs/auth.log", "probe from 203.0.113." + std::to_string(i) + "\n");
  }
  ASSERT_TRUE(h.WaitForLine(" nets again 203.0.113.0:22").has_value()) << h.Stderr();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  EXPECT_EQ(testutil::Occurrences(h.Table(), "203.0.113.0/24 . 22 timeout"), 1u) << h.Table();
  EXPECT_EQ(h.Stderr().find("ERROR"), std::string::npos) << h.Stderr();
}

// The shipped ssh rule takes points back for a login that works, and
// still bans a password guesser at its third refusal, not after the half
// minute a verdict on lines out of order waits; a user who mistypes once
// and then logs in is not banned.
TEST(AgentBansTest, TheShippedSshRuleBansAtTheThirdRefusal) {
  KORVANTILE_AGENT_HARNESS(h);
  ASSERT_TRUE(shipped::Write(h.ConfigDir()).has_value());
  h.Write("conf/agent.yaml",
          "logs:\n  - path: " + h.Path("logs/auth.log") + "\n    log: ssh\n    ports: [22]\n");
  h.Write("logs/auth.log", "");
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();

  const auto stamp = [] {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return timefmt::FormatRFC3339(now.time_since_epoch().count());
  };
  h.Append("logs/auth.log",
           stamp() + " demo sshd[2001]: Failed password for bob from 192.0.2.10 port 40001 ssh2\n" +
               stamp() +
               " demo sshd[2001]: Accepted password for bob from 192.0.2.10 port 40001 ssh2\n");
  const auto first = std::chrono::steady_clock::now();
  for (int port = 50001; port <= 50003; ++port) {
    h.Append("logs/auth.log", stamp() + " demo sshd[2002]: Failed password for alice from " +
                                  "198.51.100.23 port " + std::to_string(port) + " ssh2\n");
  }
  // Well within the half minute a waiting verdict would take, on a loaded
  // machine too.
  EXPECT_TRUE(testutil::Eventually(
      [&] { return h.Table().find("198.51.100.23") != std::string::npos; }, 15s))
      << h.Stderr();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - first);
  ::testing::Test::RecordProperty("ban_after_ms", static_cast<int>(took.count()));
  EXPECT_EQ(h.Table().find("192.0.2.10"), std::string::npos) << h.Table();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
}

// The stamp of auth.log at a Unix second: rsyslog's RFC 3339 with
// microseconds as Debian's rsyslog.conf writes it, or the classic stamp.
std::string AuthStamp(int64_t at, bool rfc3339) {
  // The classic stamp is written, and read, in the local zone.
  const int64_t nanos = at * 1'000'000'000;
  const timefmt::Civil c =
      timefmt::ToCivil(rfc3339 ? timefmt::Time{.unix_nanos = nanos} : timefmt::InLocalZone(nanos));
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  if (rfc3339) {
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.643078+00:00",
                  static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  } else {
    std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d", kMonths[c.month - 1], c.day, c.hour,
                  c.minute, c.second);
  }
  return buf;
}

// The values of the stored sanctions.
std::set<std::string> Sanctioned(const testutil::AgentHarness& h) {
  std::set<std::string> out;
  auto state = h.State();
  if (!state) return out;
  auto rows = state->SanctionsAfter(0, 1000);
  if (!rows) return out;
  for (const store::Sanction& s : *rows) out.insert(s.value.addr().ToString());
  return out;
}

// What sshd wrote while the agent was down is judged at its start, whichever
// stamp rsyslog gave auth.log: a root guesser is banned from the replay, a
// user who mistyped once and logged in is not. Then, live, four failures
// written 40 s apart and read at once are dated as written and stay below
// the shipped rule's three a minute.
TEST(AgentBansTest, TheShippedRulesDateBothStampsInTheReplayAtStartAndLive) {
  for (const bool rfc3339 : {true, false}) {
    SCOPED_TRACE(rfc3339 ? "RFC 3339 stamps" : "classic stamps");
    KORVANTILE_AGENT_HARNESS(h);
    ASSERT_TRUE(shipped::Write(h.ConfigDir()).has_value());
    h.Write("conf/agent.yaml", "logs:\n  - path: " + h.Path("logs/auth.log") +
                                   "\n    log: ssh\n    ports: [22]\nreplay_on_start: 10m\n");
    const int64_t now = std::time(nullptr);
    auto line = [&](int64_t at, const std::string& text) {
      return AuthStamp(at, rfc3339) + " mx1 sshd[" + std::to_string(200 + at % 97) + "]: " + text +
             "\n";
    };
    std::string past;
    const int64_t t0 = now - 300;
    past += line(t0, "Failed password for alice from 198.51.100.40 port 55833 ssh2");
    past += line(t0 + 1,
                 "Connection closed by authenticating user alice 198.51.100.40 port 55833 "
                 "[preauth]");
    past += line(t0 + 2, "Accepted password for alice from 198.51.100.40 port 58763 ssh2");
    for (int i = 0; i < 6; ++i) {
      const std::string port = std::to_string(39449 + i);
      past +=
          line(t0 + 10 + 5 * i, "Failed password for root from 203.0.113.5 port " + port + " ssh2");
      past += line(t0 + 11 + 5 * i,
                   "Connection closed by authenticating user root 203.0.113.5 "
                   "port " +
                       port + " [preauth]");
    }
    h.Write("logs/auth.log", past);

    ASSERT_TRUE(h.Start().has_value());
    auto read = h.WaitForLine("read the logs' past");
    ASSERT_TRUE(read.has_value()) << h.Stderr();
    EXPECT_EQ(read->find(" acted_on=0 "), std::string::npos) << *read;
    ASSERT_TRUE(testutil::Eventually([&] {
      return h.Table().find("203.0.113.5 . 22") != std::string::npos;
    })) << h.Table()
        << h.Stderr();
    EXPECT_EQ(Sanctioned(h), std::set<std::string>{"203.0.113.5"});

    const int64_t t1 = std::time(nullptr);
    std::string live;
    for (int i = 0; i < 4; ++i) {
      live += line(t1 - 120 + 40 * i, "Failed password for alice from 198.51.100.41 port " +
                                          std::to_string(41000 + i) + " ssh2");
    }
    for (int i = 0; i < 3; ++i) {
      live += line(t1, "Failed password for root from 192.0.2.66 port " +
                           std::to_string(42000 + i) + " ssh2");
    }
    h.Append("logs/auth.log", live);
    // The lines are judged in order: once the last one has banned, the
    // spaced failures before it have been judged too.
    ASSERT_TRUE(testutil::Eventually([&] { return Sanctioned(h).contains("192.0.2.66"); }))
        << h.Stderr();
    EXPECT_FALSE(Sanctioned(h).contains("198.51.100.41")) << h.Stderr();
    EXPECT_EQ(h.Table().find("198.51.100.40"), std::string::npos) << h.Table();
    EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  }
}

}  // namespace
}  // namespace korvantile::agentmain
