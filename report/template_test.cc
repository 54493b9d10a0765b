/*
 * Checks the text of report comments: how Compose joins an opening and facts, how Comment filters
 * and cuts, and how RepeatComment makes room for the time. The functions are pure, so tables of
 * inputs and exact expected strings are enough. Sizes are chosen around the 1024-byte limit, so
 * that a cut falls inside a character, in a run of blanks or just after a whole character.
 */
#include "report/template.h"

#include <gtest/gtest.h>

#include "internal/text/utf8.h"

namespace korvantile::report {
namespace {

TEST(Compose, OpeningAndFacts) {
  struct Case {
    const char* name;
    std::string brief;
    std::string says;
    std::vector<Fact> facts;
    std::string want;
  };
  const std::string long_value(250, 'x');
  // A blank brief gives way to the explanation. With neither, the text begins with the separator,
  // whose leading blank is trimmed, hence "| user: root". Five values show three and count 5 - 3 =
  // 2 more. Values are compared after filtering, so two that differ only in a control character
  // become one.
  const Case cases[] = {
      {"the explanation alone",
       "  ",
       "Tried 40 passwords over SSH.",
       {},
       "Tried 40 passwords over SSH."},
      {"the brief before the explanation",
       " SSH brute force ",
       "Tried passwords.",
       {},
       "SSH brute force"},
      {"nothing to open with", "", "", {{"user", "root"}}, "| user: root"},
      {"repeated pairs once, names in first order",
       "b",
       "",
       {{"user", "root"}, {"user", "root"}, {"user", "admin"}, {"path", "/a"}},
       "b | user: root, admin | path: /a"},
      {"three values, then the count",
       "b",
       "",
       {{"u", "1"}, {"u", "2"}, {"u", "3"}, {"u", "4"}, {"u", "5"}},
       "b | u: 1, 2, 3 (+2 more)"},
      {"blank names and values skipped, values trimmed",
       "b",
       "",
       {{"", "x"}, {"u", "  "}, {"u", " a "}},
       "b | u: a"},
      // A user agent is the client's own text: what would drive a terminal
      // (ESC, BEL, C1 CSI) or reorder the comment (RLO) is shown as "·".
      {"the client's controls are filtered",
       "b",
       "",
       {{"ua", "curl\x1b[2J\x07 \xC2\x9B" "31m \xE2\x80\xAEtxt.exe"}, {"user", "a\nb"}},
       "b | ua: curl\xC2\xB7[2J\xC2\xB7 \xC2\xB7" "31m \xC2\xB7txt.exe | user: a\xC2\xB7" "b"},
      {"values that differ only in controls are one", "b", "",
       {{"ua", "x\x1b"}, {"ua", "x\x07"}}, "b | ua: x\xC2\xB7"},
      {"the opening is filtered too", "brief\x1b[0m", "", {}, "brief\xC2\xB7[0m"},
      {"a long value cut at 200 characters",
       "b",
       "",
       {{"ua", long_value}},
       "b | ua: " + std::string(200, 'x') + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Template t{.says = c.says, .brief = c.brief};
    EXPECT_EQ(t.Compose(c.facts), c.want);
  }
}

TEST(Compose, StaysWithinTheLimit) {
  // Values of 100 two-byte characters each: the first value of a name is
  // always shown, the others only with 48 bytes to spare.
  const std::string value(100, 'a');
  std::vector<Fact> facts;
  // Each value is 103 bytes: a digit, 100 letters and a two-byte "é". Three names with all their
  // values bring the text to 965 bytes. The fourth name and its first value make 1075, no further
  // value fits, and the final cut brings the text back to the limit.
  for (int n = 0; n < 8; ++n) {
    for (int v = 0; v < 3; ++v) {
      facts.push_back({"f" + std::to_string(n), std::to_string(v) + value + "é"});
    }
  }
  Template t{.brief = "brief"};
  std::string comment = t.Compose(facts);
  EXPECT_LE(comment.size(), kCommentBytes);
  EXPECT_TRUE(text::ValidUTF8(comment));
  EXPECT_EQ(comment.back() == ' ', false);
  // Unlimited, every value is there.
  std::string whole = t.ComposeWithin(facts, 0);
  // Without a limit the text is 5 + 8 * 320 = 2565 bytes. Three values a name is just what may be
  // shown, so no "more" appears.
  EXPECT_GT(whole.size(), 2000u);
  EXPECT_EQ(whole.find("more"), std::string::npos);
}

TEST(Comment, CutsOnACharacterAndTrims) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The filter runs before the cut. The stray byte becomes a three-byte U+FFFD, 1023 + 3 = 1026
  // bytes no longer fit, and the cut drops it whole. A U+FFFD that ends exactly at 1024 stays. In
  // the case with blanks the cut falls among them and the second trim takes them off.
  const Case cases[] = {
      {"short, trimmed", "  a b  ", "a b"},
      {"exactly the limit", std::string(1024, 'a'), std::string(1024, 'a')},
      {"a two-byte character across the limit", std::string(1023, 'a') + "é",
       std::string(1023, 'a')},
      {"a three-byte character across the limit", std::string(1022, 'a') + "€x",
       std::string(1022, 'a')},
      {"blanks before the cut", std::string(1000, 'a') + std::string(30, ' ') + "tail",
       std::string(1000, 'a')},
      {"a replacement character ends the search", std::string(1021, 'a') + "\xef\xbf\xbd" + "zz",
       std::string(1021, 'a') + "\xef\xbf\xbd"},
      {"a stray byte before the cut is cut too", std::string(1023, 'a') + "\xff" + "zz",
       std::string(1023, 'a')},
      {"controls of a stored comment", "x\x1b]0;t\x07 \xE2\x80\xAEy\xC2\x85",
       "x\xC2\xB7]0;t\xC2\xB7 \xC2\xB7y\xC2\xB7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Comment(c.in), c.want);
  }
  // 1500 bytes of two-byte characters: at most 1024, no split character.
  std::string many;
  for (int i = 0; i < 750; ++i) many += "é";
  std::string cut = Comment(many);
  // 512 characters of two bytes fill the limit exactly, so nothing is lost to the character
  // boundary.
  EXPECT_EQ(cut.size(), 1024u);
  EXPECT_TRUE(text::ValidUTF8(cut));
}

// The time ends in 30 seconds to show that they are dropped and not rounded up to 14:06.
TEST(RepeatComment, TheTimeAlwaysFitsWithTheComment) {
  // 2026-03-07 14:05:30 UTC.
  const Time at = Time(std::chrono::seconds(1772892330));
  struct Case {
    const char* name;
    std::string comment;
    std::string want;
  };
  const std::string suffix = " | 2026-03-07 14:05 UTC";
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "é";
  // The suffix is 23 bytes, which leaves 1001 for the comment. For the accents that falls inside a
  // character, so 1000 bytes are kept and the whole is 1023.
  const Case cases[] = {
      {"short", "SSH brute force", "SSH brute force" + suffix},
      {"a full comment is cut for the time", std::string(1024, 'a'),
       std::string(1024 - suffix.size(), 'a') + suffix},
      {"the cut falls on a character", accents, accents.substr(0, 1000) + suffix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = RepeatComment(c.comment, at);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), kCommentBytes);
    EXPECT_EQ(Comment(got), got);  // the service's cut leaves it whole
  }
}

}  // namespace
}  // namespace korvantile::report
