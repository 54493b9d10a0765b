/*
 * Checks what is composed for a ban, and how a stored category list is read back, against
 * configurations built in memory. The composing tests fill a config::Config, build the composer
 * with New, then give Compose a trigger, or ComposeManual a preset's name and stored lines, and
 * compare the comment and the categories together. Category names go in and numbers come out, so
 * brute-force and ssh give "18,22". A result with both texts empty stands for nothing to report.
 */
#include "internal/agent/reporter.h"

#include <gtest/gtest.h>

#include "internal/eval/test_support.h"

namespace korvantile::agent {
namespace {

// Categories are not checked here: a wrong name is found only when Reporter::New builds the
// template, which the test of a failing build relies on.
std::shared_ptr<config::ReportPreset> Preset(std::string name, std::vector<std::string> categories,
                                             std::string says, std::string brief,
                                             std::vector<std::string> include = {},
                                             std::string when = "") {
  auto p = std::make_shared<config::ReportPreset>();
  p->name = std::move(name);
  p->categories = std::move(categories);
  p->says = std::move(says);
  p->brief = std::move(brief);
  p->include = std::move(include);
  p->when = std::move(when);
  return p;
}

// An empty report leaves the rule on the "default" preset. The name is not looked up here, so a
// rule can point to a preset that does not exist.
std::shared_ptr<config::Rule> RuleOn(std::string name, std::string report) {
  auto r = std::make_shared<config::Rule>();
  r->name = std::move(name);
  r->report = std::move(report);
  return r;
}

// With no evidence there are no fields to take facts from, so the comment is the preset's own text
// alone.
eval::Trigger TriggerOf(std::string rule, std::vector<eval::Event> evidence = {}) {
  eval::Trigger t;
  t.rule = std::move(rule);
  t.group = "203.0.113.7";
  t.evidence = std::move(evidence);
  return t;
}

TEST(ReporterTest, RulesTakeTheirPresetsTexts) {
  config::Config c;
  c.reports = {Preset("default", {"brute-force", "ssh"}, "Guessed passwords.", "Brute force"),
               Preset("quiet", {"18"}, "Kept knocking.", ""),
               Preset("web", {"web-app-attack"}, "Probed the site.", "Web probe")};
  // The first two rules reach the same preset, one by leaving its report empty and one by naming
  // it, and must compose alike.
  c.rules = {RuleOn("ssh", ""), RuleOn("sshd-explicit", "default"), RuleOn("knock", "quiet"),
             RuleOn("gone", "no-such-preset")};
  auto r = Reporter::New(c);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_NE(*r, nullptr);
  // Four rules but three templates: "gone" gets none, and its missing preset does not make New
  // fail.
  EXPECT_EQ((*r)->Rules(), 3u);
  struct Case {
    std::string rule;
    Composed want;
  };
  const Case cases[] = {
      // The default preset carries the rule's name before its brief.
      {"ssh", {"ssh: Brute force", "18,22"}},
      {"sshd-explicit", {"sshd-explicit: Brute force", "18,22"}},
      // Another preset opens with its says when it has no brief, unprefixed.
      {"knock", {"Kept knocking.", "18"}},
      // A preset that does not exist composes nothing.
      {"gone", {}},
      {"no-such-rule", {}},
  };
  for (const Case& c : cases) {
    // These presets set no `when`, so a first sanction (escalated false) is reported.
    EXPECT_EQ((*r)->Compose(TriggerOf(c.rule), false), c.want) << c.rule;
  }
}

TEST(ReporterTest, DefaultPresetWithoutBriefPrefixesItsSays) {
  config::Config c;
  c.reports = {Preset("default", {"ssh"}, "Guessed passwords.", "")};
  c.rules = {RuleOn("ssh", "")};
  auto r = Reporter::New(c);
  // The && keeps *r from being read when New has failed.
  ASSERT_TRUE(r.has_value() && *r != nullptr);
  EXPECT_EQ((*r)->Compose(TriggerOf("ssh"), false).comment, "ssh: Guessed passwords.");
}

TEST(ReporterTest, RepeatOnlyReportsFromTheSecondSanction) {
  config::Config c;
  c.reports = {Preset("again", {"ssh"}, "Came back.", "", {}, "repeat-only")};
  c.rules = {RuleOn("ssh", "again")};
  auto r = Reporter::New(c);
  ASSERT_TRUE(r.has_value() && *r != nullptr);
  // The first sanction: a repeat-only preset gives neither comment nor categories.
  EXPECT_EQ((*r)->Compose(TriggerOf("ssh"), false), Composed{});
  // No "ssh: " in front, since the preset is not the default one. The extra parentheses keep the
  // macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ((*r)->Compose(TriggerOf("ssh"), true), (Composed{"Came back.", "22"}));
}

TEST(ReporterTest, FactsComeNameByNameOverTheEvidence) {
  eval::testing::Lines lines;
  std::vector<eval::Event> evidence = {
      lines.At(1, "fail", "203.0.113.7 user alice path /a"),
      lines.At(2, "fail", "203.0.113.7 path /b"),
      lines.At(3, "fail", "203.0.113.7 user carol path /c"),
  };
  config::Config c;
  // The order of this list sets the order of the facts: path comes before user although the lines
  // name the user first.
  c.reports = {Preset("web", {"21"}, "", "Probe", {"path", "user"})};
  c.rules = {RuleOn("web", "web")};
  auto r = Reporter::New(c);
  ASSERT_TRUE(r.has_value() && *r != nullptr);
  // Values are gathered per name over all three lines in their order; the second line has no user,
  // so three paths stand beside two users.
  EXPECT_EQ((*r)->Compose(TriggerOf("web", evidence), false).comment,
            "Probe | path: /a, /b, /c | user: alice, carol");

  // A manual order takes the stored fields of its lines; an absent field
  // gives nothing, and no rule prefix is added.
  std::vector<store::EvidenceLine> stored = {
      {.at = {}, .raw = "x", .fields = {{"path", "/x"}}},
      {.at = {}, .raw = "y", .fields = {{"user", "bob"}}},
  };
  EXPECT_EQ((*r)->ComposeManual("web", stored), (Composed{"Probe | path: /x | user: bob", "21"}));
  // An empty name composes nothing here, unlike a rule's empty report, which means the default
  // preset.
  EXPECT_EQ((*r)->ComposeManual("", stored), Composed{});
  EXPECT_EQ((*r)->ComposeManual("nope", stored), Composed{});
}

TEST(ReporterTest, NoPresetsNoComposerAndABadCategoryStopsTheBuild) {
  config::Config none;
  // The rule wants the default preset, which is missing too; with no presets at all that is still
  // no error.
  none.rules = {RuleOn("ssh", "")};
  auto r = Reporter::New(none);
  ASSERT_TRUE(r.has_value());
  // Success with a null pointer: callers must test the pointer as well as the result.
  EXPECT_EQ(*r, nullptr);

  config::Config bad;
  // A good preset and a good category come before the bad ones, so the message has to name the
  // very preset and category at fault.
  bad.reports = {Preset("ok", {"ssh"}, "", ""), Preset("broken", {"ssh", "nonsense"}, "", "")};
  auto failed = Reporter::New(bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with(
      "report preset \"broken\": unknown report category \"nonsense\""))
      << failed.error().message();
}

TEST(ReporterTest, ParseCategories) {
  struct Case {
    std::string text;
    std::vector<int> want;
    std::string error;  // a prefix; "" for success
  };
  // The order of the text is kept, not sorted: "ssh,brute-force" gives 22, then 18. Separators
  // alone (",,") succeed with an empty list, while an empty text is an error. In "18,99" the valid
  // 18 does not save the list: one bad entry fails it whole.
  const Case cases[] = {
      {"18,,22", {18, 22}, ""},
      {",,", {}, ""},
      {"ssh,brute-force", {22, 18}, ""},
      {"", {}, "no categories"},
      {"18,99", {}, "report category 99 is not one AbuseIPDB defines"},
  };
  for (const Case& c : cases) {
    auto got = ParseCategories(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    std::vector<int> ids;
    for (const report::Category& cat : *got) ids.push_back(cat.id);
    EXPECT_EQ(ids, c.want) << c.text;
  }
}

}  // namespace
}  // namespace korvantile::agent
