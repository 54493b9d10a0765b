// The init verb: log detection over a fake machine tree with stand-in
// systemctl and journalctl, the first agent.yaml loading as a configuration,
// and the built tool writing presets and agent.yaml as an operator sees it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/tavrik/detect_logs.h"
#include "cmd/tavrik/tool_test_support.h"
#include "config/load.h"
#include "internal/testutil/temp_dir.h"
#include "shipped/shipped.h"

namespace korvantile::tavrik {
namespace {

using testutil::TempDir;

// A machine: files under root, and a bin directory whose systemctl answers
// "show -p Id -p LoadState -p SubState -p Type UNIT" for the units listed
// (one "name id sub-state type" line each; any other unit is not found) and
// whose journalctl exists.
class Machine {
 public:
  // Builds the tree at once: each path lands under root with a single line in it. Root is created
  // separately because a machine without files would otherwise have none, and an mkdir that finds
  // it there already does no harm.
  explicit Machine(std::vector<std::string> files, std::string units = "", bool journalctl = true) {
    for (const std::string& f : files) dir_.Write("root" + f, "line\n");
    ::mkdir(dir_.File("root").c_str(), 0755);
    // The script finds this table through its own path, cutting the last component off $0. Its
    // empty for loop leaves the last argument in unit, so the options before the unit name do not
    // matter.
    dir_.Write("bin/units", units);
    // Only shell built-ins: the search path holds this directory alone.
    // The properties come in systemctl's order, not the asking order.
    dir_.Write("bin/systemctl", R"SH(#!/bin/sh
for unit; do :; done
while read -r name id sub type; do
  if [ "$name" = "$unit" ]; then
    printf 'Type=%s\nId=%s\nLoadState=loaded\nSubState=%s\n' "$type" "$id" "$sub"
    exit 0
  fi
done < "${0%/*}/units"
printf 'Type=\nId=%s\nLoadState=not-found\nSubState=dead\n' "$unit"
)SH");
    ::chmod(dir_.File("bin/systemctl").c_str(), 0755);
    if (journalctl) {
      dir_.Write("bin/journalctl", "#!/bin/sh\nexit 0\n");
      ::chmod(dir_.File("bin/journalctl").c_str(), 0755);
    }
  }

  std::string root() const { return dir_.File("root"); }
  std::string bin() const { return dir_.File("bin"); }
  std::string path_env() const { return "PATH=" + bin(); }

  // Runs detection inside the test process, so PATH is swapped for the duration of the call. The
  // environment belongs to the whole process; no other thread may use it meanwhile.
  Detected Detect() const {
    std::optional<std::string> old;
    // Copied into a string because the pointer from getenv may not survive the setenv below.
    if (const char* p = getenv("PATH")) old = p;
    setenv("PATH", bin().c_str(), 1);
    Detected d = DetectLogs(root());
    setenv("PATH", old ? old->c_str() : "", 1);
    return d;
  }

  TempDir dir_;
};

// "path|unit log files why?" per entry, for compact comparisons.
std::vector<std::string> Brief(const std::vector<FoundLog>& entries) {
  std::vector<std::string> out;
  for (const FoundLog& f : entries) {
    out.push_back((f.unit.empty() ? f.path : f.unit) + " " + f.log + " " + std::to_string(f.files) +
                  (f.why.empty() ? "" : " left-off"));
  }
  return out;
}

// Debian 13's units of the known services as its systemctl shows them, all
// running; the Postfix pair apart. Aliases answer with the unit they stand
// for.
constexpr std::string_view kDebian13Units =
    "ssh.service ssh.service running notify\n"
    "sshd.service ssh.service running notify\n"
    "dovecot.service dovecot.service running notify\n"
    "mariadb.service mariadb.service running notify\n"
    "mysql.service mariadb.service running notify\n"
    "mysqld.service mariadb.service running notify\n"
    "named.service named.service running notify\n"
    "bind9.service named.service running notify\n";
// Debian 13's postfix.service is the daemon; postfix@-.service, loaded from
// the template, never runs. Debian 12's postfix.service is a oneshot that
// starts postfix@-.service, which runs the daemon.
constexpr std::string_view kDebian13Postfix =
    "postfix.service postfix.service running forking\n"
    "postfix@-.service postfix@-.service dead forking\n";
// The first row has finished its work and stays in the exited state, so only the second row stands
// for a running daemon.
constexpr std::string_view kDebian12Postfix =
    "postfix.service postfix.service exited oneshot\n"
    "postfix@-.service postfix@-.service running forking\n";

// korvantile-agent -t on an agent.yaml beside the carried preset tree, as
// init leaves a machine; the tree is written once for every check.
class AgentCheck {
 public:
  // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be used
  // in a constructor.
  AgentCheck() { EXPECT_TRUE(shipped::Write(dir_.File("conf")).has_value()); }

  // Each call overwrites the same agent.yaml, so one object can check many configurations in turn,
  // but not at the same time. The state path lies in the temporary directory too, which keeps the
  // check away from a real agent's database.
  Ran Check(const std::string& agent_yaml) {
    dir_.Write("conf/agent.yaml", agent_yaml);
    return RunProgram(AGENT_BINARY,
                      {"-t", "-config", dir_.File("conf"), "-state", dir_.File("agent.db")});
  }

 private:
  TempDir dir_;
};

// Each case describes a machine and the exact entries expected from it, in order. Paths are
// written as the real machine would have them, without the temporary root.
TEST(DetectLogs, TheKnownLogTableOnMachinesOfEachKind) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string units;
    bool journalctl;
    std::vector<std::string> found;
    // Compared apart from found: these are logs the machine lacks, which is why their file count
    // is 0.
    std::vector<std::string> suggested_http_mysql;  // the suggestions of those two logs
  };
  // For machines where neither an http nor a mysql log turns up. Once one source of a kind is
  // found the suggestions of that kind go: a machine with nginx's access.log keeps just the three
  // mysql lines, one with mariadb.service just the three http lines.
  const std::vector<std::string> http_mysql_suggestions = {
      "/var/log/nginx/access.log http 0",
      "/var/log/apache2/access.log http 0",
      "/var/log/apache2/other_vhosts_access.log http 0",
      "/var/log/mysql/error.log mysql 0",
      "/var/log/mariadb/mariadb.log mysql 0",
      "/var/log/mysql/mysqld.log mysql 0"};
  // In the second case the site pattern takes a.example and b.example, access.log has its own
  // entry, and access_ssl.log is matched by the catch-all alone. The catch-all counts all 4 files
  // yet is left off, since most are claimed already. In the apache2 cases other_vhosts_access.log
  // would fit {target}_access.log, but the expected site count is 2, for shop and blog, and the
  // file gets an entry of its own.
  const Case cases[] = {
      {"both ssh files, and a pattern whose files are claimed already is skipped",
       {"/var/log/auth.log", "/var/log/secure", "/var/log/nginx/access.log"},
       "",
       true,
       {"/var/log/auth.log ssh 1", "/var/log/secure ssh 1", "/var/log/nginx/access.log http 1"},
       {"/var/log/mysql/error.log mysql 0", "/var/log/mariadb/mariadb.log mysql 0",
        "/var/log/mysql/mysqld.log mysql 0"}},
      {"per-site logs and the server's default log live, a wildcard catch-all left off",
       {"/var/log/nginx/a.example.access.log", "/var/log/nginx/b.example.access.log",
        "/var/log/nginx/access.log", "/var/log/nginx/access_ssl.log"},
       "",
       true,
       {"/var/log/nginx/{target}.access.log http 2", "/var/log/nginx/access.log http 1",
        "/var/log/nginx/*access*.log http 4 left-off"},
       {"/var/log/mysql/error.log mysql 0", "/var/log/mariadb/mariadb.log mysql 0",
        "/var/log/mysql/mysqld.log mysql 0"}},
      {"Debian's nginx and apache2: every default log, other_vhosts_access.log no site",
       {"/var/log/nginx/access.log", "/var/log/nginx/error.log", "/var/log/apache2/access.log",
        "/var/log/apache2/other_vhosts_access.log", "/var/log/apache2/error.log"},
       "",
       true,
       {"/var/log/nginx/access.log http 1", "/var/log/apache2/access.log http 1",
        "/var/log/apache2/other_vhosts_access.log http 1"},
       {"/var/log/mysql/error.log mysql 0", "/var/log/mariadb/mariadb.log mysql 0",
        "/var/log/mysql/mysqld.log mysql 0"}},
      {"apache2 with per-site logs beside its default ones",
       {"/var/log/apache2/shop_access.log", "/var/log/apache2/blog_access.log",
        "/var/log/apache2/access.log", "/var/log/apache2/other_vhosts_access.log"},
       "",
       true,
       {"/var/log/apache2/{target}_access.log http 2", "/var/log/apache2/access.log http 1",
        "/var/log/apache2/other_vhosts_access.log http 1"},
       {"/var/log/mysql/error.log mysql 0", "/var/log/mariadb/mariadb.log mysql 0",
        "/var/log/mysql/mysqld.log mysql 0"}},
      {"a unit and its alias give one entry",
       {},
       "ssh.service ssh.service running notify\nsshd.service ssh.service running notify\n",
       true,
       {"ssh.service ssh 1"},
       http_mysql_suggestions},
      {"Debian 13: each service once, postfix.service and not the template's instance",
       {},
       std::string(kDebian13Units) + std::string(kDebian13Postfix),
       true,
       {"ssh.service ssh 1", "postfix.service mail 1", "dovecot.service mail 1",
        "mariadb.service mysql 1", "named.service dns 1"},
       {"/var/log/nginx/access.log http 0", "/var/log/apache2/access.log http 0",
        "/var/log/apache2/other_vhosts_access.log http 0"}},
      {"Debian 12: the instance that runs Postfix, not the oneshot that starts it",
       {"/var/log/auth.log"},
       std::string(kDebian12Postfix),
       true,
       {"/var/log/auth.log ssh 1", "postfix@-.service mail 1"},
       http_mysql_suggestions},
      {"no journalctl: no units",
       {},
       "ssh.service ssh.service running notify\n",
       false,
       {},
       http_mysql_suggestions},
  };
  // A fresh machine per case, so no file or unit carries over from the one before.
  for (const Case& c : cases) {
    Machine m(c.files, c.units, c.journalctl);
    const Detected d = m.Detect();
    EXPECT_EQ(Brief(d.found), c.found) << c.name;
    std::vector<FoundLog> http_mysql;
    // Suggestions for other kinds of log are dropped here, so the table above makes no statement
    // about them.
    for (const FoundLog& s : d.suggested) {
      if (s.log == "http" || s.log == "mysql") http_mysql.push_back(s);
    }
    EXPECT_EQ(Brief(http_mysql), c.suggested_http_mysql) << c.name;
  }
}

// Covers the two steps behind unit detection without running systemctl: reading the properties of
// one unit, then choosing one unit from those that may run the same service.
TEST(DetectLogs, UnitAnswersAndTheUnitTakenOfAService) {
  // Properties are matched by key, so their order is free, and a key that was not asked for, such
  // as FragmentPath, does no harm.
  const UnitState shown = ParseUnitShow(
      "Type=notify\nId=ssh.service\nLoadState=loaded\nSubState=running\nFragmentPath=\n");
  EXPECT_EQ(shown.id, "ssh.service");
  EXPECT_EQ(shown.sub_state, "running");
  EXPECT_EQ(shown.type, "notify");
  EXPECT_TRUE(shown.Loaded());
  // A carriage return at the end of a line must not become part of the id.
  EXPECT_EQ(ParseUnitShow("Id=nginx.service\r\nLoadState=loaded\r\n").id, "nginx.service");
  EXPECT_FALSE(ParseUnitShow("Id=foo.service\nLoadState=not-found\n").Loaded());
  // Loaded() needs both an id and the loaded state; either one alone is not enough.
  EXPECT_FALSE(ParseUnitShow("LoadState=loaded\n").Loaded()) << "no id";
  EXPECT_FALSE(ParseUnitShow("loaded\nssh.service\n").Loaded()) << "values without keys";

  // Every unit has the same id, because PickUnit answers with an index into the group and the
  // cases compare positions.
  auto unit = [](std::string load, std::string sub, std::string type) {
    return UnitState{"u.service", std::move(load), std::move(sub), std::move(type)};
  };
  struct Case {
    const char* name;
    std::vector<UnitState> group;
    std::optional<size_t> pick;
  };
  // Together the cases fix the order of choice among loaded units: a running daemon first, then
  // the first one that is not a oneshot, then a oneshot if nothing else is loaded. The state alone
  // does not decide, as a masked unit is passed over even when running. No loaded unit gives no
  // index.
  const Case cases[] = {
      {"Debian 13, running",
       {unit("loaded", "running", "forking"), unit("loaded", "dead", "forking")},
       0},
      {"Debian 13, stopped: the first",
       {unit("loaded", "dead", "forking"), unit("loaded", "dead", "forking")},
       0},
      {"Debian 12, running: the daemon, not the oneshot's exited state",
       {unit("loaded", "exited", "oneshot"), unit("loaded", "running", "forking")},
       1},
      {"Debian 12, stopped: not the oneshot",
       {unit("loaded", "dead", "oneshot"), unit("loaded", "dead", "forking")},
       1},
      {"a oneshot alone", {unit("not-found", "dead", ""), unit("loaded", "exited", "oneshot")}, 1},
      {"a masked unit is not taken, running or not",
       {unit("masked", "running", "forking"), unit("loaded", "dead", "forking")},
       1},
      {"none loaded", {unit("not-found", "dead", ""), unit("masked", "dead", "")}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PickUnit(c.group), c.pick) << c.name;
}

TEST(DetectLogs, Patterns) {
  // Besides the two plain matches the tree holds two traps: a log one directory deeper, and a
  // directory whose own name ends in .log.
  Machine m({"/var/log/named/a.log", "/var/log/named/b.log", "/var/log/named/sub/c.log"});
  ::mkdir((m.root() + "/var/log/named/dir.log").c_str(), 0755);
  // The star does not cross a slash, so sub/c.log stays out, and dir.log is dropped for being a
  // directory. The results come back without the root in front.
  EXPECT_EQ(ExpandLogPattern(m.root(), "/var/log/named/*.log"),
            (std::vector<std::string>{"/var/log/named/a.log", "/var/log/named/b.log"}));
  EXPECT_EQ(ExpandLogPattern(m.root(), "/var/log/named/a.log"),
            (std::vector<std::string>{"/var/log/named/a.log"}));
  EXPECT_TRUE(ExpandLogPattern(m.root(), "/var/log/named/dir.log").empty()) << "a directory";
  // An unclosed bracket must yield an empty list and not an error.
  EXPECT_TRUE(ExpandLogPattern(m.root(), "/var/log/named/[").empty()) << "a bad pattern";
}

// Five runs over one machine, each depending on what the earlier ones left: a first write, a
// repeat, a repair after one preset is deleted, a quiet run and a bad flag. Their order cannot be
// changed.
TEST(Init, WritesPresetsAndAFirstAgentYamlThenLeavesThemAlone) {
  Machine m({"/var/log/auth.log", "/var/log/nginx/a.example.access.log",
             "/var/log/nginx/b.example.access.log", "/var/log/nginx/access.log",
             "/var/log/nginx/access_ssl.log"},
            std::string(kDebian13Postfix));
  // The configuration directory lies beside root, not under it, because init takes -config as
  // given and puts the root only before the preset and log paths.
  const std::string config = m.dir_.File("etc/korvantile");
  const std::string presets = m.root() + "/usr/share/korvantile-agent";
  RunOptions options;
  options.env = {m.path_env(), "TZ=UTC", "TAVRIK_TEST_NOW_NS=1772366400000000000",
                 "TAVRIK_TEST_ROOT=" + m.root()};
  auto init = [&](std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"init", "-config", config};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(TAVRIK_FIXED_CLOCK_BINARY, args, options);
  };

  Ran first = init();
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.status, 0);
  const std::string agent_yaml = config + "/agent.yaml";
  // Compared whole, so spacing and order count. The 4 files are auth.log, two sites and
  // access.log; access_ssl.log is reached only by the pattern left off and is not counted. Of the
  // two Postfix units only the running one is listed.
  EXPECT_EQ(
      first.out,
      "rules: 29 parsers, 8 policies, 13 report presets, 23 rules written to " + presets +
          "\n"
          "       yours go in " +
          config +
          " — a copy there, under the same name, replaces ours\n"
          "agent.yaml: written, watching 4 file(s) through 4 pattern(s) and 1 journal unit(s):\n"
          "  /var/log/auth.log                                    ssh\n"
          "  /var/log/nginx/{target}.access.log                   http  (2 site(s), named)\n"
          "  /var/log/nginx/access.log                            http\n"
          "  /var/log/nginx/*access*.log                          http  (left off — see the file)\n"
          "  postfix.service                                      mail\n"
          "\n"
          "It starts in detect-only — nothing is blocked until you set state: on in " +
          agent_yaml +
          "\n"
          "and restart it: systemctl restart korvantile-agent\n");
  // The configuration is closed to other users, while the presets may be read by anyone.
  EXPECT_EQ(TempDir::ModeOf(agent_yaml), 0640);
  EXPECT_EQ(TempDir::ModeOf(presets + "/rules/ssh.yaml"), 0644);
  const std::string yaml = TempDir::Read(agent_yaml);
  // Checks chosen lines, not the whole file, so other text in it may change. Live entries start
  // with a dash and the ones left off or suggested with a comment sign. The newline before
  // replay_on_start requires the key at the start of a line, outside any nested block.
  for (const char* line :
       {"state: detect-only\n", "mode: local\n",
        "  - {path: \"/var/log/auth.log\", log: ssh, ports: [22]}\n",
        "  - {path: \"/var/log/nginx/{target}.access.log\", log: http, ports: [80, 443]}   # 2 "
        "site(s); {target} names each one\n",
        "  - {path: \"/var/log/nginx/access.log\", log: http, ports: [80, 443]}\n",
        "  # the catch-all: it repeats what a site's own log already has (aliases, the default "
        "vhost). Add `target: default` if you turn it on:\n"
        "  # - {path: \"/var/log/nginx/*access*.log\", log: http, ports: [80, 443], target: "
        "default}\n",
        "  - {unit: postfix.service, log: mail, ports: [25, 465, 587, 143, 993, 110, 995]}   # no "
        "log file on this machine; Postfix writes to the journal\n",
        "  # - {path: \"/var/log/mysql/error.log\", log: mysql, ports: [3306]}\n",
        "log_file: /var/log/korvantile/agent.log\n", "  memory: 25%", "\nreplay_on_start: 10m\n"}) {
    EXPECT_NE(yaml.find(line), std::string::npos) << line << "\nin:\n" << yaml;
  }
  // What init wrote is a configuration the agent loads.
  config::LoadOptions load;
  // Loads against the presets the same run wrote, so the two outputs of init are proven to fit
  // each other.
  load.preset_dir = presets;
  auto loaded = config::Load(config, load);
  ASSERT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().Text());
  // The 10m in the file is 600 seconds, or 600,000,000,000 nanoseconds.
  EXPECT_EQ(loaded->agent.replay_on_start.ns, 600'000'000'000);

  // Nothing is missing now, so the rules line takes its "provided by the package" form and the
  // list of watched logs is gone.
  Ran second = init();
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(
      second.out,
      "rules: 29 parsers, 8 policies, 13 report presets, 23 rules, provided by the package in " +
          presets +
          "\n"
          "       yours go in " +
          config +
          " — a copy there, under the same name, replaces ours\n"
          "agent.yaml: already there, left alone\n"
          "\n"
          "Nothing else to do: systemctl restart korvantile-agent\n");

  // The tree has 29 + 8 + 13 + 23 = 73 files. With one removed, the run must write that one and
  // report 72 already there.
  ASSERT_EQ(::unlink((presets + "/rules/ssh.yaml").c_str()), 0);
  Ran third = init();
  // Just the first line is compared; the rest is the same as in the second run.
  EXPECT_EQ(third.out.substr(0, third.out.find('\n')),
            "rules: 1 new file(s) in " + presets + ", 72 already there");

  Ran quiet = init({"-q"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  // An unknown flag ends the run with 2, before any directory is made or file written.
  EXPECT_EQ(init({"-bogus"}).status, 2);
}

TEST(Init, AMachineWithNoKnownLog) {
  // No files and an empty unit table, but journalctl is there: units are looked for and each one
  // is answered as not found.
  Machine m({});
  const std::string config = m.dir_.File("etc/korvantile");
  RunOptions options;
  options.env = {m.path_env(), "TZ=UTC", "TAVRIK_TEST_NOW_NS=1772366400000000000",
                 "TAVRIK_TEST_ROOT=" + m.root()};
  Ran ran = RunProgram(TAVRIK_FIXED_CLOCK_BINARY, {"init", "-config", config}, options);
  // Finding no log is not a failure; the file is written and the operator is sent to it.
  EXPECT_EQ(ran.status, 0);
  EXPECT_NE(ran.out.find("agent.yaml: written, but this machine has none of the logs we know by "
                         "name —\n            open " +
                         config + "/agent.yaml and name yours under logs:\n"),
            std::string::npos)
      << ran.out;
  const std::string yaml = TempDir::Read(config + "/agent.yaml");
  EXPECT_NE(yaml.find("  # Nothing recognised on this machine. Name yours, for example:\n"),
            std::string::npos);
}

TEST(Init, ADebian13MachineIsReadFromTheJournalEachServiceOnce) {
  // The first table has eight names but four ids, since sshd, mysql, mysqld and bind9 answer with
  // the unit they stand for. Postfix adds one more, its template instance being dead, which makes
  // the five units expected below.
  Machine m({}, std::string(kDebian13Units) + std::string(kDebian13Postfix));
  const std::string config = m.dir_.File("etc/korvantile");
  RunOptions options;
  options.env = {m.path_env(), "TZ=UTC", "TAVRIK_TEST_NOW_NS=1772366400000000000",
                 "TAVRIK_TEST_ROOT=" + m.root()};
  Ran ran = RunProgram(TAVRIK_FIXED_CLOCK_BINARY, {"init", "-config", config}, options);
  EXPECT_EQ(ran.status, 0) << ran.err;
  // With no patterns the line names units only, without the files part or the "and". The empty
  // line at the end shows that named.service is the last entry.
  EXPECT_NE(ran.out.find("agent.yaml: written, watching 5 journal unit(s):\n"
                         "  ssh.service                                          ssh\n"
                         "  postfix.service                                      mail\n"
                         "  dovecot.service                                      mail\n"
                         "  mariadb.service                                      mysql\n"
                         "  named.service                                        dns\n\n"),
            std::string::npos)
      << ran.out;
  const std::string yaml = TempDir::Read(config + "/agent.yaml");
  for (const char* line : {
           "  - {unit: ssh.service, log: ssh, ports: [22]}   # no log file on this machine; sshd "
           "writes to the journal\n",
           "  - {unit: postfix.service, log: mail, ports: [25, 465, 587, 143, 993, 110, 995]}   # "
           "no log file on this machine; Postfix writes to the journal\n",
           "  - {unit: dovecot.service, log: mail, ports: [25, 465, 587, 143, 993, 110, 995]}   # "
           "no log file on this machine; Dovecot writes to the journal\n",
           "  - {unit: mariadb.service, log: mysql, ports: [3306]}   # no log file on this "
           "machine; MariaDB writes to the journal\n",
           "  - {unit: named.service, log: dns, ports: [53]}   # no log file on this machine; BIND "
           "writes to the journal\n",
       }) {
    EXPECT_NE(yaml.find(line), std::string::npos) << line << "\nin:\n" << yaml;
  }
  // The text is copied into a directory with its own preset tree, and the real agent reads it
  // there. Its 5 log inputs must equal the five units init reported, so no entry is lost on the
  // way.
  const Ran checked = AgentCheck().Check(yaml);
  EXPECT_EQ(checked.status, 0) << checked.err << checked.out;
  EXPECT_NE(checked.out.find(" is valid — 29 parsers (and 20 written in rules), 23 rules, 8 "
                             "policies, 0 trust entries, 0 exemptions, 5 log inputs\n"),
            std::string::npos)
      << checked.out;
  EXPECT_NE(checked.out.find("  13 report presets (and the built-in default) loaded, but "
                             "reporting is off"),
            std::string::npos)
      << checked.out;
}

// The file a pattern of the table names: "{target}" a site, a wildcard one
// letter.
std::string FileOf(std::string_view pattern) {
  // Turns a pattern into one path it matches: /var/log/nginx/{target}.access.log gives
  // /var/log/nginx/site1.access.log, and *access*.log gives xaccessx.log.
  std::string file;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i).starts_with("{target}")) {
      file += "site1";
      // Skips one less than the eight characters of {target}, because the loop adds the last step
      // itself.
      i += std::string_view("{target}").size() - 1;
    } else {
      file += pattern[i] == '*' || pattern[i] == '?' ? 'x' : pattern[i];
    }
  }
  return file;
}

// Ties the table to the agent: a row added to KnownLogs() is picked up here without editing the
// test, and fails it if init leaves its pattern off or the agent refuses the entry.
TEST(Init, TheAgentTakesWhatItWritesForEveryLayoutItDetects) {
  // Every pattern of the table with a file of its own. The rows claim
  // files apart, so one machine serves a pattern of each: the first holds
  // every row's site patterns (each is written live beside the others), each
  // later one the next other pattern of every row (after a site pattern it
  // would be left off). Then the units.
  struct Layout {
    std::vector<std::string> patterns;
    std::string units;
  };
  // Starts with one layout, index 0, kept for the site patterns. It is there even if no row has
  // any.
  std::vector<Layout> layouts(1);
  for (const KnownLog& row : KnownLogs()) {
    // Restarts at 1 for each row, so the first plain pattern of every row shares layout 1, the
    // second layout 2 and so on. No layout gets two plain patterns of the same row, where the
    // first could claim the file of the second.
    size_t slot = 1;
    for (std::string_view pattern : row.patterns) {
      if (pattern.find("{target}") != pattern.npos) {
        layouts[0].patterns.emplace_back(pattern);
        continue;
      }
      // The slot can be at most one past the end, as it rises by one and the missing layout is
      // added right here. Testing for equality is therefore enough before the index below.
      if (layouts.size() == slot) layouts.emplace_back();
      layouts[slot++].patterns.emplace_back(pattern);
    }
  }
  // The two unit layouts have no patterns, so the loop over live lines does nothing for them and
  // the agent's verdict is the whole check.
  layouts.push_back({{}, std::string(kDebian13Units) + std::string(kDebian13Postfix)});
  layouts.push_back({{}, std::string(kDebian12Postfix)});
  AgentCheck agent;
  for (const Layout& l : layouts) {
    std::vector<std::string> files;
    for (const std::string& p : l.patterns) files.push_back(FileOf(p));
    // File layouts get no journalctl, which leaves units out of their result altogether.
    Machine m(files, l.units, !l.units.empty());
    const Detected d = m.Detect();
    const std::string yaml = AgentYAML(d.found, d.suggested);
    for (const std::string& p : l.patterns) {
      // The two spaces and the dash make this match a live entry only; one that is commented out
      // has a comment sign before the dash.
      EXPECT_NE(yaml.find("  - {path: \"" + p + "\""), std::string::npos) << p << " is not live";
    }
    // Being live is not enough: the agent must also accept the whole file, with all entries of the
    // layout side by side.
    const Ran checked = agent.Check(yaml);
    EXPECT_EQ(checked.status, 0) << yaml << checked.err;
  }
}

}  // namespace
}  // namespace korvantile::tavrik
