/*
 * Pins down the text forms of notes and faults, the order Sort gives, and which log inputs and
 * parsers Config::Orphans reports. The tables pair each input with its exact expected text, so a
 * change of wording fails here too.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvantile::config {
namespace {

TEST(NoteTest, TextForms) {
  struct Case {
    // The first field is never part of the wanted text; a line below 1 drops the number, and an
    // empty file leaves the message alone.
    Note note;
    std::string want;
  };
  const Case cases[] = {
      {{"notice", "/etc/korvantile/agent.yaml", 0, "m"}, "/etc/korvantile/agent.yaml: m"},
      {{"notice", "/etc/korvantile/agent.yaml", 4, "m"}, "/etc/korvantile/agent.yaml:4: m"},
      {{"warning", "", 4, "m"}, "m"},
      {{"notice", "a", -1, "m"}, "a: m"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.note.String(), c.want);
}

TEST(ErrorsTest, SortedByFileThenLineKeepingOrder) {
  Errors errs;
  errs.Add("b/x.yaml", 1, "b1");
  errs.Add("a/x.yaml", 12, "a12");
  errs.Add("a/x.yaml", 3, "a3-first");
  errs.Add("a/x.yaml", 0, "a0");
  errs.Add("a/x.yaml", 3, "a3-second");
  // Unlike a note, a fault without a file keeps its prefix, ":9: none", and the empty name sorts
  // first.
  errs.Add("", 9, "none");
  // The byte 0xc3 is compared as unsigned, so it sorts after the "x" of a/x.yaml.
  errs.Add("a/\xc3\xa9.yaml", 0, "non-ascii sorts after ascii");
  errs.Sort();
  EXPECT_EQ(errs.Text(),
            ":9: none\n"
            "a/x.yaml: a0\n"
            "a/x.yaml:3: a3-first\n"
            "a/x.yaml:3: a3-second\n"
            "a/x.yaml:12: a12\n"
            "a/\xc3\xa9.yaml: non-ascii sorts after ascii\n"
            "b/x.yaml:1: b1");
  EXPECT_EQ(errs.AsError().message(), errs.Text());
}

std::shared_ptr<Parser> P(std::string name, std::string category) {
  return std::make_shared<Parser>(Parser{.name = std::move(name), .category = std::move(category)});
}

TEST(ConfigTest, Orphans) {
  struct Case {
    std::string name;
    std::vector<LogInput> inputs;
    std::vector<std::shared_ptr<Parser>> parsers;
    std::vector<std::string> want;
  };
  const LogInput ssh{.path = "/var/log/auth.log", .category = "ssh"};
  const LogInput attribution{.path = "/var/log/nginx/ports.log",
                             .attribution = "$remote_addr $remote_port"};
  // An input without a category is not reported, the repeated mail input yields one line, and the
  // idle parsers come out sorted, with wp-login once.
  const Case cases[] = {
      {"ssh read, attribution never named", {ssh, attribution}, {P("ssh-auth-fail", "ssh")}, {}},
      {"input nobody reads, idle parsers",
       {ssh,
        {.unit = "postfix.service", .category = "mail"},
        {.unit = "postfix.service", .category = "mail"}},
       {P("ssh-auth-fail", "ssh"), P("wp-login", "http"), P("php", "http"), P("wp-login", "http")},
       {"log input journald:postfix.service is category \"mail\", which no parser reads",
        "no log input of kind \"http\" on this machine — its parsers are idle: php, wp-login"}},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.agent.log_inputs = c.inputs;
    cfg.parsers = c.parsers;
    EXPECT_EQ(cfg.Orphans(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace korvantile::config
