// The init verb: log detection over a fake machine tree with stand-in
// systemctl and journalctl, the first agent.yaml loading as a configuration,
// and the built tool writing presets and agent.yaml as an operator sees it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/tavrik/detect_logs.h"
#include "cmd/tavrik/tool_test_support.h"
#include "config/load.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::tavrik {
namespace {

using testutil::TempDir;

// A machine: files under root, and a bin directory whose systemctl knows
// the units listed as loaded (alias=id) and whose journalctl exists.
class Machine {
 public:
  explicit Machine(std::vector<std::string> files, std::string loaded_units = "",
                   bool journalctl = true) {
    for (const std::string& f : files) dir_.Write("root" + f, "line\n");
    ::mkdir(dir_.File("root").c_str(), 0755);
    // Only shell built-ins: the search path holds this directory alone.
    const std::string script = "#!/bin/sh\nfor pair in " + loaded_units +
                               "; do\n  case \"$pair\" in \"$7=\"*) printf 'loaded\\n%s\\n' "
                               "\"${pair#*=}\"; exit 0 ;; esac\ndone\nprintf "
                               "'not-found\\n%s\\n' \"$7\"\n";
    dir_.Write("bin/systemctl", script);
    ::chmod(dir_.File("bin/systemctl").c_str(), 0755);
    if (journalctl) {
      dir_.Write("bin/journalctl", "#!/bin/sh\nexit 0\n");
      ::chmod(dir_.File("bin/journalctl").c_str(), 0755);
    }
  }

  std::string root() const { return dir_.File("root"); }
  std::string bin() const { return dir_.File("bin"); }
  std::string path_env() const { return "PATH=" + bin(); }

  Detected Detect() const {
    std::optional<std::string> old;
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

TEST(DetectLogs, TheKnownLogTableOnMachinesOfEachKind) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string units;
    bool journalctl;
    std::vector<std::string> found;
    std::vector<std::string> suggested_http_mysql;  // the suggestions of those two logs
  };
  const std::vector<std::string> http_mysql_suggestions = {
      "/var/log/nginx/access.log http 0",
      "/var/log/apache2/access.log http 0",
      "/var/log/apache2/other_vhosts_access.log http 0",
      "/var/log/mysql/error.log mysql 0",
      "/var/log/mariadb/mariadb.log mysql 0",
      "/var/log/mysql/mysqld.log mysql 0"};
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
       "ssh.service=ssh.service sshd.service=ssh.service",
       true,
       {"ssh.service ssh 1"},
       http_mysql_suggestions},
      {"no journalctl: no units", {}, "ssh.service=ssh.service", false, {}, http_mysql_suggestions},
  };
  for (const Case& c : cases) {
    Machine m(c.files, c.units, c.journalctl);
    const Detected d = m.Detect();
    EXPECT_EQ(Brief(d.found), c.found) << c.name;
    std::vector<FoundLog> http_mysql;
    for (const FoundLog& s : d.suggested) {
      if (s.log == "http" || s.log == "mysql") http_mysql.push_back(s);
    }
    EXPECT_EQ(Brief(http_mysql), c.suggested_http_mysql) << c.name;
  }
}

TEST(DetectLogs, UnitAnswersAndPatterns) {
  struct Answer {
    std::string output;
    std::string id;
  };
  const Answer answers[] = {
      {"loaded\nssh.service\n", "ssh.service"},
      {"ssh.service\nloaded\n", "ssh.service"},
      {"not-found\nfoo.service\n", ""},
      {"loaded\n", ""},
      {"loaded a b\n", ""},
  };
  for (const Answer& a : answers) EXPECT_EQ(LoadedID(a.output), a.id) << a.output;

  Machine m({"/var/log/named/a.log", "/var/log/named/b.log", "/var/log/named/sub/c.log"});
  ::mkdir((m.root() + "/var/log/named/dir.log").c_str(), 0755);
  EXPECT_EQ(ExpandLogPattern(m.root(), "/var/log/named/*.log"),
            (std::vector<std::string>{"/var/log/named/a.log", "/var/log/named/b.log"}));
  EXPECT_EQ(ExpandLogPattern(m.root(), "/var/log/named/a.log"),
            (std::vector<std::string>{"/var/log/named/a.log"}));
  EXPECT_TRUE(ExpandLogPattern(m.root(), "/var/log/named/dir.log").empty()) << "a directory";
  EXPECT_TRUE(ExpandLogPattern(m.root(), "/var/log/named/[").empty()) << "a bad pattern";
}

TEST(Init, WritesPresetsAndAFirstAgentYamlThenLeavesThemAlone) {
  Machine m({"/var/log/auth.log", "/var/log/nginx/a.example.access.log",
             "/var/log/nginx/b.example.access.log", "/var/log/nginx/access.log",
             "/var/log/nginx/access_ssl.log"},
            "postfix.service=postfix.service");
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
  EXPECT_EQ(
      first.out,
      "rules: 29 parsers, 8 policies, 13 reports, 23 rules written to " + presets +
          "\n"
          "       yours go in " +
          config +
          " — a copy there, under the same name, replaces ours\n"
          "agent.yaml: written, watching 5 file(s) through 5 pattern(s):\n"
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
  EXPECT_EQ(TempDir::ModeOf(agent_yaml), 0640);
  EXPECT_EQ(TempDir::ModeOf(presets + "/rules/ssh.yaml"), 0644);
  const std::string yaml = TempDir::Read(agent_yaml);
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
        "log file on this machine; sshd and friends write to the journal\n",
        "  # - {path: \"/var/log/mysql/error.log\", log: mysql, ports: [3306]}\n",
        "log_file: /var/log/korvantile/agent.log\n", "  memory: 25%",
        "\nreplay_on_start: 10m\n"}) {
    EXPECT_NE(yaml.find(line), std::string::npos) << line << "\nin:\n" << yaml;
  }
  // What init wrote is a configuration the agent loads.
  config::LoadOptions load;
  load.preset_dir = presets;
  auto loaded = config::Load(config, load);
  ASSERT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().Text());
  EXPECT_EQ(loaded->agent.replay_on_start.ns, 600'000'000'000);

  Ran second = init();
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out,
            "rules: 29 parsers, 8 policies, 13 reports, 23 rules, provided by the package in " +
                presets +
                "\n"
                "       yours go in " +
                config +
                " — a copy there, under the same name, replaces ours\n"
                "agent.yaml: already there, left alone\n"
                "\n"
                "Nothing else to do: systemctl restart korvantile-agent\n");

  ASSERT_EQ(::unlink((presets + "/rules/ssh.yaml").c_str()), 0);
  Ran third = init();
  EXPECT_EQ(third.out.substr(0, third.out.find('\n')),
            "rules: 1 new file(s) in " + presets + ", 72 already there");

  Ran quiet = init({"-q"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(init({"-bogus"}).status, 2);
}

TEST(Init, AMachineWithNoKnownLog) {
  Machine m({});
  const std::string config = m.dir_.File("etc/korvantile");
  RunOptions options;
  options.env = {m.path_env(), "TZ=UTC", "TAVRIK_TEST_NOW_NS=1772366400000000000",
                 "TAVRIK_TEST_ROOT=" + m.root()};
  Ran ran = RunProgram(TAVRIK_FIXED_CLOCK_BINARY, {"init", "-config", config}, options);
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

}  // namespace
}  // namespace korvantile::tavrik
