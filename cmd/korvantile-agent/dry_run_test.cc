// The dry run as the operator runs it: the built agent over a temporary
// configuration tree, real log files and a stand-in journalctl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "internal/journal/entry.h"
#include "internal/nft/test_namespace.h"
#include "internal/testutil/program.h"
#include "internal/testutil/temp_dir.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::agentmain {
namespace {

// Prints UNIT.json beside itself for the unit after -u (or of its
// _SYSTEMD_UNIT= match).
constexpr const char* kJournalctl = R"SH(#!/bin/sh
unit=""
while [ $# -gt 0 ]; do
  case "$1" in -u) unit="$2" ;; _SYSTEMD_UNIT=*) unit="${1#_SYSTEMD_UNIT=}" ;; esac
  shift
done
cat "$(dirname "$0")/$unit.json" 2>/dev/null
exit 0
)SH";

// The tests' verdicts follow from these files. Two failures within ten minutes trigger rule ssh,
// whose ban lasts an hour; a single probe triggers rule probes, which names no ban; by-country
// counts by country and is reported as inactive. Only the parser fail takes the time from the
// line, while hello declares none, so its lines cannot be dated.
constexpr const char* kTree[][2] = {
    {"parsers/fail.yaml",
     "parser: fail\nlog: ssh\nprefilter: 'fail from'\n"
     "regex: '^(?P<time>\\S+) .*fail from (?P<ip>[0-9.]+)'\ntime_field: time\n"
     "time_format: rfc3339\n"},
    {"parsers/hello.yaml",
     "parser: hello\nlog: ssh\nprefilter: hello\nregex: 'hello from (?P<ip>\\S+)$'\n"},
    {"parsers/probe.yaml",
     "parser: probe\nlog: mail\nprefilter: probe\nregex: 'probe from (?P<ip>\\S+)$'\n"},
    {"policies/short.yaml", "policy: short\ndurations: [1h]\nports: all\n"},
    {"rules/ssh.yaml", "rule: ssh\nparsers: [fail]\nthreshold: 2/10m\nban: short\nreport: none\n"},
    {"rules/probes.yaml", "rule: probes\nparsers: [probe]\nthreshold: 1/1m\nreport: none\n"},
    {"rules/by-country.yaml",
     "rule: by-country\nparsers: [fail]\nthreshold: 1/1m\ncount: country\nreport: none\n"},
};

std::string Stamp(int64_t unix_seconds) { return timefmt::FormatRFC3339(unix_seconds); }

class DryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    for (const auto& [file, text] : kTree) dir_.Write(std::string("conf/") + file, text);
    dir_.Write("conf/agent.yaml", "logs:\n  - path: " + dir_.File("logs/auth.log") +
                                      "\n    log: ssh\n  - unit: postfix.service\n    log: mail\n");
    dir_.Write("bin/journalctl", kJournalctl);
    ASSERT_EQ(::chmod(dir_.File("bin/journalctl").c_str(), 0755), 0);
    dir_.MakeDir("state");
  }

  // Runs the agent over the fixture's tree with `extra` appended to the fixed arguments, and
  // returns its status and both output streams.
  testutil::Ran DryRun(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-config", dir_.File("conf"), "-state",
                                     dir_.File("state/agent.db")};
    args.insert(args.end(), extra.begin(), extra.end());
    testutil::RunOptions options;
    options.env = {"PATH=" + dir_.File("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin", "TZ=UTC"};
    return testutil::RunProgram(AGENT_BINARY, args, options);
  }

  // GoogleTest constructs the fixture anew for each test, so no test sees another's logs or
  // replaced configuration.
  testutil::TempDir dir_;
};

TEST_F(DryRunTest, ReportsEveryVerdictWithItsEvidence) {
  // Rounded down to a whole minute, so up to 59 seconds behind the agent's own clock; the offsets
  // below leave far more room than that.
  const int64_t now = std::time(nullptr) / 60 * 60;
  // The second failure triggers at t1 + 60 and the ban ends at t1 + 3660, which is 7140 seconds
  // before now.
  const int64_t t1 = now - 3 * 3600;  // its ban of an hour has lapsed
  // Here the end, t2 + 3660, lies 1860 seconds after now, so the verdict is a ban still to come.
  const int64_t t2 = now - 30 * 60;   // its ban runs on
  // The carriage return must come out as a middle dot in the evidence, while the tab is kept as it
  // is.
  const std::string late = Stamp(t2 + 60) + " x\r\tfail from 203.0.113.2";
  // "hello" declares no time field; the failure stamped "yesterday" has one
  // that does not read.
  dir_.Write("logs/auth.log", Stamp(t1) + " sshd: fail from 203.0.113.1\n" + Stamp(t1 + 60) +
                                  " sshd: fail from 203.0.113.1\n" + "hello from 192.0.2.1\n" +
                                  "yesterday sshd: fail from 203.0.113.3\n" + Stamp(t2) +
                                  " sshd: fail from 203.0.113.2\n" + late + "\n");
  // The entry supplies the expected evidence through Line(); the agent itself reads the JSON
  // below, which has to carry the same values. The journal's timestamp is in microseconds, hence
  // the division by 1000.
  journal::Entry probe;
  probe.unix_nanos = (now - 3600) * 1'000'000'000;
  probe.ident = "postfix";
  probe.message = "probe from 198.51.100.7";
  dir_.Write("bin/postfix.service.json",
             R"({"__CURSOR":"c1","__REALTIME_TIMESTAMP":")" +
                 std::to_string(probe.unix_nanos / 1000) +
                 R"(","SYSLOG_IDENTIFIER":"postfix","MESSAGE":"probe from 198.51.100.7"})"
                 "\n");

  const auto ran = DryRun({"-dry-run", "0"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  // Six lines from the file and one from the journal make seven, all recognised, two of them
  // undated. The blocks follow the time of their triggers, not the order of the inputs: t1 + 60,
  // then the probe an hour ago, then t2 + 60.
  const std::string want =
      "read\t7 lines from 1 file and 1 journal unit\n"
      "recognised\t7\n"
      "inactive\trule by-country: group_by \"country\" is not evaluated yet — took no part in "
      "this judgment\n"
      "undated\t1 (their parser declares no time_field — not judged)\n"
      "undated\t1 (their parser declares a time_field, but the line's time could not be read — "
      "not judged)\n"
      "covering\t" +
      Stamp(t1) + " to " + Stamp(t2 + 60) +
      "\n"
      "would ban\t1 offender (1 trigger)\n"
      "too old to matter\t1\n"
      "alert or record only\t1\n"
      "rule_ssh\t1 offender (1 trigger)\n"
      "\n" +
      Stamp(t1 + 60) + "  ssh  203.0.113.1  lapsed since " + Stamp(t1 + 3660) +
      "\n"
      "  | " +
      Stamp(t1) +
      " sshd: fail from 203.0.113.1\n"
      "  | " +
      Stamp(t1 + 60) +
      " sshd: fail from 203.0.113.1\n"
      "\n" +
      Stamp(now - 3600) +
      "  probes  198.51.100.7  triggered (no ban outcome)\n"
      "  | " +
      probe.Line() +
      "\n"
      "\n" +
      Stamp(t2 + 60) + "  ssh  203.0.113.2  would ban until " + Stamp(t2 + 3660) +
      "\n"
      "  | " +
      Stamp(t2) +
      " sshd: fail from 203.0.113.2\n"
      "  | " +
      Stamp(t2 + 60) + " x\u00b7\tfail from 203.0.113.2\n";
  EXPECT_EQ(ran.out, want);
}

TEST_F(DryRunTest, WindowRuleAndFailures) {
  const int64_t now = std::time(nullptr) / 60 * 60;
  dir_.Write("logs/auth.log", Stamp(now - 7200) + " sshd: fail from 203.0.113.1\n" +
                                  Stamp(now - 600) + " sshd: fail from 203.0.113.2\n" +
                                  Stamp(now - 540) + " sshd: fail from 203.0.113.2\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    // Compared as a prefix, so a case can stop before the blocks; `err` has to match whole.
    std::string out_starts;
    std::string err;
  };
  const Case cases[] = {
      {"the last hour of one rule: a unit is read whatever the rule",
       {"-dry-run", "1h", "-rule", "ssh"},
       0,
       "read\t3 lines from 1 file and 1 journal unit\nrecognised\t3\ncovering\t" +
           Stamp(now - 600) + " to " + Stamp(now - 540) +
           "\nwould ban\t1 offender (1 trigger)\ntoo old to matter\t0\nrule_ssh\t1 offender (1 "
           "trigger)\n\n",
       ""},
      {"two dashes and =",
       {"--dry-run=30m"},
       0,
       "read\t3 lines from 1 file and 1 journal unit\n",
       ""},
      {"a rule no rule has",
       {"-dry-run", "1h", "-rule", "nothing"},
       1,
       "",
       "korvantile-agent: replay: no rule named \"nothing\"\n"},
  };
  for (const Case& c : cases) {
    const auto ran = DryRun(c.args);
    EXPECT_EQ(ran.status, c.status) << c.name << "\n" << ran.err;
    EXPECT_TRUE(ran.out.starts_with(c.out_starts)) << c.name << "\n" << ran.out;
    EXPECT_EQ(ran.err, c.err) << c.name;
  }

  // This replaces the fixture's configuration for the rest of the test, so it has to come after
  // the cases above. A refused configuration ends the run before anything reaches standard output.
  dir_.Write("conf/agent.yaml", "level: Strict\n");
  const auto refused = DryRun({"-dry-run", "0"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("korvantile-agent: configuration refused:\n" +
                                      dir_.File("conf/agent.yaml") + ":"))
      << refused.err;
}

// The directory's presence is enough, even empty, for the report to name the bundle first. No log
// file is written either, and the run still succeeds.
TEST_F(DryRunTest, NamesTheControllersBundle) {
  dir_.MakeDir("state/received");
  const auto ran = DryRun({"-dry-run", "0"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(ran.out.starts_with("rules\tthe controller's bundle under " +
                                  dir_.File("state/received") + ", with the local agent.yaml\n"))
      << ran.out;
}

// An offender that keeps failing triggers the rule again and again; the
// live agent bans it once and lengthens the ban, so the dry run shows one
// block for it: the first trigger's evidence, the count, the latest end.
TEST_F(DryRunTest, OneBlockPerRuleAndOffender) {
  // Six failures a minute apart at two per trigger give triggers at t + 60, t + 180 and t + 300.
  // The block therefore starts at t + 60 but ends at t + 300 + 3600, an hour after the last one.
  const int64_t now = std::time(nullptr) / 60 * 60;
  const int64_t t = now - 30 * 60;
  std::string log;
  for (int i = 0; i < 6; ++i) log += Stamp(t + 60 * i) + " sshd: fail from 203.0.113.9\n";
  // A second offender with a single trigger, also at t + 60. Its lines stand behind later ones in
  // the file, and its block is expected after that of the offender written first.
  log += Stamp(t) + " sshd: fail from 203.0.113.5\n" + Stamp(t + 60) +
         " sshd: fail from 203.0.113.5\n";
  dir_.Write("logs/auth.log", log);
  const auto ran = DryRun({"-dry-run", "0", "-rule", "ssh"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  // The summary ends at the first blank line; everything from there on is compared exactly, so a
  // second block for either offender would fail the test.
  const size_t blocks = ran.out.find("\n\n");
  ASSERT_NE(blocks, std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.substr(blocks),
            "\n\n" + Stamp(t + 60) + "  ssh  203.0.113.9  would ban until " +
                Stamp(t + 300 + 3600) +
                ", 3 triggers — the first shown\n"
                "  | " +
                Stamp(t) + " sshd: fail from 203.0.113.9\n  | " + Stamp(t + 60) +
                " sshd: fail from 203.0.113.9\n"
                "\n" +
                Stamp(t + 60) + "  ssh  203.0.113.5  would ban until " + Stamp(t + 60 + 3600) +
                "\n  | " + Stamp(t) + " sshd: fail from 203.0.113.5\n  | " + Stamp(t + 60) +
                " sshd: fail from 203.0.113.5\n");
  // The summary counts offenders, and every trigger of theirs.
  EXPECT_NE(ran.out.find("would ban\t2 offenders (4 triggers)\n"), std::string::npos) << ran.out;
}

// A flood's offenders take many slices of blocks, written by several
// threads at once: the blocks still come once each, in the order of their
// first triggers.
TEST_F(DryRunTest, AFloodsBlocksComeInOrder) {
  // Every ban of an hour has lapsed, whatever second the run takes for now.
  const int64_t t = std::time(nullptr) - 6 * 3600;
  // Offenders start two seconds apart, so the last trigger falls at t + 15999 and its ban ends at
  // t + 19599, about 33 minutes before the test began. Distinct trigger times leave one possible
  // order of blocks.
  constexpr int kOffenders = 8000;
  std::string log;
  std::string blocks;
  for (int i = 0; i < kOffenders; ++i) {
    const std::string ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    const std::string first = Stamp(t + 2 * i) + " sshd: fail from " + ip;
    const std::string second = Stamp(t + 2 * i + 1) + " sshd: fail from " + ip;
    log += first + "\n" + second + "\n";
    blocks += "\n" + Stamp(t + 2 * i + 1) + "  ssh  " + ip + "  lapsed since " +
              Stamp(t + 2 * i + 1 + 3600) + "\n  | " + first + "\n  | " + second + "\n";
  }
  dir_.Write("logs/auth.log", log);
  const auto ran = DryRun({"-dry-run", "0", "-rule", "ssh"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  const size_t at = ran.out.find("\n\n");
  ASSERT_NE(at, std::string::npos) << ran.out;
  // Each expected block begins with its own blank line, so the comparison skips the first newline,
  // which ends the summary.
  EXPECT_EQ(ran.out.substr(at + 1), blocks);
}

// A named pipe under a followed pattern is skipped with one line, its name
// made printable, and the other files are judged; the machine's own address
// (here one the test gives a namespace of its own) is shown as exempt, as
// the service never bans it, not as a ban.
TEST_F(DryRunTest, SkipsWhatIsNoFileAndBansNotTheMachine) {
  // The address is added inside the namespace, so the agent has to run there too to find it among
  // the machine's own.
  KORVANTILE_TEST_NAMESPACE(ns);
  auto added = ns.Run({"ip", "addr", "add", "198.51.100.77/32", "dev", "lo"});
  ASSERT_TRUE(added.has_value() && added->exit.Ok()) << (added ? added->err : "");
  const int64_t t = std::time(nullptr) / 60 * 60 - 30 * 60;
  std::string log;
  // Both addresses fail in the same way at the same times, so only the ownership of the second can
  // explain a different verdict.
  for (const char* ip : {"203.0.113.9", "198.51.100.77"}) {
    log += Stamp(t) + " sshd: fail from " + ip + "\n" + Stamp(t + 60) + " sshd: fail from " + ip +
           "\n";
  }
  dir_.Write("logs/auth.log", log);
  // The name ends in .log so that the pattern below matches it, and holds an escape and a bell
  // character, each expected as a middle dot. Opening a pipe that has no writer would normally
  // block, so an agent that tried to read it could hang.
  ASSERT_EQ(::mkfifo(dir_.File("logs/\x1b[31mpipe\x07.log").c_str(), 0644), 0);
  // Replaces the fixture's inputs and drops the journal unit, which is why the expected summary
  // mentions one file and no unit.
  dir_.Write("conf/agent.yaml", "logs:\n  - path: " + dir_.File("logs/*.log") + "\n    log: ssh\n");

  auto ran = ns.Run({"env", "TZ=UTC", AGENT_BINARY, "-config", dir_.File("conf"), "-state",
                     dir_.File("state/agent.db"), "-dry-run", "0", "-rule", "ssh"});
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_TRUE(ran->exit.Ok()) << ran->err;
  EXPECT_EQ(ran->err, "");
  const std::string want_head =
      "read\t4 lines from 1 file\nrecognised\t4\nskipped\ttail " + dir_.File("logs/") +
      "\u00b7[31mpipe\u00b7.log: a named pipe, not a regular file — not read\ncovering\t" +
      Stamp(t) + " to " + Stamp(t + 60) +
      "\nwould ban\t1 offender (1 trigger)\nexempt\t1 offender (1 trigger): this machine, or "
      "exempted — never banned\n";
  EXPECT_TRUE(ran->out.starts_with(want_head)) << ran->out;
  EXPECT_NE(ran->out.find("  ssh  203.0.113.9  would ban until "), std::string::npos) << ran->out;
  // The exempt offender keeps a block of its own, with the reason in place of a ban's end.
  EXPECT_NE(ran->out.find("  ssh  198.51.100.77  exempt: the machine's own address is never an "
                          "offender\n"),
            std::string::npos)
      << ran->out;
}

}  // namespace
}  // namespace korvantile::agentmain
