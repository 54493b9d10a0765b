// What a restart does to what the agent decided, end to end: the built
// program in a network namespace of its own with the real nft, on a tree
// that replays the last ten minutes at start (as tavrik init writes it).
// A kill -9 loses no ban decided from lines already read; a clean restart
// neither bans again what the operator unbanned nor lengthens a ban from
// lines already judged; a stop does not wait for a replay under way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/sqlite/connection.h"
#include "internal/testutil/agent_harness.h"
#include "internal/testutil/occurrences.h"
#include "internal/testutil/open_files.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::agentmain {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStoppingLine =
    "agent stopping — enforcement stays with the kernel, the hits are on disk";
constexpr const char* kPastRead = "read the logs' past";

std::string StampNow() {
  return timefmt::FormatRFC3339(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
          .time_since_epoch()
          .count());
}

// The offender of flood line i: 10.x.y.z, distinct for every i.
std::string Offender(int i) {
  return "10." + std::to_string((i >> 16) & 0xff) + "." + std::to_string((i >> 8) & 0xff) + "." +
         std::to_string(i & 0xff);
}

// auth.log as ssh on port 22 (and the inputs of more_logs), replayed ten
// minutes back at start; three dated failures within a minute ban for an
// hour.
void WriteReplayingTree(const testutil::AgentHarness& h, const std::string& more_logs = "") {
  h.Write("conf/agent.yaml", "logs:\n  - path: " + h.Path("logs/auth.log") +
                                 "\n    log: ssh\n    ports: [22]\n" + more_logs +
                                 "replay_on_start: 10m\n");
  h.Write("conf/parsers/refused.yaml",
          "parser: refused\nlog: ssh\nprefilter: 'Failed '\n"
          "regex: '^(?P<time>\\S+) Failed password for (?P<user>\\S+) from "
          "(?P<ip>[0-9A-Fa-f:.]+)$'\ntime_field: time\ntime_format: rfc3339\n");
  h.Write("conf/policies/hour.yaml", "policy: hour\ndurations: [1h, 1d]\nports: service\n");
  h.Write("conf/rules/refused.yaml",
          "rule: refused\nparsers: [refused]\nthreshold: 3/1m\nban: hour\nreport: none\n");
  h.Write("logs/auth.log", "");
}

// Three failures of each of n offenders, written at once.
void Flood(const testutil::AgentHarness& h, int n) {
  const std::string at = StampNow();
  std::string lines;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < n; ++i) {
      lines += at + " Failed password for root from " + Offender(i) + "\n";
    }
  }
  h.Append("logs/auth.log", lines);
}

sqlite::Connection Tool(const testutil::AgentHarness& h) {
  sqlite::OpenOptions options;
  options.path = h.StatePath();
  options.mode = sqlite::Mode::kReadWrite;
  auto conn = sqlite::Connection::Open(options);
  EXPECT_TRUE(conn.has_value()) << conn.error().message();
  return std::move(*conn);
}

// Asks the running agent as the tool does: a row in the command table.
int64_t Ask(const testutil::AgentHarness& h, std::string_view verb, std::string_view argument) {
  sqlite::Connection conn = Tool(h);
  EXPECT_TRUE(conn.Exec("INSERT INTO commands (verb, argument, requested_at) VALUES (?, ?, ?)",
                        verb, argument, static_cast<int64_t>(std::time(nullptr))));
  return conn.LastInsertRowid();
}

// The row's answer once done; nullopt while pending. `note` gets the result
// text whatever the state.
std::optional<std::string> Answer(const testutil::AgentHarness& h, int64_t id,
                                  std::string* note = nullptr) {
  sqlite::Connection conn = Tool(h);
  auto row = conn.QueryOne("SELECT done_at, result FROM commands WHERE id = ?", id);
  if (!row || !row->has_value()) return std::nullopt;
  if (note != nullptr) *note = std::string((**row).Text(1));
  if ((**row).IsNull(0)) return std::nullopt;
  return std::string((**row).Text(1));
}

// Every stored sanction's end by value, and how many rows each value has.
struct Rows {
  std::map<std::string, int64_t> end;
  std::map<std::string, int> count;
  std::set<std::string> lifted;
};
Rows ReadRows(const testutil::AgentHarness& h) {
  Rows out;
  auto state = h.State();
  if (!state) return out;
  auto rows = state->SanctionsAfter(0, 1'000'000);
  if (!rows) return out;
  for (const store::Sanction& s : *rows) {
    std::string v = s.value.addr().ToString();
    out.end[v] = store::UnixSeconds(s.end);
    ++out.count[v];
    if (!s.lifted_by.empty()) out.lifted.insert(v);
  }
  return out;
}

TEST(AgentRestartTest, ARestartKeepsWhatWasDecidedAndJudgesNothingTwice) {
  struct Case {
    std::string name;
    int offenders;
    int unbanned;       // the first ones, unbanned through the tool before the stop
    int stop;           // how the first run ends
    bool mid_flood;     // the stop comes at the first ban, else once all are banned
  };
  const Case cases[] = {
      {"kill -9 during a flood", 2000, 0, SIGKILL, true},
      {"a clean stop with bans in force", 40, 0, SIGTERM, false},
      {"unbans survive a kill -9", 6, 3, SIGKILL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KORVANTILE_AGENT_HARNESS(h);
    WriteReplayingTree(h);
    ASSERT_TRUE(h.Start().has_value());
    ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
    Flood(h, c.offenders);
    if (c.mid_flood) {
      ASSERT_TRUE(h.WaitForLine(" refused ban ").has_value()) << h.Stderr();
    } else {
      ASSERT_TRUE(testutil::Eventually([&] {
        return static_cast<int>(ReadRows(h).count.size()) == c.offenders;
      })) << h.Stderr();
    }
    std::vector<int64_t> asked;
    for (int i = 0; i < c.unbanned; ++i) asked.push_back(Ask(h, "unban", Offender(i)));
    for (int64_t id : asked) {
      std::optional<std::string> said;
      ASSERT_TRUE(testutil::Eventually([&] { return (said = Answer(h, id)).has_value(); }));
      EXPECT_TRUE(said->starts_with("unbanned, was until ")) << *said;
    }
    if (c.unbanned > 0) {
      // The lifts are committed and flushed before the kill.
      ASSERT_TRUE(testutil::Eventually([&] {
        return static_cast<int>(ReadRows(h).lifted.size()) == c.unbanned &&
               h.Table().find(Offender(0) + " . 22") == std::string::npos;
      })) << h.Stderr();
    }
    h.Stop(c.stop);
    const Rows before = ReadRows(h);

    ASSERT_TRUE(h.Start().has_value());
    auto past = h.WaitForLine(kPastRead);
    ASSERT_TRUE(past.has_value()) << h.Stderr();
    const int missing = c.offenders - static_cast<int>(before.count.size());
    EXPECT_NE(past->find(" acted_on=" + std::to_string(missing) + " "), std::string::npos)
        << *past;
    ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
    // Every offender is banned once, in the state file and in the kernel,
    // except those the operator unbanned.
    ASSERT_TRUE(testutil::Eventually([&] {
      return static_cast<int>(ReadRows(h).count.size()) == c.offenders;
    })) << h.Stderr();
    std::string table;
    ASSERT_TRUE(testutil::Eventually([&] {
      table = h.Table();
      return testutil::Occurrences(table, " . 22") >= static_cast<size_t>(c.offenders - c.unbanned);
    })) << table;
    const Rows after = ReadRows(h);
    for (int i = 0; i < c.offenders; ++i) {
      const std::string v = Offender(i);
      SCOPED_TRACE(v);
      ASSERT_EQ(after.count.at(v), 1);
      EXPECT_EQ(after.lifted.contains(v), i < c.unbanned);
      EXPECT_EQ(table.find(v + " . 22") != std::string::npos, i >= c.unbanned);
      // What the first run wrote down is not lengthened.
      if (before.end.contains(v)) {
        EXPECT_EQ(after.end.at(v), before.end.at(v));
      }
    }
    EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
    const std::string err = h.Stderr();
    // Bans only for what was lost; the lines are not read again by the
    // followers, which start where the replay ended.
    EXPECT_EQ(testutil::Occurrences(err, " refused ban "), static_cast<size_t>(missing)) << err;
    EXPECT_EQ(testutil::Occurrences(err, " refused extend "), 0u) << err;
    EXPECT_EQ(testutil::Occurrences(err, " refused again "), 0u) << err;
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
  }
}

// What no run judged is judged at the next start, per rule: an address
// banned on the ssh port by one rule has its ban widened to every port for
// a month by the probe rule, for a probe it made before that ban in a log
// the first run never read, as a fresh address is banned for it; the lines
// the first run judged lengthen nothing. A named pipe under the sites'
// pattern is passed over with one warning, and the rest of the past is read.
TEST(AgentRestartTest, ARestartJudgesPerRuleWhatNoRunJudged) {
  KORVANTILE_AGENT_HARNESS(h);
  WriteReplayingTree(h, "  - path: " + h.Path("logs/sites/*.log") +
                            "\n    log: http\n    ports: [80]\n");
  h.Write("conf/parsers/probe.yaml",
          "parser: probe\nlog: http\nprefilter: ' GET '\n"
          "regex: '^(?P<time>\\S+) (?P<ip>[0-9A-Fa-f:.]+) GET /phpmyadmin/ 404$'\n"
          "time_field: time\ntime_format: rfc3339\n");
  h.Write("conf/policies/month.yaml", "policy: month\ndurations: [30d]\nports: all\n");
  h.Write("conf/rules/probe.yaml",
          "rule: probe\nparsers: [probe]\nthreshold: 1/1m\nban: month\nreport: none\n");
  h.Write("logs/sites/shop.log", "");
  const std::string banned = "198.51.100.103";
  const std::string fresh = "198.51.100.104";

  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  const std::string at = StampNow();
  h.Append("logs/auth.log", at + " Failed password for root from " + banned + "\n" + at +
                                " Failed password for root from " + banned + "\n" + at +
                                " Failed password for root from " + banned + "\n");
  ASSERT_TRUE(testutil::Eventually([&] { return ReadRows(h).count.contains(banned); }))
      << h.Stderr();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();

  const int64_t earlier = std::time(nullptr) - 150;
  h.Write("logs/sites/old.log",
          timefmt::FormatRFC3339(earlier) + " " + banned + " GET /phpmyadmin/ 404\n" +
              timefmt::FormatRFC3339(earlier) + " " + fresh + " GET /phpmyadmin/ 404\n");
  ASSERT_EQ(::mkfifo(h.Path("logs/sites/pipe.log").c_str(), 0644), 0);
  ASSERT_TRUE(h.Start().has_value());
  auto past = h.WaitForLine(kPastRead);
  ASSERT_TRUE(past.has_value()) << h.Stderr();
  EXPECT_NE(past->find(" acted_on=2 "), std::string::npos) << *past;
  EXPECT_NE(past->find(" judged_before=1 "), std::string::npos) << *past;
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  // Both on every port, for a month (an element of every port is the
  // address alone).
  const int64_t month = std::time(nullptr) + 29 * 86400;
  ASSERT_TRUE(testutil::Eventually([&] {
    const Rows rows = ReadRows(h);
    const std::string table = h.Table();
    return rows.end.contains(fresh) && rows.end.at(banned) > month &&
           rows.end.at(fresh) > month && table.find(banned + " timeout") != std::string::npos &&
           table.find(fresh + " timeout") != std::string::npos;
  })) << h.Stderr() << h.Table();
  const Rows after = ReadRows(h);
  EXPECT_EQ(after.count.at(banned), 1);
  EXPECT_EQ(after.count.at(fresh), 1);
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  const std::string err = h.Stderr();
  EXPECT_EQ(testutil::Occurrences(err, " refused extend "), 0u) << err;
  EXPECT_EQ(testutil::Occurrences(err, " refused again "), 0u) << err;
  EXPECT_EQ(testutil::Occurrences(err, "log input is not a regular file — not read"), 1u) << err;
  EXPECT_EQ(err.find("reading the logs' past failed"), std::string::npos) << err;
  EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
}

// A replay under way takes the stop: asked through the tool, its row stays
// pending and says why; at start, the agent stops as promptly.
TEST(AgentRestartTest, AStopDoesNotWaitForAReplay) {
  struct Case {
    std::string name;
    bool on_start;
  };
  const Case cases[] = {{"asked through the tool", false}, {"at start", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KORVANTILE_AGENT_HARNESS(h);
    WriteReplayingTree(h);
    if (!c.on_start) {
      h.Write("conf/agent.yaml", "logs:\n  - path: " + h.Path("logs/auth.log") +
                                     "\n    log: ssh\n    ports: [22]\n");
    }
    // Enough lines that judging them takes far longer than the stop may.
    Flood(h, 200'000);
    const std::string log = std::filesystem::canonical(h.Path("logs/auth.log"));
    ASSERT_TRUE(h.Start().has_value());
    int64_t id = 0;
    if (c.on_start) {
      ASSERT_TRUE(h.WaitForLine("restoring enforcement from store").has_value()) << h.Stderr();
    } else {
      ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
      id = Ask(h, "replay", "");
      // Taken up at a housekeeping pass: the replay opens the log beside its
      // follower.
      ASSERT_TRUE(testutil::Eventually([&] { return testutil::OpenedTimes(h.Pid(), log) >= 2; },
                                       testutil::kPatience, 20ms))
          << h.Stderr();
    }
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    const std::string err = h.Stderr();
    EXPECT_NE(err.find(kStoppingLine), std::string::npos) << err;
    if (c.on_start) {
      EXPECT_NE(err.find("stopped while reading the logs' past — nothing decided from it"),
                std::string::npos)
          << err;
      EXPECT_EQ(testutil::Occurrences(err, " refused ban "), 0u) << err;
    } else {
      std::string note;
      EXPECT_EQ(Answer(h, id, &note), std::nullopt);
      EXPECT_EQ(note,
                "stopped with the agent before it ended — it runs again when the agent next "
                "starts");
      EXPECT_NE(err.find("replay stopped with the agent — its command stays pending for the next "
                         "start"),
                std::string::npos)
          << err;
    }
  }
}

}  // namespace
}  // namespace korvantile::agentmain
