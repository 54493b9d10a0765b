/*
 * Checks the word tables, the compiled patterns and the helpers built on them against literal
 * inputs. The name, unit and count tests run each case through two questions at once, so one row
 * shows where two grammars differ or how an alias and its pattern agree. The agent.yaml test reads
 * one small text with the line patterns together, to show that a live line and a commented one are
 * told apart.
 */
#include "config/tables.h"

#include <gtest/gtest.h>

#include <string>

namespace korvantile::config {
namespace {

TEST(TablesTest, EveryPatternCompiles) {
  // RE2 does not throw on a bad pattern; it only clears ok(), and matching then fails. A pattern
  // left out of this list would show its mistake only as lines that never match.
  const re2::RE2* patterns[] = {&NamePattern(),        &CountPattern(),  &JournalUnitPattern(),
                                &LiveStateLine(),      &LiveLevelLine(), &CommentedStateLine(),
                                &CommentedLevelLine(), &ModeLine(),      &ControllerLine()};
  for (const re2::RE2* p : patterns) EXPECT_TRUE(p->ok()) << p->pattern() << ": " << p->error();
}

TEST(TablesTest, ListsWordsSortedInByteOrder) {
  EXPECT_EQ(ListWords(kAgentModes), "enrolled, local");
  EXPECT_EQ(ListWords(kAgentStates), "detect-only, on, test");
  // The table itself runs instant, strict, standard, lenient; sorting moves lenient to second
  // place.
  EXPECT_EQ(ListWords(kLevels), "instant, lenient, standard, strict");
  EXPECT_EQ(ListWords(kRuleStates), "detect-only, off, on, test");
  EXPECT_EQ(ListWords(kNotifyLevels), "critical, info, warning");
  EXPECT_EQ(ListWords(kDurationStarts), "application, evidence");
  EXPECT_EQ(ListWords(kReportWhens), "always, repeat-only");
  EXPECT_TRUE(IsOneOf(kShareWords, "yes"));
  EXPECT_FALSE(IsOneOf(kShareWords, "Yes"));
  EXPECT_TRUE(IsOneOf(kReportProviders, "abuseipdb"));
  EXPECT_FALSE(IsOneOf(kReportTargets, ""));
}

TEST(TablesTest, NamesAndJournalUnits) {
  struct Case {
    std::string text;
    bool name;
    bool unit;
  };
  // Both patterns want a letter or digit first, so "-lead" fails twice. Capitals, "_", ".", "@"
  // and ":" are what a unit may hold and a name may not.
  const Case cases[] = {
      {"ssh-auth-fail", true, true},
      {"0day", true, true},
      {"a", true, true},
      {"-lead", false, false},
      {"Upper", false, true},
      {"under_score", false, true},
      {"sshd.service", false, true},
      {"getty@tty1.service", false, true},
      {"a:b", false, true},
      {"has space", false, false},
      {"", false, false},
      {"line\nbreak", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsName(c.text), c.name) << c.text;
    EXPECT_EQ(IsJournalUnit(c.text), c.unit) << c.text;
  }
}

TEST(TablesTest, CanonicalCountAndItsPattern) {
  struct Case {
    std::string written;
    std::string canonical;
    bool valid;
  };
  // "range:/1234" passes through CanonicalCount unchanged and fails on its fourth digit. "IP"
  // fails because the aliases are compared with letter case.
  const Case cases[] = {
      {"", "ip", true},
      {"address", "ip", true},
      {"ip", "ip", true},
      {"network", "range:/24", true},
      {"range:/24", "range:/24", true},
      {"range:/64", "range:/64", true},
      {"range:/1234", "range:/1234", false},
      {"asn", "asn", true},
      {"country", "country", true},
      {"session", "session", true},
      {"list:tor-exits", "list:tor-exits", true},
      {"list:", "list:", false},
      {"IP", "IP", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalCount(c.written), c.canonical) << c.written;
    EXPECT_EQ(re2::RE2::FullMatch(c.canonical, CountPattern()), c.valid) << c.written;
  }
  std::string bits;
  // The nullptr skips group 1, the whole key, so that `bits` receives group 2, the digits alone.
  ASSERT_TRUE(re2::RE2::FullMatch("range:/48", CountPattern(), nullptr, &bits));
  EXPECT_EQ(bits, "48");
}

TEST(TablesTest, AgentLinePatternsFindLiveAndCommentedLines) {
  const std::string text =
      "mode: enrolled\n"
      "controller: https://c.example\n"
      "  state: on  # mine\n"
      "# level: strict   # decided by the controller\n"
      "level:\n";
  std::string value;
  ASSERT_TRUE(re2::RE2::PartialMatch(text, LiveStateLine(), &value));
  EXPECT_EQ(value, "on");
  // Neither level line is live: one has "#" before the key, and the last has no value, which \S+
  // needs and cannot take from beyond the line's end.
  EXPECT_FALSE(re2::RE2::PartialMatch(text, LiveLevelLine()));
  ASSERT_TRUE(re2::RE2::PartialMatch(text, CommentedLevelLine(), &value));
  EXPECT_EQ(value, "strict");
  EXPECT_FALSE(re2::RE2::PartialMatch(text, CommentedStateLine()));
  EXPECT_TRUE(re2::RE2::PartialMatch(text, ModeLine()));
  EXPECT_TRUE(re2::RE2::PartialMatch(text, ControllerLine()));
}

}  // namespace
}  // namespace korvantile::config
