#include "internal/replay/replay.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/load.h"
#include "internal/duration/duration.h"
#include "internal/replay/gzip_testing.h"
#include "internal/testutil/temp_dir.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::replay {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using duration::kMinute;

int64_t T(std::string_view rfc3339) { return timefmt::ParseRFC3339(rfc3339)->unix_nanos; }

const int64_t kNow = T("2026-12-16T12:00:00Z");

// A stand-in journalctl, first on PATH: prints UNIT.json of its directory
// for the unit after -u (or of its _SYSTEMD_UNIT= match) and exits with UNIT.status (0 when absent); with a
// file UNIT.hang it then leaves UNIT.started and waits a minute instead.
constexpr const char* kJournalctl = R"SH(#!/bin/sh
unit=""
while [ $# -gt 0 ]; do
  case "$1" in -u) unit="$2" ;; _SYSTEMD_UNIT=*) unit="${1#_SYSTEMD_UNIT=}" ;; esac
  shift
done
dir=$(dirname "$0")
cat "$dir/$unit.json" 2>/dev/null
if [ -e "$dir/$unit.hang" ]; then touch "$dir/$unit.started"; exec sleep 60; fi
exit "$(cat "$dir/$unit.status" 2>/dev/null || echo 0)"
)SH";

std::string Record(std::string_view cursor, int64_t unix_nanos, std::string_view message) {
  return R"({"__CURSOR":")" + std::string(cursor) + R"(","__REALTIME_TIMESTAMP":")" +
         std::to_string(unix_nanos / 1000) + R"(","SYSLOG_IDENTIFIER":"sshd","MESSAGE":")" +
         std::string(message) + "\"}\n";
}

// Parsers of three categories: dated ssh failures, undated ssh probes, dated
// web requests, undated mail failures that no rule counts; a rule over the failures that bans for
// an hour at the first line, and one over the probes with no ban.
constexpr const char* kParsers[][2] = {
    {"parsers/fail.yaml",
     "parser: fail\nlog: ssh\nprefilter: 'fail from'\n"
     "regex: '^(?P<time>\\S+) fail from (?P<ip>\\S+)$'\ntime_field: time\ntime_format: rfc3339\n"},
    {"parsers/probe.yaml",
     "parser: probe\nlog: ssh\nprefilter: 'probe from'\nregex: 'probe from (?P<ip>\\S+)$'\n"},
    {"parsers/web.yaml",
     "parser: web\nlog: http\nprefilter: GET\n"
     "regex: '(?P<time>\\d{4}-\\S+) (?P<ip>\\S+) GET'\ntime_field: time\ntime_format: rfc3339\n"},
    {"parsers/mailer.yaml",
     "parser: mailer\nlog: mail\nprefilter: 'auth failed'\nregex: '(?P<ip>\\S+) auth failed'\n"},
    {"policies/short.yaml", "policy: short\ndurations: [1h]\nports: all\n"},
    {"rules/ssh.yaml", "rule: ssh\nparsers: [fail]\nthreshold: 1/1m\nban: short\nreport: none\n"},
    {"rules/probes.yaml", "rule: probes\nparsers: [probe]\nthreshold: 1/1m\nreport: none\n"},
    {"rules/web.yaml", "rule: web\nparsers: [web]\nthreshold: 1/1m\nban: short\nreport: none\n"},
};

class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    for (const auto& [file, text] : kParsers) dir_.Write(std::string("conf/") + file, text);
    dir_.Write("bin/journalctl", kJournalctl);
    ASSERT_EQ(::chmod(dir_.File("bin/journalctl").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.File("bin") + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // Loads the tree with the given log inputs of agent.yaml.
  config::Config Load(const std::string& logs) {
    dir_.Write("conf/agent.yaml", "logs:\n" + logs);
    config::LoadOptions options;
    options.preset_dir = "";
    auto cfg = config::Load(dir_.File("conf"), options);
    EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().Text());
    return cfg ? std::move(*cfg) : config::Config{};
  }
  std::string FileInput(const std::string& rel, std::string_view log) {
    return "  - path: " + dir_.File(rel) + "\n    log: " + std::string(log) + "\n";
  }
  static std::string UnitInput(std::string_view unit, std::string_view log = "ssh") {
    return "  - unit: " + std::string(unit) + "\n    log: " + std::string(log) + "\n";
  }
  void Journal(std::string_view unit, const std::string& records) {
    dir_.Write("bin/" + std::string(unit) + ".json", records);
  }
  Report MustRun(const config::Config& cfg, Options options) {
    if (options.now_unix_nanos == 0) options.now_unix_nanos = kNow;
    auto report = replay::Run(cfg, options);
    EXPECT_TRUE(report) << report.error().message();
    return report ? std::move(*report) : Report{};
  }

  testutil::TempDir dir_;
  std::string old_path_;
};

TEST_F(ReplayTest, RotatedSiblingsFollowTheirFile) {
  // The brackets in the name of a file the pattern found stand for
  // themselves: auth1.log.1 is no sibling of auth[1].log.
  dir_.Write("logs/auth[1].log", "2026-12-16T11:50:00Z fail from 203.0.113.1\n");
  dir_.Write("logs/auth[1].log.1", "2026-12-16T11:40:00Z fail from 203.0.113.2\n");
  dir_.Write("logs/auth[1].log.2.gz", Gzip("2026-12-16T11:30:00Z fail from 203.0.113.3\n"
                                           "2026-12-16T11:31:00Z fail from 203.0.113.4\n"));
  dir_.Write("logs/auth[1].log.next", "2026-12-16T11:55:00Z fail from 203.0.113.5\n");
  dir_.Write("logs/auth1.log.1", "2026-12-16T11:56:00Z fail from 203.0.113.6\n");
  const config::Config cfg = Load(FileInput("logs/*.log", "ssh"));
  struct Case {
    bool rotated;
    std::vector<std::string> files;
    int64_t lines;
  };
  const Case cases[] = {
      {false, {dir_.File("logs/auth[1].log")}, 1},
      {true,
       {dir_.File("logs/auth[1].log"), dir_.File("logs/auth[1].log.1"),
        dir_.File("logs/auth[1].log.2.gz")},
       4},
  };
  for (const Case& c : cases) {
    Options options;
    options.rotated = c.rotated;
    const Report r = MustRun(cfg, options);
    EXPECT_EQ(r.files, c.files) << c.rotated;
    EXPECT_EQ(r.lines, c.lines) << c.rotated;
    EXPECT_EQ(r.hits, c.lines) << c.rotated;
    EXPECT_EQ(static_cast<int64_t>(r.verdicts.size()), c.lines) << c.rotated;
    // Only the current file has a position; siblings are read whole.
    EXPECT_EQ(r.file_pos.size(), 1u) << c.rotated;
  }
}

TEST_F(ReplayTest, RuleFilterReadsItsCategoriesAndEveryUnit) {
  dir_.Write("logs/auth.log", "2026-12-16T11:50:00Z fail from 203.0.113.1\n");
  dir_.Write("logs/access.log", "2026-12-16T11:50:00Z 198.51.100.1 GET /\n");
  Journal("postfix.service", Record("c1", T("2026-12-16T11:51:00Z"), "198.51.100.9 auth failed") +
                                 Record("c2", T("2026-12-16T11:52:00Z"), "started"));
  const config::Config cfg =
      Load(FileInput("logs/auth.log", "ssh") + FileInput("logs/access.log", "http") +
           UnitInput("postfix.service", "mail"));
  Options options;
  options.rule = "ssh";
  const Report r = MustRun(cfg, options);
  EXPECT_THAT(r.files, ElementsAre(dir_.File("logs/auth.log"), "journald:postfix.service"));
  EXPECT_EQ(r.lines, 3);
  EXPECT_EQ(r.hits, 2);  // the unit's request is matched too, though no chosen rule counts it
  ASSERT_EQ(r.verdicts.size(), 1u);
  EXPECT_EQ(r.verdicts[0].rule, "ssh");
  EXPECT_EQ(r.verdicts[0].offender, "203.0.113.1");
  EXPECT_THAT(r.by_rule, ElementsAre(std::pair<const std::string, int64_t>("ssh", 1)));

  options.rule = "nothing";
  auto failed = replay::Run(cfg, options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "replay: no rule named \"nothing\"");
}

TEST_F(ReplayTest, APathIsReadOnceUnderItsFirstInput) {
  // The line is a web request: matched only when the file is read as http.
  dir_.Write("logs/a.log", "2026-12-16T11:50:00Z 198.51.100.1 GET /\n");
  struct Case {
    const char* name;
    std::string logs;
    std::string rule;
    std::vector<std::string> files;
    int64_t hits;
  };
  const Case cases[] = {
      {"pattern, then the plain path",
       FileInput("logs/*.log", "ssh") + FileInput("logs/a.log", "http"),
       "",
       {dir_.File("logs/a.log")},
       0},
      {"first input's category not wanted",
       FileInput("logs/*.log", "ssh") + FileInput("logs/a.log", "http"),
       "web",
       {},
       0},
      {"first input's category wanted",
       FileInput("logs/*.log", "http") + FileInput("logs/a.log", "ssh"),
       "web",
       {dir_.File("logs/a.log")},
       1},
  };
  for (const Case& c : cases) {
    const config::Config cfg = Load(c.logs);
    Options options;
    options.rule = c.rule;
    const Report r = MustRun(cfg, options);
    EXPECT_EQ(r.files, c.files) << c.name;
    EXPECT_EQ(r.hits, c.hits) << c.name;
  }
}

TEST_F(ReplayTest, FileLinesNeedTheirOwnTimeJournalEntriesHaveOne) {
  dir_.Write("logs/auth.log", "probe from 203.0.113.1\n");
  const int64_t at = T("2026-12-16T11:30:00Z");
  Journal("sshd.service", Record("c1", at, "probe from 203.0.113.2"));
  {
    const Report r = MustRun(Load(FileInput("logs/auth.log", "ssh")), {});
    EXPECT_EQ(r.hits, 1);
    EXPECT_EQ(r.undated, 1);
    EXPECT_EQ(r.oldest, 0);
    EXPECT_THAT(r.verdicts, IsEmpty());
  }
  const Report r = MustRun(Load(UnitInput("sshd.service")), {});
  EXPECT_EQ(r.hits, 1);
  EXPECT_EQ(r.undated, 0);
  EXPECT_EQ(r.oldest, at);
  EXPECT_EQ(r.newest, at);
  ASSERT_EQ(r.verdicts.size(), 1u);
  EXPECT_EQ(r.verdicts[0].offender, "203.0.113.2");
  EXPECT_EQ(r.verdicts[0].at, at);
  // The rule of the probes bans nothing.
  EXPECT_EQ(r.no_sanction, 1);
  EXPECT_EQ(r.verdicts[0].ends, 0);
  EXPECT_FALSE(r.verdicts[0].in_force);
}

TEST_F(ReplayTest, VerdictsAreJudgedAgainstTheFirstRung) {
  // Written out of order: verdicts come sorted by their time.
  dir_.Write("logs/auth.log",
             "2026-12-16T11:01:00Z fail from 203.0.113.1\n"  // 59 minutes before now
             "2026-12-16T10:59:00Z fail from 203.0.113.2\n"  // 61 minutes before now
             "2026-12-16T11:59:00Z probe from 203.0.113.3\n");
  const config::Config cfg = Load(FileInput("logs/auth.log", "ssh"));
  const Report r = MustRun(cfg, {});
  ASSERT_EQ(r.verdicts.size(), 2u);
  const Verdict& lapsed = r.verdicts[0];
  const Verdict& in_force = r.verdicts[1];
  EXPECT_EQ(lapsed.offender, "203.0.113.2");
  EXPECT_EQ(lapsed.ends, T("2026-12-16T11:59:00Z"));
  EXPECT_FALSE(lapsed.in_force);
  EXPECT_EQ(in_force.offender, "203.0.113.1");
  EXPECT_EQ(in_force.ends, T("2026-12-16T12:01:00Z"));
  EXPECT_TRUE(in_force.in_force);
  ASSERT_EQ(in_force.trigger.evidence.size(), 1u);
  EXPECT_EQ(in_force.trigger.evidence[0].raw, "2026-12-16T11:01:00Z fail from 203.0.113.1");
  EXPECT_EQ(r.in_force, 1);
  EXPECT_EQ(r.lapsed, 1);
  EXPECT_EQ(r.undated, 1);
  EXPECT_EQ(r.no_sanction, 0);
  EXPECT_EQ(r.oldest, T("2026-12-16T10:59:00Z"));
  EXPECT_EQ(r.newest, T("2026-12-16T11:01:00Z"));
}

// Lines an earlier run judged (up to a lift, or a ban's start or last hit)
// give verdicts counted as judged, neither in force nor lapsed.
TEST_F(ReplayTest, VerdictsFromLinesAlreadyJudgedDoNotBan) {
  dir_.Write("logs/auth.log",
             "2026-12-16T11:50:00Z fail from 203.0.113.1\n"
             "2026-12-16T11:51:00Z fail from 203.0.113.2\n"
             "2026-12-16T11:52:00Z fail from 203.0.113.3\n"
             "2026-12-16T10:10:00Z fail from 203.0.113.4\n");  // lapsed: never judged again
  const config::Config cfg = Load(FileInput("logs/auth.log", "ssh"));
  struct Case {
    std::string offender;
    int64_t judged_until;  // 0: nothing judged
    bool in_force;
    bool judged;
  };
  const Case cases[] = {
      {"203.0.113.1", T("2026-12-16T11:50:00Z"), false, true},  // at the moment: judged
      {"203.0.113.2", T("2026-12-16T11:50:30Z"), true, false},  // written after it
      {"203.0.113.3", 0, true, false},
      {"203.0.113.4", T("2026-12-16T11:00:00Z"), false, false},
  };
  Options options;
  int asked = 0;
  options.judged = [&](const Verdict& v) {
    ++asked;
    for (const Case& c : cases) {
      if (c.offender == v.offender) return v.trigger.evidence.front().unix_nanos <= c.judged_until;
    }
    return false;
  };
  const Report r = MustRun(cfg, options);
  ASSERT_EQ(r.verdicts.size(), 4u);
  for (const Verdict& v : r.verdicts) {
    SCOPED_TRACE(v.offender);
    for (const Case& c : cases) {
      if (c.offender != v.offender) continue;
      EXPECT_EQ(v.in_force, c.in_force);
      EXPECT_EQ(v.judged, c.judged);
    }
  }
  EXPECT_EQ(r.in_force, 2);
  EXPECT_EQ(r.judged, 1);
  EXPECT_EQ(r.lapsed, 1);
  EXPECT_EQ(r.by_rule.at("ssh"), 2);
  EXPECT_EQ(asked, 3);  // lapsed verdicts are not asked about

  // Only those in force keep their place, the rest still counted.
  options.in_force_only = true;
  const Report kept = MustRun(cfg, options);
  ASSERT_EQ(kept.verdicts.size(), 2u);
  EXPECT_EQ(kept.verdicts[0].offender, "203.0.113.2");
  EXPECT_EQ(kept.verdicts[1].offender, "203.0.113.3");
  EXPECT_EQ(kept.verdicts[1].trigger.evidence.size(), 1u);
  EXPECT_EQ(kept.in_force, 2);
  EXPECT_EQ(kept.judged, 1);
  EXPECT_EQ(kept.lapsed, 1);
}

TEST_F(ReplayTest, SpanAndCap) {
  dir_.Write("logs/auth.log",
             "2026-12-16T09:00:00Z fail from 203.0.113.1\n"  // before a 2h span
             "2026-12-16T10:10:00Z fail from 203.0.113.2\n"
             "2026-12-16T10:30:00Z fail from 203.0.113.3\n"
             "2026-12-16T10:20:00Z fail from 203.0.113.4\n");
  const config::Config cfg = Load(FileInput("logs/auth.log", "ssh"));
  struct Case {
    const char* name;
    int64_t since;
    int64_t max;
    int64_t oldest, capped, capped_since;
    std::vector<std::string> offenders;
  };
  const Case cases[] = {
      {"everything",
       0,
       0,
       T("2026-12-16T09:00:00Z"),
       0,
       0,
       {"203.0.113.1", "203.0.113.2", "203.0.113.4", "203.0.113.3"}},
      {"the last two hours",
       120 * kMinute,
       0,
       T("2026-12-16T10:10:00Z"),
       0,
       0,
       {"203.0.113.2", "203.0.113.4", "203.0.113.3"}},
      {"the newest two of the span",
       120 * kMinute,
       2,
       T("2026-12-16T10:10:00Z"),
       1,
       T("2026-12-16T10:20:00Z"),
       {"203.0.113.4", "203.0.113.3"}},
  };
  for (const Case& c : cases) {
    Options options;
    options.since_nanos = c.since;
    options.max_events = c.max;
    const Report r = MustRun(cfg, options);
    EXPECT_EQ(r.lines, 4) << c.name;
    EXPECT_EQ(r.oldest, c.oldest) << c.name;
    EXPECT_EQ(r.newest, T("2026-12-16T10:30:00Z")) << c.name;
    EXPECT_EQ(r.capped, c.capped) << c.name;
    EXPECT_EQ(r.capped_since, c.capped_since) << c.name;
    std::vector<std::string> offenders;
    for (const Verdict& v : r.verdicts) offenders.push_back(v.offender);
    EXPECT_EQ(offenders, c.offenders) << c.name;
  }
}

TEST_F(ReplayTest, WhereReadingStopped) {
  // The unterminated last line is not matched, but its bytes are read.
  const std::string content =
      "2026-12-16T11:50:00Z fail from 203.0.113.1\n2026-12-16T11:51:00Z fail from 203.0";
  dir_.Write("logs/auth.log", content);
  Journal("sshd.service", Record("c1", T("2026-12-16T11:00:00Z"), "x") +
                              Record("c2", T("2026-12-16T11:01:00Z"), "y"));
  Journal("quiet.service", "");
  const config::Config cfg =
      Load(FileInput("logs/auth.log", "ssh") + FileInput("logs/gone.log", "ssh") +
           UnitInput("sshd.service", "http") + UnitInput("quiet.service", "http"));
  const Report r = MustRun(cfg, {});
  // The missing file is passed over without a word.
  EXPECT_THAT(r.files, ElementsAre(dir_.File("logs/auth.log"), "journald:sshd.service",
                                   "journald:quiet.service"));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("logs/auth.log").c_str(), &st), 0);
  ASSERT_EQ(r.file_pos.size(), 1u);
  const tail::Position& pos = r.file_pos.at(dir_.File("logs/auth.log"));
  EXPECT_EQ(pos.ident.dev, st.st_dev);
  EXPECT_EQ(pos.ident.ino, st.st_ino);
  EXPECT_EQ(pos.offset, static_cast<int64_t>(content.size()));
  EXPECT_EQ(r.hits, 1);
  EXPECT_EQ(r.lines, 3);
  EXPECT_THAT(r.cursors,
              ElementsAre(std::pair<const std::string, std::string>("sshd.service", "c2")));
}

// Everything a report says, evidence with its sequence numbers and targets
// included, as text to compare whole.
std::string Describe(const Report& r) {
  std::string out;
  for (const std::string& f : r.files) out += "file " + f + "\n";
  out += "lines " + std::to_string(r.lines) + " hits " + std::to_string(r.hits) + " undated " +
         std::to_string(r.undated) + " span " + std::to_string(r.oldest) + ".." +
         std::to_string(r.newest) + " in force " + std::to_string(r.in_force) + " lapsed " +
         std::to_string(r.lapsed) + " no sanction " + std::to_string(r.no_sanction) + " capped " +
         std::to_string(r.capped) + " since " + std::to_string(r.capped_since) + "\n";
  for (const auto& [rule, n] : r.by_rule) out += "rule " + rule + " " + std::to_string(n) + "\n";
  for (const auto& [path, pos] : r.file_pos) {
    out += "pos " + path + " " + std::to_string(pos.offset) + "\n";
  }
  for (const Verdict& v : r.verdicts) {
    out += "verdict " + v.rule + " " + v.offender + " " + std::to_string(v.at) + " " +
           std::to_string(v.ends) + (v.in_force ? " in force\n" : "\n");
    for (const eval::Event& ev : v.trigger.evidence) {
      out += "  " + std::to_string(ev.seq) + " " + ev.parser + " [" +
             std::string(ev.fields.target()) + "] " + ev.raw + "\n";
    }
  }
  return out;
}

TEST_F(ReplayTest, ThreadsAndBatchesChangeNothing) {
  // Lines of 42 bytes, so that some batch sizes end batches exactly at a
  // line's end; failures of a few offenders interleaved with undated probes
  // and noise, so that a window's lines lie in different batches; an empty
  // line, a carriage return, and last lines without a newline.
  std::string current, rotated;
  for (int i = 0; i < 90; ++i) {
    const std::string at =
        "2026-12-16T11:" + std::to_string(10 + i / 3) + ":" + std::to_string(10 + i % 3 * 20) + "Z";
    std::string line;
    switch (i % 4) {
      case 0:
      case 3:
        line = at + " fail from 203.0.113." + std::to_string(i % 5 + 1);
        break;
      case 1:
        line = "probe from 198.51.100." + std::to_string(i % 7 + 10);
        break;
      default:
        line = i % 8 == 2 ? "" : "sshd: session opened for user deploy\r";
    }
    (i < 60 ? current : rotated) += line + "\n";
  }
  current += "2026-12-16T11:59:00Z fail from 203.0.113.1";  // not yet complete
  rotated += "2026-12-16T11:05:00Z fail from 203.0.113.3";
  dir_.Write("logs/auth.log", current);
  dir_.Write("logs/auth.log.1", rotated);
  dir_.Write("logs/auth.log.2.gz", Gzip(rotated.substr(0, 300)));
  dir_.Write("logs/site.log",
             "2026-12-16T11:20:00Z 203.0.113.9 GET /\n2026-12-16T11:20:30Z 203.0.113.9 GET /a\n");
  dir_.Write("conf/rules/burst.yaml",
             "rule: burst\nparsers: [fail]\nthreshold: 3/5m\nban: short\nreport: none\n");
  const config::Config cfg = Load(FileInput("logs/auth.log", "ssh") +
                                  FileInput("logs/site.log", "http") + "    target: shop\n");
  for (const int64_t max_events : {0, 30}) {
    Options options;
    options.rotated = true;
    options.max_events = max_events;
    options.threads = 1;
    const std::string want = Describe(MustRun(cfg, options));
    ASSERT_THAT(want, HasSubstr("verdict burst"));
    if (max_events == 0) {
      ASSERT_THAT(want, HasSubstr("[shop]"));
    }
    for (const int threads : {1, 2, 3}) {
      for (const size_t batch : {1, 41, 42, 43, 84, 500}) {
        options.threads = threads;
        options.batch_bytes = batch;
        EXPECT_EQ(Describe(MustRun(cfg, options)), want)
            << "threads " << threads << " batch " << batch << " cap " << max_events;
      }
    }
  }
}

// One log file is judged while it is read; what that judgment gives must be
// what judging the kept hits after the reading gives, which a run with a
// second (empty) file does. A line older than one judged already, or hits
// beyond the cap, leave the judgment to the kept hits wherever they are met;
// a line a little older than those before it is judged in its place.
TEST_F(ReplayTest, JudgingWhileReadingChangesNothing) {
  dir_.Write("conf/rules/burst.yaml",
             "rule: burst\nparsers: [fail]\nthreshold: 3/5m\nban: short\nreport: none\n");
  dir_.Write("logs/empty.log", "");
  std::vector<std::string> lines;
  for (int i = 0; i < 120; ++i) {
    const int64_t at = kNow / 1'000'000'000 - 3600 + i * 20;
    lines.push_back(i % 5 == 4 ? "probe from 198.51.100." + std::to_string(i % 3)
                               : timefmt::FormatRFC3339(at) + " fail from 203.0.113." +
                                     std::to_string(i % 7));
  }
  const int hits = 96;  // dated: the probes are not
  struct Case {
    const char* name;
    int older;           // the line given an older time, -1: none
    int64_t older_by_s;  // by how much than the line before it
    int64_t max_events;
  };
  const Case cases[] = {
      {"in order", -1, 0, 0},
      {"the second line an hour older", 1, 3600, 0},
      {"a line half-way 10 s older", 61, 10, 0},
      {"a line half-way an hour older", 61, 3600, 0},
      {"the last line an hour older", 118, 3600, 0},
      {"exactly as many hits as the cap", -1, 0, hits},
      {"one hit past the cap", -1, 0, hits - 1},
  };
  // The report without the lines that name the files read.
  const auto judged = [](const Report& r) {
    std::string out;
    std::string all = Describe(r);
    for (size_t at = 0; at < all.size();) {
      const size_t end = all.find('\n', at);
      const std::string line = all.substr(at, end - at + 1);
      if (!line.starts_with("file ") && !line.starts_with("pos ")) out += line;
      at = end + 1;
    }
    return out;
  };
  for (const Case& c : cases) {
    std::string log;
    for (size_t i = 0; i < lines.size(); ++i) {
      const int64_t before = kNow / 1'000'000'000 - 3600 + (static_cast<int64_t>(i) - 1) * 20;
      log += static_cast<int>(i) == c.older
                 ? timefmt::FormatRFC3339(before - c.older_by_s) + " fail from 203.0.113.1"
                 : lines[i];
      log += "\n";
    }
    dir_.Write("logs/auth.log", log);
    const std::string auth = FileInput("logs/auth.log", "ssh") + "    target: shop\n";
    const config::Config one = Load(auth);
    const config::Config two = Load(auth + FileInput("logs/empty.log", "ssh"));
    for (const int threads : {1, 3}) {
      for (const size_t batch : {size_t{43}, size_t{0}}) {
        SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads) + ", batch " +
                     std::to_string(batch));
        Options options;
        options.max_events = c.max_events;
        options.threads = threads;
        options.batch_bytes = batch;
        const Report streamed = MustRun(one, options);
        const Report kept = MustRun(two, options);
        ASSERT_EQ(kept.files.size(), 2u);
        ASSERT_THAT(judged(kept), HasSubstr("verdict burst"));
        ASSERT_THAT(judged(kept), HasSubstr("[shop]"));
        EXPECT_EQ(judged(streamed), judged(kept));
        EXPECT_EQ(streamed.capped, c.max_events == hits - 1 ? 1 : 0);
      }
    }
  }
}

// A run that judges while it reads judges on several shards, each hit on
// the shard of its address; whatever the count, the report is the one a
// single evaluator gives: rules counting by address, /24, /16 and IPv6
// /64 at once, a rule whose logins take points back, lines a little out of
// order, verdicts of one time, lines whose address is none or loopback, a
// bound that trims, and a line an hour out of order, which leaves the
// judgment to the kept hits half-way.
TEST_F(ReplayTest, ShardsJudgeAsOneEvaluator) {
  dir_.Write("conf/parsers/ok.yaml",
             "parser: ok\nlog: ssh\nprefilter: 'ok from'\n"
             "regex: '^(?P<time>\\S+) ok from (?P<ip>\\S+)$'\ntime_field: time\n"
             "time_format: rfc3339\n");
  dir_.Write("conf/rules/burst.yaml",
             "rule: burst\nparsers: [fail]\nthreshold: [3/5m, 6/1h]\nban: short\nreport: none\n");
  dir_.Write("conf/rules/net.yaml",
             "rule: net\nparsers: [fail]\ncount: range:/24\nthreshold: 5/10m\nban: short\n"
             "report: none\n");
  dir_.Write("conf/rules/wide.yaml",
             "rule: wide\nparsers: [fail]\ncount: range:/16\nthreshold: 9/30m\nreport: none\n");
  dir_.Write("conf/rules/login.yaml",
             "rule: login\nparsers: [fail, {parser: ok, weight: -2}]\nthreshold: [3/2m, 5/1h]\n"
             "ban: short\nreport: none\n");
  const char* const addrs[] = {"203.0.113.1",  "203.0.113.2",  "203.0.113.77", "198.51.100.5",
                               "198.51.7.9",   "198.51.100.6", "2001:db8:1:2::5",
                               "2001:db8:1:2::9", "2001:db8:1:3::1", "::ffff:203.0.113.2",
                               "127.0.0.1",    "nobody",       "10.9.8.7",     "10.9.200.1"};
  const size_t naddrs = std::size(addrs);
  struct Case {
    const char* name;
    int per_3s;         // lines every three seconds
    int back_every;     // every so many lines one goes back in time; 0: none
    int64_t back_by_s;  // by so much
    int64_t max_held;   // the run's bound; 0: none
    int one_late;       // the line set an hour back; -1: none
  };
  const Case cases[] = {
      {"in order", 1, 0, 0, 0, -1},
      {"lines 20 s out of order", 1, 7, 20, 0, -1},
      {"lines 50 s out of order", 1, 5, 50, 0, -1},
      // Verdicts of several offenders at one time.
      {"many lines a second, 20 s out of order", 6, 3, 20, 0, -1},
      {"a bound that trims", 1, 7, 20, 40, -1},
      {"a line an hour out of order half-way", 1, 7, 20, 0, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    for (int i = 0; i < 1500; ++i) {
      int64_t at = kNow / 1'000'000'000 - 7200 + i / c.per_3s * 3;
      if (c.back_every > 0 && i % c.back_every == 0) at -= c.back_by_s;
      if (i == c.one_late) at -= 3600;
      const char* addr = addrs[(i * 7 + i / 11) % naddrs];
      log += timefmt::FormatRFC3339(at) + (i % 9 == 4 ? " ok from " : " fail from ") + addr +
             "\n";
    }
    // Last, offenders of different networks, judged on different shards,
    // fail thrice at the same times, the last failure a few seconds out of
    // order: their verdicts come out at one time, in the order of one
    // evaluator.
    const int64_t end = kNow / 1'000'000'000 - 600;
    const char* const last[] = {"192.0.2.1", "198.18.0.1", "100.64.0.1", "172.16.0.1",
                                "10.1.0.1",  "10.2.0.1",   "10.3.0.1",   "2001:db8:5::1"};
    for (const int64_t at : {end, end + 10, end + 4}) {
      for (const char* addr : last) log += timefmt::FormatRFC3339(at) + " fail from " + addr + "\n";
    }
    dir_.Write("logs/auth.log", log);
    const config::Config cfg = Load(FileInput("logs/auth.log", "ssh"));
    Options options;
    options.max_held = c.max_held;
    options.judges = 1;
    const Report one = MustRun(cfg, options);
    const std::string want = Describe(one);
    // What the bound trims away is missing; the other cases give verdicts
    // of every rule and key.
    for (const char* part : {"verdict burst", "verdict net 203.0.113.0/24", "verdict wide",
                             "verdict login", "2001:db8:1:2::/64", "2001:d00::/24"}) {
      if (c.max_held == 0) {
        ASSERT_NE(want.find(part), std::string::npos) << part;
      }
    }
    ASSERT_EQ(one.trimmed > 0, c.max_held > 0);
    for (const int judges : {2, 3, 5}) {
      options.judges = judges;
      const Report many = MustRun(cfg, options);
      EXPECT_TRUE(Describe(many) == want) << judges << " shards";
      EXPECT_EQ(many.trimmed, one.trimmed) << judges << " shards";
    }
  }
}

// The two hits of one line (two parsers, each taking another address from
// it) reach two shards and make their verdicts at one time; they come out
// in the order of one evaluator, the parsers' order, not the shards'.
TEST_F(ReplayTest, TheHitsOfOneLineKeepTheirOrderAcrossShards) {
  for (const char* side : {"left", "right"}) {
    dir_.Write(std::string("conf/parsers/") + side + ".yaml",
               std::string("parser: ") + side + "\nlog: ssh\nprefilter: 'pair'\n" +
                   (std::string_view(side) == "left"
                        ? "regex: '^(?P<time>\\S+) pair (?P<ip>\\S+) \\S+$'\n"
                        : "regex: '^(?P<time>\\S+) pair \\S+ (?P<ip>\\S+)$'\n") +
                   "time_field: time\ntime_format: rfc3339\n");
  }
  dir_.Write("conf/rules/pair.yaml",
             "rule: pair\nparsers: [left, right]\nthreshold: 2/1m\nban: short\nreport: none\n");
  std::string log;
  const int64_t at = kNow / 1'000'000'000 - 600;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) {
      log += timefmt::FormatRFC3339(at + round) + " pair 192.0.2." + std::to_string(i) +
             " 198.51.100." + std::to_string(i) + "\n";
    }
  }
  dir_.Write("logs/auth.log", log);
  const config::Config cfg = Load(FileInput("logs/auth.log", "ssh"));
  Options options;
  options.judges = 1;
  const std::string want = Describe(MustRun(cfg, options));
  ASSERT_NE(want.find("verdict pair 198.51.100.39"), std::string::npos);
  for (const int judges : {2, 3}) {
    options.judges = judges;
    EXPECT_EQ(Describe(MustRun(cfg, options)), want) << judges << " shards";
  }
}

// A stop while the shards judge ends the run cleanly whenever it comes:
// stopped, with nothing to act on, or, when the run was over first, the
// whole report.
TEST_F(ReplayTest, AStopWhileShardsJudge) {
  dir_.Write("conf/rules/burst.yaml",
             "rule: burst\nparsers: [fail]\nthreshold: 3/5m\nban: short\nreport: none\n");
  std::string log;
  for (int i = 0; i < 60000; ++i) {
    log += timefmt::FormatRFC3339(kNow / 1'000'000'000 - 7200 + i / 10) + " fail from 203.0." +
           std::to_string(i % 200) + "." + std::to_string(i % 13) + "\n";
  }
  dir_.Write("logs/auth.log", log);
  const config::Config cfg = Load(FileInput("logs/auth.log", "ssh"));
  Options options;
  options.judges = 3;
  options.threads = 2;
  options.batch_bytes = 4096;
  const std::string whole = Describe(MustRun(cfg, options));
  for (int round = 0; round < 5; ++round) {
    std::stop_source stop;
    options.stop = stop.get_token();
    std::jthread stopper([&] { stop.request_stop(); });
    const Report r = MustRun(cfg, options);
    if (r.stopped) {
      EXPECT_THAT(r.verdicts, IsEmpty());
      EXPECT_TRUE(r.file_pos.empty());
    } else {
      EXPECT_EQ(Describe(r), whole);
    }
  }
}

// A log dense in verdicts: every attacker fails three times within 20 s,
// the attackers interleaved, under a rule of four thresholds as the shipped
// ssh rule has, so that every line is held by several internal rules at
// once. From about 25,000 attackers their lines outgrew the evaluator's
// default budget, which trimmed every rule's window at once, and no
// verdict came out; a replay's evaluator is now sized from its hits. Given
// a small bound, it says how many lines it dropped.
TEST_F(ReplayTest, ADenseLogGivesAVerdictPerAttacker) {
  dir_.Write("conf/rules/dense.yaml",
             "rule: dense\nparsers: [fail]\nthreshold: [3/1m, 4/1h, 5/24h, 10/30d]\n"
             "ban: short\nreport: none\n");
  struct Case {
    const char* name;
    int attackers;
    int64_t max_held;  // 0: sized from the hits
    bool trimmed;
  };
  const Case cases[] = {
      {"below the old default budget", 20'000, 0, false},
      {"past it", 32'000, 0, false},
      {"under a small bound", 2'000, 3'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < c.attackers; ++i) {
        const int64_t at = kNow / 1'000'000'000 - 120 + round * 7 + i * 6 / c.attackers;
        log += timefmt::FormatRFC3339(at) + " fail from 10." + std::to_string(i >> 16) + "." +
               std::to_string((i >> 8) & 0xff) + "." + std::to_string(i & 0xff) + "\n";
      }
    }
    dir_.Write("logs/auth.log", log);
    const config::Config cfg = Load(FileInput("logs/auth.log", "ssh"));
    Options options;
    options.rule = "dense";
    options.max_held = c.max_held;
    const Report r = MustRun(cfg, options);
    EXPECT_EQ(r.hits, 3 * c.attackers);
    EXPECT_EQ(r.capped, 0);
    if (c.trimmed) {
      EXPECT_GT(r.trimmed, 0);
      EXPECT_LT(r.in_force, c.attackers);
    } else {
      EXPECT_EQ(r.trimmed, 0);
      EXPECT_EQ(r.in_force, c.attackers);
      EXPECT_EQ(static_cast<int64_t>(r.verdicts.size()), c.attackers);
    }
  }
}

// A path of a pattern that holds a named pipe, a socket or a directory is
// the follower's to refuse: it is skipped, said so, and the rest is read.
TEST_F(ReplayTest, APathHoldingNoRegularFileIsSkipped) {
  dir_.Write("logs/a.log", "2026-12-16T11:50:00Z fail from 203.0.113.1\n");
  dir_.Write("logs/c.log", "2026-12-16T11:51:00Z fail from 203.0.113.2\n");
  ASSERT_EQ(::mkfifo(dir_.File("logs/b.log").c_str(), 0644), 0);
  dir_.MakeDir("logs/d.log");
  const config::Config cfg = Load(FileInput("logs/*.log", "ssh"));
  const Report r = MustRun(cfg, {});
  EXPECT_THAT(r.files, ElementsAre(dir_.File("logs/a.log"), dir_.File("logs/c.log")));
  ASSERT_EQ(r.skipped.size(), 2u);
  EXPECT_EQ(r.skipped[0].path, dir_.File("logs/b.log"));
  EXPECT_THAT(r.skipped[0].error, HasSubstr("a named pipe, not a regular file — not read"));
  EXPECT_EQ(r.skipped[1].path, dir_.File("logs/d.log"));
  EXPECT_THAT(r.skipped[1].error, HasSubstr("a directory, not a regular file — not read"));
  EXPECT_EQ(r.in_force, 2);
  EXPECT_EQ(r.file_pos.size(), 2u);
}

TEST_F(ReplayTest, FailuresNameTheirSource) {
  dir_.Write("logs/auth.log", "");
  dir_.Write("logs/auth.log.1.gz", "not compressed\n");
  Journal("bad.service", "");
  dir_.Write("bin/bad.service.status", "3\n");
  struct Case {
    const char* name;
    std::string logs;
    bool rotated;
    std::string error;
  };
  const Case cases[] = {
      {"a sibling that is not gzip", FileInput("logs/auth.log", "ssh"), true,
       "replay " + dir_.File("logs/auth.log.1.gz") + ": gzip: incorrect header check"},
      {"journalctl fails", UnitInput("bad.service"), false,
       "replay journald:bad.service: journalctl"},
  };
  for (const Case& c : cases) {
    const config::Config cfg = Load(c.logs);
    Options options;
    options.rotated = c.rotated;
    options.now_unix_nanos = kNow;
    auto r = replay::Run(cfg, options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
  }
}

// A stop ends the run without an error and without verdicts or positions:
// asked before it starts, or while a unit's journalctl hangs.
TEST_F(ReplayTest, AStopEndsTheRunEarly) {
  struct Case {
    std::string name;
    bool before;       // stop asked before the run, else once journalctl runs
    int64_t lines;     // read before the stop
  };
  const Case cases[] = {
      {"before the run", true, 0},
      {"while a unit is read", false, 3},
  };
  dir_.Write("logs/auth.log", "2026-12-16T11:50:00Z fail from 203.0.113.1\n"
                              "2026-12-16T11:51:00Z fail from 203.0.113.2\n");
  Journal("sshd.service", Record("c1", T("2026-12-16T11:52:00Z"), "probe from 203.0.113.3"));
  dir_.Write("bin/sshd.service.hang", "");
  const config::Config cfg = Load(FileInput("logs/auth.log", "ssh") + UnitInput("sshd.service", "mail"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir_.File("bin/sshd.service.started").c_str());
    std::stop_source stop;
    if (c.before) stop.request_stop();
    std::jthread stopper([&](std::stop_token done) {
      struct stat st {};
      while (!done.stop_requested() && ::stat(dir_.File("bin/sshd.service.started").c_str(), &st) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      stop.request_stop();
    });
    Options options;
    options.stop = stop.get_token();
    const auto began = std::chrono::steady_clock::now();
    const Report r = MustRun(cfg, options);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_THAT(r.verdicts, IsEmpty());
    EXPECT_TRUE(r.file_pos.empty());
    EXPECT_TRUE(r.cursors.empty());
  }
}

}  // namespace
}  // namespace korvantile::replay
