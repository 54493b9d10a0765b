/*
 * Pins down what Validate reports for a configuration, message by message and in order, along with
 * the normalised values, notes and built-in records it leaves behind. The tests are tables: a
 * row's records go into a Config, ApplyDefaults runs on it, then Validate, and the whole list of
 * messages is compared, so an extra, absent or reordered message fails the row. Small settings are
 * built directly as structs, while rules, policies, trust entries, packs and report presets are
 * decoded from YAML snippets first. Threshold scaling is also tested by itself through Scale.
 * Since the expected texts are written out in full, any change of wording or of checking order in
 * the validator has to be made here too.
 */
#include "config/validate.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "config/load.h"
#include "config/tables.h"
#include "config/values.h"
#include "internal/duration/duration.h"
#include "internal/regex/any_set.h"
#include "internal/testutil/temp_dir.h"
#include "internal/yaml/decode.h"
#include "internal/yaml/reader.h"

namespace korvantile::config {
namespace {

using duration::kMinute;
// Spliced into the expected message for an unknown level. The names stand in alphabetical order,
// not in order of severity, as in the other "is not one of" lists expected here.
constexpr std::string_view kLevelSet = "instant, lenient, standard, strict";

Config WithAgent(Agent a) {
  Config cfg;
  a.file = "/etc/korvantile/agent.yaml";
  a.line = 1;
  a.logs_file = a.state_file = a.file;
  a.logs_line = a.state_line = a.line;
  // The move comes last because the lines above still read and write the parameter.
  cfg.agent = std::move(a);
  return cfg;
}

// Runs the two steps in the order the validator needs and returns the errors as text with file and
// line. The Config is taken by value, so values and lists filled in along the way are lost to the
// caller, but records held by shared_ptr are the caller's own and keep their changes.
// FiltersAreNormalisedAndThresholdsScaled relies on the second half of that,
// BuiltInPresetWhenNoneIsNamedDefault has to work around the first.
std::vector<std::string> Messages(Config cfg) {
  ApplyDefaults(cfg);
  std::vector<std::string> out;
  for (const Error& e : Validate(cfg)) out.push_back(e.Text());
  return out;
}

// Turns bare messages into the form Error::Text gives them, "file:line: message". The path and the
// line must stay equal to those WithAgent sets, or the tests built on both would fail on the
// prefix alone.
std::vector<std::string> AtAgent(const std::vector<std::string>& msgs) {
  std::vector<std::string> out;
  for (const std::string& m : msgs) out.push_back("/etc/korvantile/agent.yaml:1: " + m);
  return out;
}

// Covers the single-valued settings of the agent section. An Agent with nothing set must come
// through without a complaint, which lets the other rows set only the fields they are about.
TEST(ValidateAgentTest, Settings) {
  struct Case {
    std::string name;
    Agent agent;
    // Bare messages in the order Validate gives them; AtAgent adds the position when they are
    // compared.
    std::vector<std::string> want;
  };
  // A controller URL may have its scheme in capitals, user info, a port or a bracketed IPv6 host,
  // but fails without the two slashes, without a host, or with a port that is not a number. Faults
  // do not hide one another: local mode with an http controller yields the mode message first and
  // the URL message second. Levels are compared with their case, so "Strict" is refused.
  const Case cases[] = {
      {"defaults", Agent{}, {}},
      {"unknown mode", Agent{.mode = "solo"}, {"mode \"solo\" is not one of: enrolled, local"}},
      {"controller without mode",
       Agent{.controller = "https://ctl.example"},
       {"a controller is set but mode is local — set mode: enrolled or drop the controller"}},
      {"enrolled without controller",
       Agent{.mode = "enrolled"},
       {"mode is enrolled but no controller is set"}},
      {"http controller",
       Agent{.mode = "enrolled", .controller = "http://ctl.example"},
       {"controller \"http://ctl.example\" must be an https:// URL"}},
      {"capital scheme passes",
       Agent{.mode = "enrolled", .controller = "HTTPS://ctl.example:8443/x"},
       {}},
      {"no host",
       Agent{.mode = "enrolled", .controller = "https:///x"},
       {"controller \"https:///x\" must be an https:// URL"}},
      {"no slashes",
       Agent{.mode = "enrolled", .controller = "https:ctl.example"},
       {"controller \"https:ctl.example\" must be an https:// URL"}},
      {"port not a number",
       Agent{.mode = "enrolled", .controller = "https://ctl.example:https"},
       {"controller \"https://ctl.example:https\" must be an https:// URL"}},
      {"bracketed address with port passes",
       Agent{.mode = "enrolled", .controller = "https://[2001:db8::1]:8443/"},
       {}},
      {"user info passes",
       Agent{.mode = "enrolled", .controller = "https://agent@ctl.example/"},
       {}},
      {"local with an http controller gives both",
       Agent{.mode = "local", .controller = "http://ctl.example"},
       {"a controller is set but mode is local — set mode: enrolled or drop the controller",
        "controller \"http://ctl.example\" must be an https:// URL"}},
      {"unknown state",
       Agent{.state = "yes"},
       {"state \"yes\" is not one of: detect-only, on, test"}},
      {"level is matched exactly",
       Agent{.level = "Strict"},
       {"level \"Strict\" is not one of: " + std::string(kLevelSet) +
        " (instant: the first hit; strict: half the hits; lenient: twice)"}},
      {"relative log file",
       Agent{.log_file = "agent.log"},
       {"log_file \"agent.log\" must be absolute"}},
  };
  // The row's name is printed on failure, since the message lists alone do not say which row they
  // came from.
  for (const Case& c : cases) EXPECT_EQ(Messages(WithAgent(c.agent)), AtAgent(c.want)) << c.name;
}

// Covers log inputs one by one, then the rules that span several of them: duplicates, and one
// category read from two kinds of source.
TEST(ValidateAgentTest, LogInputs) {
  struct Case {
    std::string name;
    std::vector<LogInput> inputs;
    std::vector<std::string> want;
  };
  // Names both variables an attribution format needs. The row whose format is refused uses
  // $remote_addr alone, so the port is what it lacks.
  const std::string attr = "$time_iso8601 $remote_addr $remote_port";
  // An input with both path and unit gets that one complaint and is not remembered for the
  // duplicate check, so a second input with the same path passes. Repeated faults inside one input
  // are reported each time: ports {0, 22, 0} give two messages. The clash of file and journal is
  // said once per category, even with two journald units against one file. Inputs read from a unit
  // are called journald:<unit> in messages. A path with an unclosed bracket and {target} fails two
  // separate checks and gives two messages.
  const Case cases[] = {
      {"file and journal inputs",
       {{.path = "/var/log/auth.log", .category = "ssh"},
        {.unit = "nginx.service", .category = "http"}},
       {}},
      {"both path and unit, never declared twice",
       {{.path = "/var/log/a.log", .unit = "a.service", .category = "ssh"},
        {.path = "/var/log/a.log", .category = "x"}},
       {"log input /var/log/a.log sets both path and unit — exactly one"}},
      {"relative path",
       {{.path = "logs/access.log", .category = "http"}},
       {"log input path \"logs/access.log\" must be absolute"}},
      {"unclosed class with target",
       {{.path = "/var/log/[a/{target}.log", .category = "http"}},
       {"log input path \"/var/log/[a/{target}.log\" is not a valid pattern: syntax error in "
        "pattern",
        "log input path \"/var/log/[a/{target}.log\": unclosed [ in /var/log/[a/{target}.log"}},
      {"target twice",
       {{.path = "/srv/{target}/{target}.log", .category = "http"}},
       {"log input path \"/srv/{target}/{target}.log\" names {target} twice — once says what the "
        "file is about"}},
      {"bad unit",
       {{.unit = "-bad unit", .category = "ssh"}},
       {"log input unit \"-bad unit\" does not look like a systemd unit"}},
      {"neither", {{.category = "ssh"}}, {"a log input needs a path or a unit"}},
      {"declared twice",
       {{.path = "/var/log/a.log", .category = "ssh"},
        {.path = "/var/log/a.log", .category = "ssh"},
        {.unit = "u.service", .category = "mail"},
        {.unit = "u.service", .category = "mail"}},
       {"log input /var/log/a.log is declared twice — every line would count twice",
        "log input journald:u.service is declared twice — every line would count twice"}},
      {"port 0 twice",
       {{.path = "/var/log/a.log", .category = "ssh", .ports = {0, 22, 0}}},
       {"log input /var/log/a.log: port 0 is not a port",
        "log input /var/log/a.log: port 0 is not a port"}},
      {"target with the placeholder",
       {{.path = "/srv/{target}/a.log", .category = "http", .target = "shop"}},
       {"log input /srv/{target}/a.log sets target: \"shop\" but its path already names {target} — "
        "one or the other"}},
      {"target not a name",
       {{.path = "/srv/a.log", .category = "http", .target = "a b/c"}},
       {"log input /srv/a.log: target \"a b/c\" is not a name (a domain, a site — no spaces, no "
        "slashes, no "
        "patterns)"}},
      {"attribution with log and unit",
       {{.unit = "nginx.service", .category = "http", .attribution = attr}},
       {"log input journald:nginx.service is an attribution log (attribution:) and sets log: "
        "\"http\" — no parser "
        "reads it, leave log: out",
        "log input journald:nginx.service: an attribution log is a file the web server writes, not "
        "a journald unit"}},
      {"attribution format refused",
       {{.path = "/var/log/nginx/ports.log", .attribution = "$remote_addr"}},
       {"log input /var/log/nginx/ports.log: attribution: an attribution format needs $remote_addr "
        "and "
        "$remote_port"}},
      {"attribution with log on a file, and no other complaint",
       {{.path = "/var/log/nginx/ports.log", .category = "http", .attribution = attr}},
       {"log input /var/log/nginx/ports.log is an attribution log (attribution:) and sets log: "
        "\"http\" — no "
        "parser reads it, leave log: out"}},
      {"attribution needs no log", {{.path = "/var/log/nginx/ports.log", .attribution = attr}}, {}},
      {"no log",
       {{.path = "/var/log/a.log"}},
       {"log input /var/log/a.log says not which log it is (log: http, ssh, mail…)"}},
      {"log not a name",
       {{.path = "/var/log/a.log", .category = "SSH"}},
       {"log input log \"SSH\" must be lower-case letters, digits and dashes"}},
      {"one category from a file and a journal",
       {{.path = "/var/log/auth.log", .category = "ssh"},
        {.unit = "sshd.service", .category = "ssh"},
        {.unit = "other.service", .category = "ssh"}},
       {"category \"ssh\" is read from both a file and a journald unit — the same lines would "
        "count twice; pick one "
        "source"}},
  };
  for (const Case& c : cases) {
    // A fresh agent for each row, so that the inputs are the only thing that can be complained
    // about.
    Agent a;
    a.log_inputs = c.inputs;
    EXPECT_EQ(Messages(WithAgent(a)), AtAgent(c.want)) << c.name;
  }
}

// Checks which hook URLs are accepted. All refusals share one wording, so a row needs only the URL
// and a flag, and the expected text is built in the loop.
TEST(ValidateAgentTest, Hooks) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {{"http://hooks.example/ban", true},
                        {"HTTPS://hooks.example", true},
                        {"ftp://hooks.example", false},
                        {"http://", false},
                        {"http://:80/x", false},
                        {"hooks.example/ban", false},
                        {"http://a b", false},
                        {"http://[::1]:8080/ban", true},
                        {"http://hooks.example:80x/", false},
                        {"http://::1/", false},
                        {"http://[::1/", false},
                        {"", false}};
  for (const Case& c : cases) {
    Agent a;
    a.hooks.push_back(Hook{.url = c.url});
    std::vector<std::string> want;
    // A refused URL gives exactly one message, however many things are wrong with it; an accepted
    // one leaves the list empty.
    if (!c.ok) want.push_back("hook url \"" + c.url + "\" is not an http(s) URL");
    EXPECT_EQ(Messages(WithAgent(a)), AtAgent(want)) << c.url;
  }
}

// Completes a parser for the tables. Without a file of its own it gets a path made from its name,
// so the parser "SSH" sits in /etc/korvantile/parsers/SSH.yaml, the path a later duplicate message
// quotes. A row that defines one name twice therefore gives the second parser another file, to
// tell the two apart.
std::shared_ptr<Parser> MakeParser(Parser p) {
  p.file = p.file.empty() ? "/etc/korvantile/parsers/" + p.name + ".yaml" : p.file;
  p.line = 1;
  return std::make_shared<Parser>(std::move(p));
}

// Covers parsers by themselves. No rule is in the configuration, and the row "sound" shows that a
// parser nobody uses is not a fault.
TEST(ValidateParsersTest, Sections) {
  struct Case {
    std::string name;
    std::vector<Parser> parsers;
    std::vector<std::string> want;  // messages, without file and line
  };
  // The group "time" is there for the time_field rows, which need a name that is a capture group;
  // "when" is used as the one that is not.
  const std::string re = "from (?P<ip>\\S+) at (?P<time>\\S+)";
  // A parser without faults. The rows are variations of it, so a message can come only from the
  // field a row changes.
  const Parser ok{.name = "ssh-auth-fail", .category = "ssh", .prefilter = "from", .pattern = re};
  // Hands the change a copy of ok, which leaves ok itself as it was for the rows that follow.
  auto with = [&](auto change) {
    Parser p = ok;
    change(p);
    return p;
  };
  // Some faults silence others. Prefilter and prefilter_any together give only the "exactly one"
  // message, although the list holds nothing but a blank token. An expression that does not
  // compile has no groups to look in, so its time_field draws no complaint, while the time_format
  // is still checked and refused. A parser without a name is reported for that and goes on to the
  // other checks, with an empty name in their messages.
  const Case cases[] = {
      {"sound", {ok}, {}},
      {"name refused, still known",
       {with([](Parser& p) { p.name = "SSH"; })},
       {"parser name \"SSH\" must be lower-case letters, digits and dashes"}},
      // The refused name still enters the table, so a second one is a duplicate.
      {"name refused, still in the table",
       {with([](Parser& p) { p.name = "SSH"; }),
        with([](Parser& p) { p.name = "SSH", p.file = "/etc/korvantile/parsers/b.yaml"; })},
       {"parser name \"SSH\" must be lower-case letters, digits and dashes",
        "parser name \"SSH\" must be lower-case letters, digits and dashes",
        "parser \"SSH\" is already defined in /etc/korvantile/parsers/SSH.yaml"}},
      // Inline parsers of two rules of one name collide; inline ones get no
      // name check.
      {"inline parsers of two rules of one name",
       {with([](Parser& p) {
          // A # is neither a lower-case letter, a digit nor a dash, so this name would be refused
          // if inline_ were not set. With it the duplicate is the only complaint, reported for the
          // second parser and quoting the file of the first.
          p.name = "ssh#1", p.inline_ = true, p.file = "/etc/korvantile/rules/a.yaml";
        }),
        with([](Parser& p) {
          p.name = "ssh#1", p.inline_ = true, p.file = "/etc/korvantile/rules/b.yaml";
        })},
       {"parser \"ssh#1\" is already defined in /etc/korvantile/rules/a.yaml"}},
      {"defined twice",
       {ok, with([](Parser& p) { p.file = "/etc/korvantile/parsers/b.yaml"; })},
       {"parser \"ssh-auth-fail\" is already defined in "
        "/etc/korvantile/parsers/ssh-auth-fail.yaml"}},
      {"no category",
       {with([](Parser& p) { p.category = ""; })},
       {"parser \"ssh-auth-fail\" has no category"}},
      {"category not a name",
       {with([](Parser& p) { p.category = "SSH"; })},
       {"category \"SSH\" must be lower-case letters, digits and dashes"}},
      {"no prefilter",
       {with([](Parser& p) { p.prefilter = ""; })},
       {"parser \"ssh-auth-fail\" has no prefilter — a literal prefilter (or prefilter_any for a "
        "list) is mandatory"}},
      {"empty token once",
       {with([](Parser& p) {
         // The prefilter is emptied first, as having both would give the "exactly one" message
         // instead. The blank " " and the "" both count as empty, yet the message comes once per
         // parser, not once per token.
         p.prefilter = "", p.prefilter_any = {"a", " ", ""};
       })},
       {"parser \"ssh-auth-fail\": prefilter_any holds an empty token"}},
      {"both prefilters",
       {with([](Parser& p) { p.prefilter_any = {" "}; })},
       {"parser \"ssh-auth-fail\" sets both prefilter and prefilter_any — exactly one"}},
      {"no regex",
       {with([](Parser& p) { p.pattern = ""; })},
       {"parser \"ssh-auth-fail\" has no regex"}},
      {"regex does not compile, format still resolved",
       {with([](Parser& p) { p.pattern = "(", p.time_field = "time", p.time_format = "hello"; })},
       {"parser \"ssh-auth-fail\": regex does not compile: missing ): (",
        "parser \"ssh-auth-fail\": time_format \"hello\" contains no date or time element (known "
        "formats: nginx, "
        "apache, syslog, rfc3339, unix)"}},
      {"time field without format",
       {with([](Parser& p) { p.time_field = "time"; })},
       {"parser \"ssh-auth-fail\" sets time_field but no time_format"}},
      {"format without field",
       {with([](Parser& p) { p.time_format = "nginx"; })},
       {"parser \"ssh-auth-fail\" sets time_format but no time_field"}},
      {"time field not a group",
       {with([](Parser& p) { p.time_field = "when", p.time_format = "rfc3339"; })},
       {"parser \"ssh-auth-fail\": time_field \"when\" is not a capture group of its regex"}},
      {"time field and format",
       {with([](Parser& p) { p.time_field = "time", p.time_format = "rfc3339"; })},
       {}},
      // Without a name the parser has no entry in the group table; its own
      // expression still answers for its time field.
      {"no name, time field a group",
       {with([](Parser& p) { p.name = "", p.time_field = "time", p.time_format = "rfc3339"; })},
       {"this parser has no name — the \"parser\" key is required"}},
      {"no name, time field not a group",
       {with([](Parser& p) { p.name = "", p.time_field = "when", p.time_format = "rfc3339"; })},
       {"this parser has no name — the \"parser\" key is required",
        "parser \"\": time_field \"when\" is not a capture group of its regex"}},
      // The second of one name is checked against its own groups, not the first's.
      {"second of a name, its own groups",
       {ok, with([](Parser& p) {
          // The new pattern has the group "when" but no "time", while the first parser of that
          // name does have "time". A lookup of the groups by name would find the first parser's
          // and let this fault through.
          p.file = "/etc/korvantile/parsers/b.yaml", p.pattern = "(?P<when>x)",
          p.time_field = "time", p.time_format = "rfc3339";
        })},
       {"parser \"ssh-auth-fail\" is already defined in /etc/korvantile/parsers/ssh-auth-fail.yaml",
        "parser \"ssh-auth-fail\": time_field \"time\" is not a capture group of its regex"}},
  };
  for (const Case& c : cases) {
    Config cfg;
    for (const Parser& p : c.parsers) cfg.parsers.push_back(MakeParser(p));
    ApplyDefaults(cfg);
    std::vector<std::string> got;
    // Takes the message without its position, because the parsers of a row lie in different files
    // and the file that matters is already quoted in the duplicate messages.
    for (const Error& e : Validate(cfg)) got.push_back(e.msg);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Patterns written inside a rule become parsers of their own, and a fault in them has to be
// understandable to someone who only sees the rule. No Rule is added here, so the rule name in the
// first message can come only from the part of the parser name before the #.
TEST(ValidateParsersTest, InlineParsersReportAtTheirRule) {
  struct Case {
    std::string name;
    std::string category;
    std::vector<std::string> want;
  };
  // Three parsers share one rule. A category left out is the rule's fault and is said once for all
  // three, whereas a malformed category is said for each parser, giving the same text three times.
  const Case cases[] = {
      {"no category, said once for the rule",
       "",
       {"/etc/korvantile/rules/php.yaml:7: rule \"php-injection\" writes patterns in its match but "
        "has no log — say which log lines they read (log: ssh, http…)"}},
      {"category not a name, said for each",
       "HTTP",
       {"/etc/korvantile/rules/php.yaml:7: category \"HTTP\" must be lower-case letters, digits "
        "and dashes",
        "/etc/korvantile/rules/php.yaml:7: category \"HTTP\" must be lower-case letters, digits "
        "and dashes",
        "/etc/korvantile/rules/php.yaml:7: category \"HTTP\" must be lower-case letters, digits "
        "and dashes"}},
  };
  for (const Case& c : cases) {
    Config cfg;
    for (int i = 1; i <= 3; ++i) {
      // The number after the # keeps the three names distinct, so no "already defined" message
      // mixes in. File and line are those of the rule and equal for all three.
      Parser p{.file = "/etc/korvantile/rules/php.yaml",
               .line = 7,
               .inline_ = true,
               .name = "php-injection#" + std::to_string(i),
               .category = c.category,
               .prefilter = "php",
               .pattern = "php"};
      cfg.parsers.push_back(std::make_shared<Parser>(p));
    }
    ApplyDefaults(cfg);
    std::vector<std::string> got;
    // Text keeps the file and line, which are the point of this test, unlike in Sections.
    for (const Error& e : Validate(cfg)) got.push_back(e.Text());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Covers the exemptions: exactly one kind of origin, the form of each kind, the end time, and the
// path list.
TEST(ValidateExemptionsTest, Entries) {
  struct Case {
    Exemption e;
    std::vector<std::string> want;
  };
  const std::string one = "an exemption sets exactly one of: ip, range, asn, country";
  const Case cases[] = {
      {{.ip = "198.51.100.7", .until = "2026-08-14", .country = "FR", .only_paths = {""}}, {one}},
      {{.note = "only a note"}, {one}},
      {{.ip = "198.51.100.7"}, {}},
      {{.ip = "2001:db8::1"}, {}},
      {{.ip = "198.51.100.0/24"}, {"invalid ip \"198.51.100.0/24\""}},
      {{.range = "198.51.100.7/24"}, {}},
      {{.range = "198.51.100.0"},
       {"invalid range \"198.51.100.0\" (write CIDR, e.g. 198.51.100.0/24)"}},
      {{.range = "198.51.100.0/33"},
       {"invalid range \"198.51.100.0/33\" (write CIDR, e.g. 198.51.100.0/24)"}},
      {{.asn = "AS3215"}, {}},
      {{.asn = "as3215"}, {}},
      {{.asn = "3215"}, {"invalid asn \"3215\" (write e.g. AS3215)"}},
      {{.asn = "AS"}, {"invalid asn \"AS\" (write e.g. AS3215)"}},
      {{.country = "FR"}, {}},
      {{.country = "fr"}, {"invalid country \"fr\" (write a two-letter code, e.g. FR)"}},
      {{.country = "FRA"}, {"invalid country \"FRA\" (write a two-letter code, e.g. FR)"}},
      {{.ip = "198.51.100.7", .until = "2026-08-14"},
       {"until \"2026-08-14\" is not an RFC3339 time (write e.g. 2026-08-14T18:00:00Z)"}},
      {{.ip = "198.51.100.7", .until = "2026-08-14T18:00:00+02:00"}, {}},
      {{.ip = "198.51.100.7", .until = "2020-01-01T00:00:00.5Z"}, {}},
      {{.ip = "198.51.100.7", .until = "9999-12-31T23:59:59Z"},
       {}},  // far ahead stands for "for good"
      {{.ip = "198.51.100.7", .until = "2026-02-30T00:00:00Z"},
       {"until \"2026-02-30T00:00:00Z\" is not an RFC3339 time (write e.g. 2026-08-14T18:00:00Z)"}},
      {{.ip = "198.51.100.7", .until = "2026-08-14 18:00:00Z"},
       {"until \"2026-08-14 18:00:00Z\" is not an RFC3339 time (write e.g. 2026-08-14T18:00:00Z)"}},
      {{.ip = "198.51.100.7", .only_paths = {"", "/x/*", "", " "}},
       {"only_paths contains an empty entry", "only_paths contains an empty entry"}},
      {{.ip = "bad", .until = "never", .only_paths = {""}},
       {"invalid ip \"bad\"",
        "until \"never\" is not an RFC3339 time (write e.g. 2026-08-14T18:00:00Z)",
        "only_paths contains an empty entry"}},
  };
  for (const Case& c : cases) {
    Config cfg;
    // The row is const, and the position has to be set on the record before it is shared, hence
    // the copy.
    Exemption e = c.e;
    e.SetPos("/etc/korvantile/exemptions.yaml", 3);
    cfg.exemptions.push_back(std::make_shared<Exemption>(e));
    std::vector<std::string> want;
    for (const std::string& m : c.want) want.push_back("/etc/korvantile/exemptions.yaml:3: " + m);
    ApplyDefaults(cfg);
    std::vector<std::string> got;
    for (const Error& err : Validate(cfg)) got.push_back(err.Text());
    // These rows have no names, so the origin fields serve as the label; the ones a row leaves
    // unset print as nothing.
    EXPECT_EQ(got, want) << c.e.ip << c.e.range << c.e.asn << c.e.country;
  }
}

// A configuration with the parser ssh-auth-fail (groups user and ip), the
// parser plain (no groups) and the policy short, to which each case adds
// the records of its YAML snippet, one per item of a list: "policy:"
// mappings, rules, and trust entries, packs and report presets marked by
// the test's own key "as" (with "file" naming their file).
struct EntityCase {
  std::string name;
  std::string yaml;  // a list of entity mappings
  // Texts with their position. The file is e0.yaml for the first item of the list, e1.yaml for the
  // second and so on, counting items of all kinds, unless the item names its own with "file".
  std::vector<std::string> want;
};

// Builds the configuration described above, sorts each item of the snippet into the list it
// belongs to, and validates the result at the given level. Trouble before validation, in parsing
// or decoding, comes back as a single message that no row expects, so a badly written snippet
// fails visibly instead of passing as a record without faults.
std::vector<std::string> EntityMessages(const std::string& yaml, std::string_view level = "") {
  Config cfg = WithAgent(Agent{.level = std::string(level)});
  auto parser = std::make_shared<Parser>(Parser{.file = "p.yaml",
                                                .line = 1,
                                                .name = "ssh-auth-fail",
                                                .category = "ssh",
                                                .prefilter = "Failed",
                                                .pattern = "(?P<user>\\S+) from (?P<ip>\\S+)"});
  // Has no capture groups at all, for the rows about hits that lack an address, a distinct field
  // or a weight field.
  auto plain = std::make_shared<Parser>(Parser{.file = "q.yaml",
                                               .line = 1,
                                               .name = "plain",
                                               .category = "ssh",
                                               .prefilter = "x",
                                               .pattern = "x"});
  cfg.parsers = {parser, plain};
  // Gives "ban: short" something to refer to, and gives the row that defines "short" again
  // something to collide with. Its file name appears in that row's expected message.
  cfg.policies.push_back(std::make_shared<Policy>(Policy{
      .file = "short.yaml", .line = 1, .name = "short", .durations = {{Duration{kMinute}}}}));
  auto root = yaml::ParseFirst("v:\n" + yaml);
  if (!root || !root->has_value()) return {"test snippet does not parse"};
  const yaml::Node* list = (*root)->Find("v");
  // A snippet without a list leaves the configuration as it is; the null check keeps the loop from
  // touching a list that was not found.
  for (size_t i = 0; list && i < list->items.size(); ++i) {
    // A copy, because the test's own keys are removed from it while the parsed document stays
    // const.
    yaml::Node item = list->items[i];
    yaml::Decoder d;
    // The index counts all items, so a pack after one rule is in e1.yaml unless it says otherwise.
    std::string file = "e" + std::to_string(i) + ".yaml";
    std::string as;  // trust, pack or report; else a policy or a rule
    // Keys of the test, not of the records: what an item is, and its file.
    std::erase_if(item.entries, [&](const yaml::Entry& e) {
      if (e.key.value == "as") as = e.value.value;
      if (e.key.value == "file") file = e.value.value;
      return e.key.value == "as" || e.key.value == "file";
    });
    if (as == "trust") {
      auto t = std::make_shared<TrustEntry>();
      yaml::Decode(item, t.get(), d);
      t->SetPos(file, 1);
      cfg.trust.push_back(t);
    } else if (as == "pack") {
      auto p = std::make_shared<Pack>();
      yaml::Decode(item, p.get(), d);
      p->file = file;
      p->line = 1;
      cfg.packs.push_back(p);
    } else if (as == "report") {
      auto p = std::make_shared<ReportPreset>();
      yaml::Decode(item, p.get(), d);
      p->file = file;
      p->line = 1;
      cfg.reports.push_back(p);
    } else if (item.Find("policy")) {
      // Policies need no "as", their "policy" key gives them away. One without that key would be
      // taken for a rule.
      auto p = std::make_shared<Policy>();
      yaml::Decode(item, p.get(), d);
      p->file = file;
      p->line = 1;
      cfg.policies.push_back(p);
    } else {
      // The fallback for everything unmarked, which is how an item with only a description is
      // tested as a rule without name, match and threshold.
      auto r = std::make_shared<Rule>();
      yaml::Decode(item, r.get(), d);
      r->file = file;
      r->line = 1;
      cfg.rules.push_back(r);
    }
    // Returns at the first message, so the loop body runs at most once. The faults in the table
    // must therefore be ones the decoder lets through and Validate finds.
    for (const std::string& m : d.Messages()) return {"decode: " + m};
  }
  return Messages(std::move(cfg));
}

// Covers rules, policies, trust entries, packs and report presets, including the references
// between them: rules to parsers, policies and presets, packs to rules, and presets to the fields
// their rules capture.
TEST(ValidateEntitiesTest, Snippets) {
  // The rest of a rule without faults, indented to follow "  - rule: a". It ends in a line break,
  // so another key or item can be appended directly.
  const std::string ok = "    parsers: ssh-auth-fail\n    threshold: 5/10m\n";
  // A brief of exactly 100 characters but 200 bytes, as é takes two bytes in UTF-8. Preset a
  // passes with it and preset b fails with one x more, which shows that the limit counts
  // characters and not bytes.
  std::string brief100;
  for (int i = 0; i < 100; ++i) brief100 += "é";
  // A parser entry refused for having both a name and a regex adds no weight, hence the second
  // message about no positive weight. "within" is measured against the threshold windows: 30s with
  // [20/1d, 5/10m] is below the shortest, 10m, and could never count; 1m with [1/1m, 5/1d] fits
  // only a window where one point is enough. With 2/30s that happens only at strict, which halves
  // 2 to 1. A pack naming the unknown rule "gone" twice gets two messages for the unknown name and
  // one for the repetition.
  const EntityCase cases[] = {
      {"a valid rule and policy",
       "  - rule: a\n" + ok + "    ban: short\n  - policy: long\n    durations: [1h, 1d]\n",
       {}},
      {"no name, no match, no threshold",
       "  - description: x\n",
       {"e0.yaml:1: this rule has no name — the \"rule\" key is required",
        "e0.yaml:1: rule \"\" has no match — name the parsers it scores",
        "e0.yaml:1: rule \"\" has no threshold (write e.g. threshold: 5/10m — five hits in ten "
        "minutes)"}},
      {"bad name",
       "  - rule: SSH\n" + ok,
       {"e0.yaml:1: rule name \"SSH\" must be lower-case letters, digits and dashes"}},
      {"defined twice",
       "  - rule: a\n" + ok + "  - rule: a\n" + ok,
       {"e1.yaml:1: rule \"a\" is already defined in e0.yaml"}},
      {"only a negative weight",
       "  - rule: a\n    parsers: [{parser: ssh-auth-fail, weight: -3}]\n    threshold: 5/10m\n",
       {"e0.yaml:1: rule \"a\" has no positive weight — it could never fire"}},
      {"weight 0 reads as 1",
       "  - rule: a\n    parsers: [{parser: ssh-auth-fail, weight: 0}]\n    threshold: 5/10m\n",
       {}},
      {"names a parser and writes a regex",
       "  - rule: a\n    parsers: [{parser: ssh-auth-fail, regex: x}]\n    threshold: 5/10m\n",
       {"e0.yaml:1: rule \"a\": an entry of parsers names \"ssh-auth-fail\" and writes a regex — "
        "one or the other",
        "e0.yaml:1: rule \"a\" has no positive weight — it could never fire"}},
      {"prefilter without a regex",
       "  - rule: a\n    parsers: [{parser: ssh-auth-fail, prefilter: x}]\n    threshold: 5/10m\n",
       {"e0.yaml:1: rule \"a\": an entry of parsers sets a prefilter without a regex — a prefilter "
        "belongs to a regex written here, or to the parser's own file"}},
      // At the line where the name is written, not the rule's.
      {"unknown parser",
       "  - rule: a\n    parsers: nope\n    threshold: 5/10m\n",
       {"e0.yaml:3: rule \"a\": an entry of parsers names unknown parser \"nope\""}},
      {"unknown parser in a list",
       "  - rule: a\n    threshold: 5/10m\n    parsers:\n      - {parser: nope}\n",
       {"e0.yaml:5: rule \"a\": an entry of parsers names unknown parser \"nope\""}},
      {"log with named parsers only",
       "  - rule: a\n    log: ssh\n" + ok,
       {"e0.yaml:1: rule \"a\" sets log or time fields but writes no regex in its parsers — those "
        "describe regexes written here; a named parser carries its own"}},
      {"category, share, ban, notify, state",
       "  - rule: a\n    category: Web\n    share: maybe\n    ban: nope\n    notify: loud\n"
       "    state: sleeping\n" +
           ok,
       {"e0.yaml:1: rule \"a\": category \"Web\" must be lower-case letters, digits and dashes",
        "e0.yaml:1: rule \"a\": share is yes or no",
        "e0.yaml:1: rule \"a\": ban names unknown policy \"nope\"",
        "e0.yaml:1: notify \"loud\" is not one of: critical, info, warning",
        "e0.yaml:1: state \"sleeping\" is not one of: detect-only, off, on, test"}},
      {"count network needs an ip group",
       "  - rule: a\n    parsers: plain\n    count: network\n    threshold: 5/10m\n",
       {"e0.yaml:1: rule \"a\": parser \"plain\" has no (?P<ip>…) capture group — its hits can "
        "never be grouped by address"}},
      {"count asn needs no ip group",
       "  - rule: a\n    parsers: plain\n    count: asn\n    threshold: 5/10m\n",
       {}},
      {"range prefix out of range",
       "  - rule: a\n    count: range:/7\n" + ok + "  - rule: b\n    count: range:/129\n" + ok +
           "  - rule: c\n    count: range:/1234\n" + ok + "  - rule: d\n    count: range:/048\n" +
           ok,
       {"e0.yaml:1: group_by range prefix /7 is out of range (8–128)",
        "e1.yaml:1: group_by range prefix /129 is out of range (8–128)",
        "e2.yaml:1: group_by \"range:/1234\" is not valid — use ip, asn, country, session, "
        "range:/24 or list:<name>"}},
      {"weight_field target and unknown",
       "  - rule: a\n    parsers: [{parser: ssh-auth-fail, weight_field: target}, "
       "{parser: ssh-auth-fail, weight_field: n}]\n    threshold: 5/10m\n",
       {"e0.yaml:1: rule \"a\": weight_field cannot be \"target\" — it is stamped by the log "
        "input, not read from the line",
        "e0.yaml:1: rule \"a\": parser \"ssh-auth-fail\" has no (?P<n>…) capture group — "
        "weight_field would always fall back to weight"}},
      {"within at least the shortest window counts",
       "  - rule: a\n    count: asn\n    parsers: [ssh-auth-fail, {parser: plain, within: 1m}, "
       "{parser: plain, within: 30d}]\n    threshold: [5/1m, 20/1d]\n",
       {}},
      {"within shorter than every window could never count",
       "  - rule: a\n    count: asn\n    parsers: [ssh-auth-fail, {parser: plain, within: 30s}]\n"
       "    threshold: [20/1d, 5/10m]\n"
       "  - rule: b\n    count: asn\n    parsers: [{parser: plain, within: 30s}]\n",
       {"e0.yaml:1: rule \"a\": the entry of parser \"plain\" counts within 30s, shorter than "
        "every threshold window (the shortest is 10m) — it could never count",
        "e1.yaml:1: rule \"b\" has no threshold (write e.g. threshold: 5/10m — five hits in ten "
        "minutes)"}},
      {"within that fits only thresholds of one point could never count",
       "  - rule: a\n    count: asn\n    parsers: [ssh-auth-fail, {parser: plain, within: 1m}]\n"
       "    threshold: [1/1m, 5/1d]\n",
       {"e0.yaml:1: rule \"a\": the entry of parser \"plain\" counts within 1m in bursts only, "
        "and every threshold of that window needs one point — it could never count"}},
      {"within that fits only thresholds a level scales to one point could never count",
       "  - rule: a\n    count: asn\n    parsers: [ssh-auth-fail, {parser: plain, within: 30s}]\n"
       "    threshold: [5/1m, 2/30s]\n",
       {"e0.yaml:1: rule \"a\": the entry of parser \"plain\" counts within 30s in bursts only, "
        "and at level strict every threshold of that window needs one point — it could never "
        "count"}},
      {"distinct with a negative weight and a missing group",
       "  - rule: a\n    distinct: user\n    count: asn\n    parsers: [ssh-auth-fail, {parser: "
       "plain, "
       "weight: -1}, {parser: plain, weight: -2}]\n    threshold: 5/10m\n",
       {"e0.yaml:1: rule \"a\" combines distinct with a negative weight — a distinct count has "
        "nothing to subtract from",
        "e0.yaml:1: rule \"a\": parser \"plain\" has no (?P<user>…) capture group — distinct can "
        "never count its hits",
        "e0.yaml:1: rule \"a\": parser \"plain\" has no (?P<user>…) capture group — distinct can "
        "never count its hits"}},
      {"distinct target needs no group",
       "  - rule: a\n    distinct: target\n    count: asn\n    parsers: plain\n    threshold: "
       "5/10m\n",
       {}},
      {"origin filters",
       "  - rule: a\n    countries: [fr, FRA]\n    except_countries: DE\n    asns: [AS3215, "
       "As3215, AS0]\n    except_asns: '1'\n    targets: ['a b', '[abc']\n    except_targets: x\n"
       "    except_paths: ['  ', '(']\n" +
           ok,
       {"e0.yaml:1: rule \"a\": countries and except_countries — one or the other",
        "e0.yaml:1: rule \"a\": asns and except_asns — one or the other",
        "e0.yaml:1: rule \"a\": country \"FRA\" is not a two-letter ISO code (FR, DE, US…)",
        "e0.yaml:1: rule \"a\": ASN \"As3215\" is not a number (12322, or AS12322)",
        "e0.yaml:1: rule \"a\": ASN \"AS0\" is not a number (12322, or AS12322)",
        "e0.yaml:1: rule \"a\": targets and except_targets — one or the other",
        "e0.yaml:1: rule \"a\": except_paths: an empty pattern",
        "e0.yaml:1: rule \"a\": except_paths pattern \"(\": missing ): (",
        "e0.yaml:1: rule \"a\": target \"a b\" is not a name or a pattern (shop.example.org, "
        "*.example.org, cloud.*)",
        "e0.yaml:1: rule \"a\": target pattern \"[abc\": syntax error in pattern"}},
      {"policy faults",
       "  - policy: p\n    tighten: 1x\n    reputation: {above: 0}\n    duration_start: later\n"
       "  - policy: q\n    durations: 1h\n    tighten: 0.5x\n"
       "  - policy: short\n    durations: 1h\n"
       "  - policy: r\n    durations: 1h\n    tighten: 1.5x\n    reputation: {above: 100, "
       "duration: 1d}\n",
       {"e0.yaml:1: policy \"p\" has no durations",
        "e0.yaml:1: policy \"p\": tighten must be above 1x (each past episode divides the "
        "threshold count by it)",
        "e0.yaml:1: policy \"p\": reputation.above is a confidence score, 1 to 100",
        "e0.yaml:1: policy \"p\": reputation needs a duration (the longer ban)",
        "e0.yaml:1: duration_start \"later\" is not one of: application, evidence",
        "e1.yaml:1: policy \"q\": tighten must be above 1x (each past episode divides the "
        "threshold count by it)",
        "e2.yaml:1: policy \"short\" is already defined in short.yaml"}},
      {"trust entries",
       "  - as: trust\n    origin: FR\n"
       "  - as: trust\n    origin: FR\n    range_ban: never\n"
       "  - as: trust\n    origin: FR\n    range_ban: always\n"
       "  - as: trust\n    require: 2x\n"
       "  - as: trust\n    origin: 198.51.100.7/24\n"
       "  - as: trust\n    origin: AS03215\n    require: 0.5x\n    max_ban: 1d\n",
       {"e0.yaml:1: trust entry for FR does nothing — set require, range_ban and/or max_ban",
        "e2.yaml:1: range_ban \"always\" is not valid — the only value is \"never\"",
        "e3.yaml:1: trust entry has no origin",
        "e4.yaml:1: trust entry for 198.51.100.0/24 does nothing — set require, range_ban and/or "
        "max_ban"}},
      {"packs",
       "  - rule: a\n" + ok +
           "  - as: pack\n    file: packs/web.yml\n    pack: web\n    rules: [a]\n"
           "  - as: pack\n    file: other/web.yaml\n    pack: web\n"
           "  - as: pack\n    file: packs/web-extra.yaml\n    pack: web-extra2\n"
           "  - as: pack\n    file: packs/p.yaml\n    pack: p\n    rules: [gone, a, gone]\n"
           "  - as: pack\n    file: packs/x.yaml\n    description: nameless\n",
       {"other/web.yaml:1: pack \"web\" is already defined in packs/web.yml",
        "packs/web-extra.yaml:1: pack \"web-extra2\" is in web-extra.yaml — the file is named "
        "after the pack (web-extra2.yaml)",
        "packs/p.yaml:1: pack \"p\" names rule \"gone\", which does not exist",
        "packs/p.yaml:1: pack \"p\" names rule \"gone\", which does not exist",
        "packs/p.yaml:1: pack \"p\" names rule \"gone\" twice",
        "packs/x.yaml:1: this pack has no name — the \"pack\" key is required"}},
      {"report presets",
       "  - as: report\n    report: default\n    says: x\n"
       "  - as: report\n    report: none\n    categories: [ssh]\n    says: x\n"
       "  - as: report\n    report: SSH\n    categories: [ssh]\n    says: x\n"
       "  - as: report\n    categories: [ssh]\n    says: x\n"
       "  - as: report\n    report: default\n    categories: [ssh]\n    says: '  '\n"
       "    to: mail\n    when: sometimes\n",
       {"e0.yaml:1: report preset \"default\" names no categories — a provider refuses a report "
        "without one",
        "e1.yaml:1: report preset \"none\": the name is taken — report: none on a rule means it is "
        "never reported",
        "e2.yaml:1: report preset \"SSH\" must be lower-case letters, digits and dashes",
        "e3.yaml:1: a report preset has no name",
        "e4.yaml:1: report preset \"default\" is already defined in e0.yaml",
        "e4.yaml:1: report preset \"default\" says nothing — a report with no description is "
        "noise to whoever reads it",
        "e4.yaml:1: report preset \"default\": to \"mail\" — the destinations are: abuseipdb",
        "e4.yaml:1: report preset \"default\": when \"sometimes\" — always or repeat-only"}},
      {"briefs are one line of at most 100 characters",
       "  - as: report\n    report: a\n    categories: [ssh]\n    says: x\n    brief: '" +
           brief100 +
           "'\n  - as: report\n    report: b\n    categories: [ssh]\n    says: x\n"
           "    brief: '" +
           brief100 +
           "x'\n"
           "  - as: report\n    report: c\n    categories: [ssh]\n    says: x\n"
           "    brief: \"  two\\nlines  \"\n",
       {"e1.yaml:1: report preset \"b\": brief is the few words a provider's comment opens with, "
        "one line of at most 100 characters — the explanation goes in says",
        "e2.yaml:1: report preset \"c\": brief is the few words a provider's comment opens with, "
        "one line of at most 100 characters — the explanation goes in says"}},
      {"what rules report as, and the fields they offer",
       "  - rule: a\n    report: x\n" + ok +
           "  - rule: b\n    report: x\n    count: asn\n"
           "    parsers: plain\n    threshold: 5/10m\n"
           "  - rule: c\n    report: gone\n" +
           ok + "  - rule: d\n    report: none\n" + ok +
           "  - as: report\n    file: x.yaml\n    report: x\n    categories: [ssh]\n    says: x\n"
           "    include: [user, src_port, host, port]\n",
       {"x.yaml:1: report preset \"x\" includes field \"port\", which rule \"a\" never captures — "
        "nothing would be emitted for it",
        "x.yaml:1: report preset \"x\" includes field \"user\", which rule \"b\" never captures — "
        "nothing would be emitted for it",
        "x.yaml:1: report preset \"x\" includes field \"port\", which rule \"b\" never captures — "
        "nothing would be emitted for it",
        "e2.yaml:1: rule \"c\" reports as \"gone\", which is not a report preset"}},
  };
  // A fault is a fault of the rule file, whatever the machine's level.
  for (const EntityCase& c : cases) {
    // Runs each snippet at all levels and expects the same texts. The message that speaks of level
    // strict must thus appear at lenient too, so the check cannot look only at the thresholds as
    // scaled for the configured level.
    for (std::string_view level : kLevels) {
      // Both the row and the level are printed, since a row may fail at one level and hold at the
      // others.
      EXPECT_EQ(EntityMessages(c.yaml, level), c.want) << c.name << " at level " << level;
    }
  }
}

// Tests the scaling of thresholds by level without a Config around it.
TEST(ScaleTest, Levels) {
  // Dereferences the parse result without a check, so the texts passed in must be well-formed
  // thresholds.
  auto parse = [](std::vector<std::string_view> texts) {
    std::vector<Threshold> out;
    for (std::string_view t : texts) out.push_back(*ParseThreshold(t));
    return out;
  };
  // The largest count is 2^63 - 1, an odd number. Doubling it has to stop at the maximum, and
  // halving it has to round up without first adding 1, which would overflow.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const Threshold huge{kMax, Duration{kMinute}};
  const Threshold huge_odd{kMax, Duration{kMinute}};
  struct Case {
    std::string level;
    std::vector<Threshold> written;
    std::vector<Threshold> want;
  };
  // Strict halves the count and rounds up: 3 becomes 2, 5 becomes 3, and 1 stays 1, so a threshold
  // never drops to zero. Lenient doubles it. Both keep windows and order. Instant reduces the list
  // to one threshold, a single hit in the shortest window, wherever that stands: 5/24h with 3/1m
  // gives 1/1m. An empty level behaves like standard, and an empty list stays empty. For the
  // largest count, strict gives kMax / 2 + 1, which is 2^62.
  const Case cases[] = {
      {"strict", parse({"3/1m", "5/24h", "10/30d"}), parse({"2/1m", "3/24h", "5/30d"})},
      {"lenient", parse({"3/1m", "5/24h", "10/30d"}), parse({"6/1m", "10/24h", "20/30d"})},
      {"instant", parse({"3/1m", "5/24h", "10/30d"}), parse({"1/1m"})},
      {"instant", parse({"5/24h", "3/1m"}), parse({"1/1m"})},
      {"strict", parse({"1/10m"}), parse({"1/10m"})},
      {"lenient", parse({"1/10m"}), parse({"2/10m"})},
      {"instant", parse({"1/10m"}), parse({"1/10m"})},
      {"strict", parse({"6/10m"}), parse({"3/10m"})},
      {"lenient", parse({"6/10m"}), parse({"12/10m"})},
      {"standard", parse({"6/10m"}), parse({"6/10m"})},
      {"", parse({"6/10m"}), parse({"6/10m"})},
      {"lenient", {huge}, {huge}},  // saturates instead of overflowing
      {"strict", {huge_odd}, {Threshold{kMax / 2 + 1, Duration{kMinute}}}},
      {"strict", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Scale(c.level, c.written), c.want) << c.level;
  }
}

// Looks at what validation writes back into a rule: tidied filters, compiled exceptions, scaled
// thresholds and the values for fields left unset. The test keeps its own pointer to the rule to
// see them.
TEST(ValidateRulesTest, FiltersAreNormalisedAndThresholdsScaled) {
  Config cfg = WithAgent(Agent{.level = "strict"});
  cfg.parsers.push_back(std::make_shared<Parser>(
      Parser{.name = "p", .category = "ssh", .prefilter = "x", .pattern = "(?P<ip>x)"}));
  auto r = std::make_shared<Rule>();
  r->name = "a";
  r->match.items.push_back(MatchEntry{.parser = "p", .weight = 1});
  r->thresholds.any = {*ParseThreshold("3/1m"), *ParseThreshold("10/30d")};
  // Blanks around the codes and lower case are both accepted on input; the rule ends up with
  // trimmed codes in capitals.
  r->countries.items = {" fr", "de "};
  // Three spellings of one number. Prefix, leading zero and blanks are dropped, but equal entries
  // are not merged, so three times "3215" is expected below.
  r->asns.items = {"AS03215", "as3215", " 3215 "};
  // Targets are trimmed and put in lower case, while the path expressions on the next line are
  // only trimmed, as lower case could change what an expression matches.
  r->targets.items = {" WebMail "};
  r->except_paths.items = {" ^/health "};
  cfg.rules.push_back(r);
  EXPECT_EQ(Messages(cfg), std::vector<std::string>{});  // the rule is shared: normalised in place
  EXPECT_EQ(r->countries.items, (std::vector<std::string>{"FR", "DE"}));
  EXPECT_EQ(r->asns.items, (std::vector<std::string>{"3215", "3215", "3215"}));
  EXPECT_EQ(r->targets.items, std::vector<std::string>{"webmail"});
  EXPECT_EQ(r->except_paths.items, std::vector<std::string>{"^/health"});
  // Compiled once, as trimmed, for the evaluator to take.
  ASSERT_NE(r->except_paths_compiled, nullptr);
  // The set must come from the trimmed expressions. One compiled from " ^/health " would carry the
  // blanks into the pattern and no longer agree with the list beside it. The assertion before this
  // line keeps a null pointer from being dereferenced here.
  EXPECT_TRUE(r->except_paths_compiled->MadeOf(r->except_paths.items));
  // At strict the counts 3 and 10 become 2 and 5, and the windows stay at 1m and 30d.
  EXPECT_EQ(r->effective,
            (std::vector<Threshold>{*ParseThreshold("2/1m"), *ParseThreshold("5/30d")}));
  // Neither group_by nor state was set above, so these are the values a rule has when its author
  // says nothing.
  EXPECT_EQ(r->group_by, "ip");
  EXPECT_EQ(r->state, "on");
}

// A configuration without report presets still ends up with one, named "default", so that
// reporting has something to go by.
TEST(ValidateReportingTest, BuiltInPresetWhenNoneIsNamedDefault) {
  Config cfg = WithAgent(Agent{});
  EXPECT_EQ(Messages(cfg), std::vector<std::string>{});
  // Messages above worked on its own copy of the Config, and a preset added to that copy's list is
  // gone. Both steps are therefore run again on this one.
  ApplyDefaults(cfg);
  Validate(cfg);
  // Asserted, not merely expected, because the next line indexes the list.
  ASSERT_EQ(cfg.reports.size(), 1u);
  const ReportPreset& p = *cfg.reports[0];
  EXPECT_EQ(p.name, "default");
  EXPECT_EQ(p.file, "(built in)");
  EXPECT_EQ(p.line, 0);
  EXPECT_EQ(p.to, "abuseipdb");
  EXPECT_EQ(p.when, "always");
  EXPECT_EQ(p.categories, std::vector<std::string>{"hacking"});
  EXPECT_EQ(p.says, "Repeated abusive requests, blocked automatically");
}

// The provider settings and secrets.yaml: errors at agent.yaml, notes in the
// order made (the file's mode, then key, allowance, banning rules).
TEST(ValidateReportingTest, ProviderKeyAndAllowance) {
  // One row describes the agent's reporting settings, what secrets.yaml supplies, and whether a
  // rule bans. Errors and notes are separate results, since a setup that will submit nothing is
  // worth a note but still a valid configuration.
  struct Case {
    std::string name;
    Reporting reporting;
    std::string key;
    ReportLimit limit;
    std::string ban_state;  // the state of a banning rule, empty: none bans
    int mode;               // of secrets.yaml
    std::vector<std::string> errors;
    // With level and position in front, and the path of secrets.yaml replaced by {S}.
    std::vector<std::string> notes;
  };
  const std::string warn = "warning: /etc/korvantile/agent.yaml:1: ";
  // The 2 after {S} is the line set on cfg.secrets below, where the provider's entry stands in the
  // file written for the test.
  const std::string off_note =
      "notice: {S}:2: a provider key is here but reporting is off — set reporting.provider in "
      "agent.yaml when you want it";
  const std::string no_key =
      warn +
      "REPORTING IS ON BUT THERE IS NO ABUSEIPDB KEY in secrets.yaml — not one offender will be "
      "submitted";
  const std::string no_limit =
      warn +
      "REPORTING IS ON BUT NO daily_limit IS SET for abuseipdb — nothing will be submitted, "
      "because an agent that does not know the allowance cannot stop at it, and guessing means "
      "hammering somebody else's API";
  // Expected when no rule has a ban, and also when the only rule with one is off.
  const std::string no_ban =
      warn + "reporting is on but no rule bans — nothing would ever be submitted";
  const Reporting on{.provider = "abuseipdb"};
  const ReportLimit auto_limit{.is_auto = true};
  const Case cases[] = {
      {"off, no key", {}, "", {}, "", 0600, {}, {}},
      {"off with a key", {}, "k", {}, "on", 0600, {}, {off_note}},
      {"on, nothing set, every banning rule off",
       on,
       "",
       {},
       "off",
       0600,
       {},
       {no_key, no_limit, no_ban}},
      {"on, key, auto, a banning rule", on, "k", auto_limit, "on", 0600, {}, {}},
      {"on, a limit of 0 is none",
       on,
       "k",
       ReportLimit{.n = 0},
       "detect-only",
       0600,
       {},
       {no_limit}},
      {"a group-readable file is said first",
       on,
       "",
       auto_limit,
       "on",
       0640,
       {},
       {"notice: {S}: readable by other users (mode 0640) — chmod 600 it", no_key}},
      {"a file others may read",
       {},
       "",
       {},
       "",
       0604,
       {},
       {"notice: {S}: readable by other users (mode 0604) — chmod 600 it"}},
      {"the provider is a word of its own",
       Reporting{.provider = "AbuseIPDB"},
       "k",
       auto_limit,
       "on",
       0600,
       {"/etc/korvantile/agent.yaml:1: reporting provider \"AbuseIPDB\" is not one of: "
        "abuseipdb"},
       {}},
      {"the key goes to https only",
       Reporting{.provider = "abuseipdb", .endpoint = "http://reports.example/api"},
       "k",
       auto_limit,
       "on",
       0600,
       {"/etc/korvantile/agent.yaml:1: reporting endpoint \"http://reports.example/api\" must be "
        "an "
        "https:// URL (http only to this machine's loopback) — the provider key goes with every "
        "report"},
       {}},
      {"a stand-in on loopback may speak http",
       Reporting{.provider = "abuseipdb", .endpoint = "http://127.0.0.1:8080/api"},
       "k",
       auto_limit,
       "on",
       0600,
       {},
       {}},
      {"an IPv6 loopback stand-in",
       Reporting{.provider = "abuseipdb", .endpoint = "http://[::1]:8080/"},
       "k",
       auto_limit,
       "on",
       0600,
       {},
       {}},
      {"an https endpoint",
       Reporting{.provider = "abuseipdb", .endpoint = "https://r.example/"},
       "k",
       auto_limit,
       "on",
       0600,
       {},
       {}},
  };
  for (const Case& c : cases) {
    // A new directory per row, removed from the next row's way, so the file and its mode do not
    // carry over.
    testutil::TempDir t;
    t.Write("secrets.yaml", "# keys\nabuseipdb: {}\n");
    // The mode is set explicitly after writing, because the mode a new file gets depends on the
    // umask of whoever runs the tests. If it cannot be set, the row would prove nothing, hence the
    // assertion.
    ASSERT_EQ(::chmod(t.File("secrets.yaml").c_str(), c.mode), 0);
    Config cfg = WithAgent(Agent{.reporting = c.reporting});
    cfg.secrets.file = t.File("secrets.yaml");
    cfg.secrets.line = 2;
    // The key and the limit are placed straight into the Config; the file on disk has only an
    // empty entry. It is there for its mode and path, not for its contents.
    cfg.secrets.abuseipdb.key = c.key;
    cfg.secrets.abuseipdb.daily_limit = c.limit;
    cfg.parsers.push_back(std::make_shared<Parser>(
        Parser{.name = "p", .category = "ssh", .prefilter = "x", .pattern = "(?P<ip>x)"}));
    cfg.policies.push_back(
        std::make_shared<Policy>(Policy{.name = "short", .durations = {{Duration{kMinute}}}}));
    auto rule = std::make_shared<Rule>();
    rule->name = "r";
    rule->match.items.push_back(MatchEntry{.parser = "p", .weight = 1});
    rule->thresholds.any = {*ParseThreshold("5/10m")};
    // The rule itself is present in all rows. An empty ban_state leaves it without a ban, any
    // other value gives it the ban and that state, so "off" tests a rule that could ban but is
    // switched off.
    if (!c.ban_state.empty()) {
      rule->ban = "short";
      rule->state = c.ban_state;
    }
    cfg.rules.push_back(rule);
    // Messages cannot be used here: the notes are left in the Config, and its copy would take them
    // away.
    ApplyDefaults(cfg);
    std::vector<std::string> errors, notes;
    // Validate has to run before the notes are read in the next loop.
    for (const Error& e : Validate(cfg)) errors.push_back(e.Text());
    for (const Note& n : cfg.notes) {
      std::string s = n.level + ": " + n.String();
      // The temporary path is not known when the table is written, so it is exchanged for {S}. One
      // replacement is enough, as the expected notes name the file once at most.
      if (s.find(t.File("secrets.yaml")) != std::string::npos)
        s.replace(s.find(t.File("secrets.yaml")), t.File("secrets.yaml").size(), "{S}");
      notes.push_back(s);
    }
    EXPECT_EQ(errors, c.errors) << c.name;
    EXPECT_EQ(notes, c.notes) << c.name;
  }
}

}  // namespace
}  // namespace korvantile::config
