// The agent program run as a program: option handling, the order of the
// modes, the version text and the validation report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cmd/korvantile-agent/oneshot.h"
#include "internal/nft/test_namespace.h"
#include "internal/testutil/program.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::agentmain {
namespace {

// The agent run inside a network namespace of the test's own, so that the
// validation's probe of nftables never touches the host's ruleset; `through`
// is a program (and its words) that runs it there.
testutil::Ran Agent(const std::vector<std::string>& args,
                    const std::vector<std::string>& through = {}) {
  // Created at the first call and shared by later ones in the same test process. A failed creation
  // is kept too, so each later call adds its own failure and returns an empty result instead of
  // running the agent outside a namespace.
  static auto ns = nft::TestNamespace::Create();
  if (!ns) {
    ADD_FAILURE() << "no test namespace: " << ns.error().message();
    return {};
  }
  // The words nest from the outside in: Agent({"-t"}, {"setpriv", "--"}) runs env, then ip netns
  // exec NAME, then setpriv --, then the agent with -t. The program in `through` therefore starts
  // when the namespace has already been entered. Going through env lets ip be found on the PATH.
  std::vector<std::string> argv = {"ip", "netns", "exec", (*ns)->name()};
  argv.insert(argv.end(), through.begin(), through.end());
  argv.push_back(AGENT_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::RunProgram("/usr/bin/env", argv);
}

// Runs the built program once per table row and compares the exit status and one piece of text
// from each stream. Where a row gives options for two modes, the expected text belongs to the mode
// that must win.
TEST(AgentEntryTest, OptionsAndTheOrderOfModes) {
  testutil::TempDir dir;
  const std::string conf = dir.File("conf");
  dir.Write("conf/agent.yaml", "logs:\n  - path: /var/log/auth.log\n    log: ssh\n");
  const std::string state = dir.File("state/agent.db");
  // 4096 bytes that are no database: the last row expects status 3 for this file, apart from the
  // status 1 of the rows that give no state path.
  dir.Write("damaged/agent.db", std::string(4096, 'x'));
  const std::string damaged = dir.File("damaged/agent.db");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out_has;  // text standard output must hold ("" for none)
    const char* err_has;  // text standard error must hold ("" for none)
  };
  // Rows that must reach the service pass an empty state path. The service then refuses to start
  // with "no state path" and status 1, which proves that no earlier mode took the call and lets
  // the run end by itself instead of serving until a signal.
  const Case cases[] = {
      {"version", {"-version"}, 0, "korvantile-agent ", ""},
      {"two dashes and =", {"--version=true"}, 0, "  commit  ", ""},
      {"version beats a dry run", {"-version", "-dry-run", "0"}, 0, "  built   ", ""},
      {"convert beats t",
       {"-t", "-config", conf, "-convert", dir.File("new")},
       0,
       "",
       "converted tree loads"},
      {"a dry run beats t",
       {"-t", "-dry-run", "1h", "-config", conf, "-state", state},
       0,
       "read\t",
       ""},
      {"unknown option", {"-nope"}, 2, "", "-dry-run duration"},
      {"bad duration", {"-dry-run", "soon"}, 2, "", "invalid duration"},
      {"help", {"-h"}, 0, "", "durable state file"},
      {"help shows a dry run off by default",
       {"-h"},
       0,
       "",
       "without enforcing anything; 0 reads everything (default off)\n"},
      {"validate", {"-t", "-config", conf, "-state", state}, 0, "is valid — ", ""},
      {"rule alone starts the service",
       {"-rule", "ssh", "-config", conf, "-state", ""},
       1,
       "",
       "korvantile-agent: agent: no state path\n"},
      {"negative window is no dry run",
       {"-dry-run=-5m", "-config", conf, "-state="},
       1,
       "",
       "korvantile-agent: agent: no state path\n"},
      {"a damaged state file ends it for good",
       {"-config", conf, "-state", damaged},
       3,
       "",
       " is damaged (file is not a database) — move it aside"},
  };
  for (const Case& c : cases) {
    const auto ran = Agent(c.args);
    EXPECT_EQ(ran.status, c.status) << c.name << "\n" << ran.err;
    // An empty expected text is found at position 0 of any string, so "" in a row leaves that
    // stream unchecked; it does not assert that the stream is empty.
    EXPECT_NE(ran.out.find(c.out_has), std::string::npos) << c.name << "\n" << ran.out;
    EXPECT_NE(ran.err.find(c.err_has), std::string::npos) << c.name << "\n" << ran.err;
  }
}

// Every option the agent takes is in korvantile-agent(8).
TEST(AgentEntryTest, TheManualNamesEveryOption) {
  // The option list is the source of the names, so an option added to Main is looked for in the
  // manual without a change to the loop below. The list comes on standard error, even when asked
  // for.
  const auto ran = Agent({"-h"});
  ASSERT_EQ(ran.status, 0);
  std::string page = testutil::TempDir::Read(AGENT_MANUAL);
  ASSERT_FALSE(page.empty()) << AGENT_MANUAL;
  // The manual writes a dash as a backslash and a dash. Dropping the backslash turns "\-dry\-run"
  // into "-dry-run", the spelling of the option list. After the erase, `at` stands on the dash
  // itself, so the search goes on from there.
  for (size_t at = 0; (at = page.find("\\-", at)) != std::string::npos;) page.erase(at, 1);
  int options = 0;
  for (size_t at = ran.err.find("\n  -"); at != std::string::npos;
       at = ran.err.find("\n  -", at + 1)) {
    // The match is a newline, two blanks and a dash, so at + 3 is the dash. The name runs to the
    // next blank or newline: "-dry-run duration" gives "-dry-run".
    const size_t begin = at + 3;
    const std::string option = ran.err.substr(begin, ran.err.find_first_of(" \n", begin) - begin);
    ++options;
    // An entry is either .B with the option alone on its line or .BI with an argument after a
    // blank. The newline or blank is part of the search, so a longer option that merely begins
    // with the same letters does not count.
    const bool told = page.find(".B " + option + "\n") != std::string::npos ||
                      page.find(".BI " + option + " ") != std::string::npos;
    EXPECT_TRUE(told) << option << " is not an entry of the manual";
  }
  // Main registers seven options. The exact count also keeps the test from passing when the layout
  // of the list changes and the loop finds nothing; adding or removing an option means changing
  // this number.
  EXPECT_EQ(options, 7);
}

// The count is of newline characters, so the last of the four lines must end in one as well. The
// version at the start is written out here and has to change together with the program's.
TEST(AgentEntryTest, VersionTextHasFourLines) {
  const auto ran = Agent({"-version"});
  ASSERT_EQ(ran.status, 0);
  EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 4);
  EXPECT_TRUE(ran.out.starts_with("korvantile-agent 0.1.0~dev")) << ran.out;
}

// Covers three kinds of log path in one run: a pattern with two matches, a pattern with none, and
// a plain path that does not exist. The plain path gets a warning on standard error and the empty
// pattern a note on standard output; neither makes the configuration invalid, so the status stays
// 0.
TEST(AgentEntryTest, ValidationReport) {
  testutil::TempDir dir;
  dir.Write("conf/agent.yaml", "logs:\n  - path: " + dir.File("logs/*.log") + "\n    log: ssh\n" +
                                   "  - path: " + dir.File("none/*.log") + "\n    log: ssh\n" +
                                   "  - path: " + dir.File("gone.log") + "\n    log: ssh\n" +
                                   "state: detect-only\n");
  // The files are empty, since the report counts matching names.
  dir.Write("logs/a.log", "");
  dir.Write("logs/b.log", "");
  const auto ran = Agent({"-t", "-config", dir.File("conf"), "-state", dir.File("agent.db")});
  EXPECT_EQ(ran.status, 0) << ran.err;
  const std::string want_head = "korvantile-agent: configuration in " + dir.File("conf") +
                                " is valid — 0 parsers, 0 rules, 0 policies, 0 trust entries, "
                                "0 exemptions, 3 log inputs\n";
  // The summary must be the very first output, while the lines checked further down may come in
  // any order.
  EXPECT_TRUE(ran.out.starts_with(want_head)) << ran.out;
  EXPECT_NE(ran.err.find("  WARNING: " + dir.File("gone.log") +
                         " does not exist on this machine — it is read once it appears\n"),
            std::string::npos)
      << ran.err;
  for (const std::string& line :
       {std::string("  detect-only: every rule records what it would do, nothing is enforced\n"),
        std::string("  enforcement: this kernel takes the agent's table (tried on a scratch "
                    "table, inet korvantile_probe, made and deleted in the live ruleset)\n"),
        "  " + dir.File("logs/*.log") + " matches 2 files\n",
        "  " + dir.File("none/*.log") + " matches no file on this machine\n"}) {
    EXPECT_NE(ran.out.find(line), std::string::npos) << line << "\n" << ran.out;
  }
}

TEST(AgentEntryTest, ValidationNamesIdleAndInactiveRules) {
  testutil::TempDir dir;
  // The one log input is of kind ssh, while the parsers below read http. That mismatch is what
  // makes all four rules idle, yet the configuration stays valid with status 0.
  dir.Write("conf/agent.yaml", "logs:\n  - path: /var/log/auth.log\n    log: ssh\n");
  dir.Write("conf/parsers/web-probe.yaml",
            "parser: web-probe\nlog: http\nprefilter: GET\n"
            "regex: '^(?P<ip>\\S+) .*GET /probe'\n");
  dir.Write("conf/policies/short.yaml", "policy: short\ndurations: [1h]\nports: service\n");
  dir.Write("conf/rules/web.yaml",
            "rule: web\nparsers: [web-probe]\nthreshold: 1/1m\nban: short\nreport: none\n");
  // Idle too when its bans cover every port: the start names it.
  dir.Write("conf/policies/every-port.yaml", "policy: every-port\ndurations: [1h]\n");
  dir.Write("conf/rules/quiet.yaml",
            "rule: quiet\nparsers: [web-probe]\nthreshold: 1/1m\nban: every-port\nreport: none\n");
  dir.Write("conf/rules/by-country.yaml",
            "rule: by-country\nparsers: [web-probe]\nthreshold: 1/1m\ncount: country\n"
            "report: none\n");
  // Parsers and report presets count as files, as tavrik init counts what
  // it writes; a parser made from a rule's own pattern and the built-in
  // default preset are named apart.
  dir.Write("conf/rules/own.yaml",
            "rule: own\nlog: http\nparsers:\n  - regex: '^(?P<ip>\\S+) .*GET /own'\n"
            "    prefilter: GET\nthreshold: 1/1m\nban: short\nreport: probe\n");
  dir.Write("conf/reports/probe.yaml",
            "report: probe\ncategories: [web-app-attack]\nsays: 'Probed for paths.'\n");
  const auto ran = Agent({"-t", "-config", dir.File("conf"), "-state", dir.File("agent.db")});
  EXPECT_EQ(ran.status, 0) << ran.err << ran.out;
  // The numbers follow from the files above: web-probe is the one parser file, the pattern inside
  // own.yaml is the one written in rules, the rules are web, quiet, by-country and own, and the
  // policies are short and every-port.
  EXPECT_NE(ran.out.find(" is valid — 1 parser (and 1 written in rules), 4 rules, 2 policies, "),
            std::string::npos)
      << ran.out;
  EXPECT_NE(
      ran.out.find("  1 report preset (and the built-in default) loaded, but reporting is off"),
      std::string::npos)
      << ran.out;
  // The expected names are in alphabetical order, not in the order the files were written (web,
  // quiet, by-country, own).
  EXPECT_NE(ran.out.find(
                "  rules idle here — no log of their kind on this machine: by-country, own, quiet, "
                "web\n"),
            std::string::npos)
      << ran.out;
  // by-country is the rule with "count: country"; it appears in this line as well as among the
  // idle rules.
  EXPECT_NE(ran.out.find("  inactive on this agent: rule by-country"), std::string::npos)
      << ran.out;
}

TEST(AgentEntryTest, ValidationAsAnotherUserLeavesEnforcementUnchecked) {
  testutil::ThrowawayUser user;
  if (!user.ok()) GTEST_SKIP() << "needs root and useradd";
  testutil::TempDir dir;
  // The other user has to pass through the directory and read the file, so the modes are set
  // explicitly instead of depending on how the directory was created or on the umask.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  dir.Write("conf/agent.yaml", "logs:\n  - path: /var/log/auth.log\n    log: ssh\n");
  ::chmod(dir.File("conf").c_str(), 0755);
  ::chmod(dir.File("conf/agent.yaml").c_str(), 0644);
  testutil::RunOptions options;
  options.uid = user.uid();
  options.gid = user.gid();
  // Started directly and not through Agent, which takes no user to run as and whose ip netns exec
  // needs privileges. No namespace is needed, because the expected report says that enforcement
  // was not checked.
  const auto ran = testutil::RunProgram(
      AGENT_BINARY, {"-t", "-config", dir.File("conf"), "-state", dir.File("agent.db")}, options);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("  enforcement not checked: run as root to find out whether this kernel "
                         "takes the agent's table\n"),
            std::string::npos)
      << ran.out;
}

// Root without CAP_NET_ADMIN (a container that lacks it): the probe's
// refusal names the capability, and the check fails.
TEST(AgentEntryTest, ValidationWithoutNetAdminNamesTheCapability) {
  testutil::TempDir dir;
  dir.Write("conf/agent.yaml", "logs:\n  - path: " + dir.File("auth.log") + "\n    log: ssh\n");
  // setpriv runs after ip has entered the namespace and takes the capability out of the bounding
  // set, so the agent it executes cannot regain it although it is root. The "--" ends setpriv's
  // own options. Unlike the run as another user, which leaves enforcement unchecked with status 0,
  // this one must end with status 1.
  const auto ran = Agent({"-t", "-config", dir.File("conf"), "-state", dir.File("agent.db")},
                         {"setpriv", "--bounding-set", "-net_admin", "--"});
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_NE(ran.err.find(" — this process lacks CAP_NET_ADMIN, without which nothing changes "
                         "nftables"),
            std::string::npos)
      << ran.err;
}

TEST(AgentEntryTest, InvalidConfigurationListsEveryFaultAndTheirCount) {
  testutil::TempDir dir;
  // Both lines are at fault, the value of level and the unknown key, and the count of 2 below
  // shows that the check goes on after the first one.
  dir.Write("conf/agent.yaml", "level: Strict\nmodee: x\n");
  const auto ran = Agent({"-t", "-config", dir.File("conf"), "-state", dir.File("agent.db")});
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find(dir.File("conf/agent.yaml") + ": line 2: unknown key \"modee\"\n"),
            std::string::npos)
      << ran.err;
  EXPECT_NE(ran.err.find("korvantile-agent: configuration in " + dir.File("conf") +
                         " is not valid (2 errors)\n"),
            std::string::npos)
      << ran.err;
}

// The mistakes an operator makes most, as the check and the start report
// them: at the line where the fault is written, once, in words that name it.
TEST(AgentEntryTest, MistakesAreReportedWhereTheyAreAndOnce) {
  // One configuration tree with a single mistake, run both with -t and as a service start; both
  // must refuse it and print the same line.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // under conf/
    std::string want;     // a line of standard error, "conf/" standing for the tree
    std::string not_had;  // a text standard error must not hold ("" for none)
  };
  const std::string agent = "logs:\n  - path: /var/log/auth.log\n    log: ssh\n";
  const std::string parser =
      "parser: ssh-auth-fail\nlog: ssh\nprefilter: Failed\nregex: 'Failed .* from (?P<ip>\\S+)'\n";
  const std::string policy = "policy: p\ndurations: [1h]\n";
  const Case cases[] = {
      {"a misspelt parser, at its entry",
       {{"agent.yaml", agent},
        {"parsers/ssh-auth-fail.yaml", parser},
        {"policies/p.yaml", policy},
        {"rules/ssh.yaml",
         "# the rule of ssh\nrule: ssh\nthreshold: 5/10m\nban: p\nparsers:\n"
         "  - parser: ssh-auth-fail\n    weight: 1\n  - parser: ssh-auth-fial\n    weight: 2\n"}},
       "conf/rules/ssh.yaml:8: rule \"ssh\": an entry of parsers names unknown parser "
       "\"ssh-auth-fial\"",
       ""},
      {"a bad duration, and not the durations it leaves out",
       {{"agent.yaml", agent}, {"policies/p.yaml", "policy: p\ndurations: [7days]\n"}},
       "conf/policies/p.yaml: line 2: invalid duration \"7days\" (write 30s, 10m, 2h, 30d or 4w)",
       "has no durations"},
      {"a misspelt key, and not the threshold it leaves out",
       {{"agent.yaml", agent},
        {"parsers/ssh-auth-fail.yaml", parser},
        {"rules/ssh.yaml", "rule: ssh\nparsers: ssh-auth-fail\ntreshold: 5/10m\n"}},
       "conf/rules/ssh.yaml: line 3: unknown key \"treshold\"",
       "has no threshold"},
      {"a tab before a flow list",
       {{"agent.yaml", agent}, {"policies/p.yaml", "policy: p\ndurations:\n\t[1h, 24h]\n"}},
       "conf/policies/p.yaml: line 3: found a tab character that cannot start any token — indent "
       "and separate with blanks",
       "has no name"},
      {"a tab before a block list",
       {{"agent.yaml", agent}, {"policies/p.yaml", "policy: p\ndurations:\n\t- 1h\n"}},
       "conf/policies/p.yaml: line 3: found a tab character that cannot start any token — indent "
       "and separate with blanks",
       "has no durations"},
      {"a tab in a block list",
       {{"agent.yaml", agent},
        {"policies/p.yaml", "policy: p\ndurations: [1h]\nports:\n  - 22\n\t- 23\n"}},
       "conf/policies/p.yaml: line 5: found a tab character that violates indentation",
       "has no name"},
  };
  for (const Case& c : cases) {
    // A new directory for each row, so that no file of an earlier row is loaded with this one.
    testutil::TempDir dir;
    for (const auto& [rel, content] : c.files) dir.Write("conf/" + rel, content);
    std::string want = c.want;
    // Replaces the leading "conf/", five characters, with the real path; each `want` in the table
    // must therefore begin with it.
    want.replace(0, 5, dir.File("conf") + "/");
    const auto checked = Agent({"-t", "-config", dir.File("conf"), "-state", dir.File("agent.db")});
    EXPECT_EQ(checked.status, 1) << c.name;
    // The newline after the text makes sure that nothing more follows the message on its line.
    EXPECT_NE(checked.err.find(want + "\n"), std::string::npos) << c.name << "\n" << checked.err;
    // A total of one shows that the mistake caused no second error. The wording is "1 errors",
    // with the plural kept for one.
    EXPECT_NE(checked.err.find(" is not valid (1 errors)\n"), std::string::npos) << c.name << "\n"
                                                                                 << checked.err;
    // Without -t this would be a running service; the refused configuration is what makes it end
    // and the call return. The message must come directly after the "configuration refused:"
    // heading, so it is the first one listed.
    const auto started = Agent({"-config", dir.File("conf"), "-state", dir.File("state/agent.db")});
    EXPECT_EQ(started.status, 1) << c.name;
    EXPECT_NE(started.err.find("configuration refused:\n" + want + "\n"), std::string::npos)
        << c.name << "\n"
        << started.err;
    // An empty text would be found at position 0 and fail the comparison with npos, so rows
    // without an excluded text skip it.
    if (!c.not_had.empty()) {
      EXPECT_EQ(checked.err.find(c.not_had), std::string::npos) << c.name << "\n" << checked.err;
      EXPECT_EQ(started.err.find(c.not_had), std::string::npos) << c.name << "\n" << started.err;
    }
  }
}

// A configuration directory that is not there is no empty configuration.
TEST(AgentEntryTest, AMissingConfigurationDirectoryIsAnError) {
  testutil::TempDir dir;
  const std::string missing = dir.File("nonexistent-dir");
  const auto checked = Agent({"-t", "-config", missing, "-state", dir.File("agent.db")});
  EXPECT_EQ(checked.status, 1);
  // Both streams are compared whole, so the missing directory must give one error and the closing
  // count, with no summary of an empty configuration on standard output.
  EXPECT_EQ(checked.out, "");
  EXPECT_EQ(checked.err, missing +
                             ": the configuration directory does not exist\n"
                             "korvantile-agent: configuration in " +
                             missing + " is not valid (1 errors)\n");
  const auto started = Agent({"-config", missing, "-state", dir.File("state/agent.db")});
  EXPECT_EQ(started.status, 1);
  EXPECT_NE(started.err.find(missing + ": the configuration directory does not exist"),
            std::string::npos)
      << started.err;
  // A plain file where the directory should be has a message of its own, distinct from that of a
  // missing path.
  dir.Write("file", "");
  const auto file = Agent({"-t", "-config", dir.File("file"), "-state", dir.File("agent.db")});
  EXPECT_NE(file.err.find(dir.File("file") + ": the configuration directory is not a directory\n"),
            std::string::npos)
      << file.err;
}

// The noun is given in the singular and its ending changes: "policy" becomes "policies", "file"
// becomes "files". Zero takes the plural, and in "trust entry" the last word alone is changed.
TEST(AgentOneShotTest, Count) {
  EXPECT_EQ(Count(1, "policy"), "1 policy");
  EXPECT_EQ(Count(2, "policy"), "2 policies");
  EXPECT_EQ(Count(0, "file"), "0 files");
  EXPECT_EQ(Count(1, "trust entry"), "1 trust entry");
  EXPECT_EQ(Count(3, "trust entry"), "3 trust entries");
}

}  // namespace
}  // namespace korvantile::agentmain
