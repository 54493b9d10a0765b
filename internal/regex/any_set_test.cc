#include "internal/regex/any_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace korvantile::regex {
namespace {

// Many path patterns, of which only the one at `hit` matches "/hit/".
std::vector<std::string> Paths(size_t n, size_t hit) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(i == hit ? "^/hit/" : "^/static/a" + std::to_string(i) + "/");
  return out;
}

RE2::Options Quiet(int64_t max_mem = 8 << 20) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(max_mem);
  return o;
}

TEST(AnySetTest, MatchesLikePartialMatchOfAnyPattern) {
  struct Case {
    std::string name;
    std::vector<std::string> patterns;
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"unanchored", {"wp-admin"}, "/blog/wp-admin/x", true},
      {"anchored start", {"^/static/"}, "/x/static/", false},
      {"anchored end", {"\\.css$"}, "/a.css?x", false},
      {"none given", {}, "/anything", false},
      {"empty text", {"^$"}, "", true},
      {"a refused pattern leaves the others", {"(", "^/ok"}, "/ok/1", true},
      {"the last of many sets", Paths(3 * AnySet::kChunk + 7, 3 * AnySet::kChunk + 3), "/hit/x",
       true},
      {"the first of many sets", Paths(3 * AnySet::kChunk, 0), "/hit/x", true},
      {"none of many", Paths(2 * AnySet::kChunk, 2 * AnySet::kChunk), "/hit/x", false},
  };
  for (const Case& c : cases) {
    const AnySet set(c.patterns, Quiet());
    EXPECT_EQ(set.Matches(c.text), c.want) << c.name;
    for (const std::string& p : c.patterns) {
      const RE2 re(p, Quiet());
      if (re.ok() && RE2::PartialMatch(c.text, re)) {
        EXPECT_TRUE(set.Matches(c.text)) << c.name;
      }
    }
  }
}

TEST(AnySetTest, RefusalsNameEachPatternWithRE2sText) {
  const std::vector<std::string> patterns = {"^/a", "(", "^/b", "x{2,1}", "[z-a]"};
  const AnySet set(patterns, Quiet());
  ASSERT_EQ(set.Refusals().size(), 3u);
  for (const AnySet::Refused& r : set.Refusals()) {
    const RE2 alone(patterns[r.index], Quiet());
    EXPECT_FALSE(alone.ok());
    EXPECT_EQ(r.error, alone.error()) << patterns[r.index];
  }
  EXPECT_EQ(set.Refusals()[0].index, 1u);
  EXPECT_EQ(set.Refusals()[2].index, 4u);
  EXPECT_TRUE(set.Matches("/b/1"));
}

// Plain patterns are looked up as text: every answer must be RE2's.
// Lists of expressions (no plain text among them) over many sets, which
// are compiled on several threads: each refusal in its place with RE2's
// text, in the list's order, and each kept expression matching what it
// alone matches, whichever set and thread it fell to.
TEST(AnySetTest, ManySetsKeepTheListsOrder) {
  struct Case {
    const char* name;
    size_t n;
    std::vector<size_t> refused;  // in order
  };
  constexpr size_t k = AnySet::kChunk;
  const Case cases[] = {
      {"one set", 40, {3, 39}},
      {"more sets than threads", 6 * k + 3, {0, k - 1, k, 3 * k + 5, 6 * k + 2}},
      {"a set all refused", 3 * k, [] {
         std::vector<size_t> all;
         for (size_t i = k; i < 2 * k; ++i) all.push_back(i);
         return all;
       }()},
  };
  for (const Case& c : cases) {
    std::vector<std::string> patterns;
    for (size_t i = 0; i < c.n; ++i) {
      const bool bad = std::find(c.refused.begin(), c.refused.end(), i) != c.refused.end();
      patterns.push_back((bad ? "(" : "^/e") + std::to_string(i) + "/(a|b)$");
    }
    const AnySet set(patterns, Quiet());
    ASSERT_EQ(set.Refusals().size(), c.refused.size()) << c.name;
    for (size_t j = 0; j < c.refused.size(); ++j) {
      EXPECT_EQ(set.Refusals()[j].index, c.refused[j]) << c.name;
      EXPECT_EQ(set.Refusals()[j].error, RE2(patterns[c.refused[j]], Quiet()).error()) << c.name;
    }
    for (size_t i = 0; i < c.n; i += 7) {
      const bool bad = std::find(c.refused.begin(), c.refused.end(), i) != c.refused.end();
      EXPECT_EQ(set.Matches("/e" + std::to_string(i) + "/b"), !bad) << c.name << " " << i;
    }
    EXPECT_FALSE(set.Matches("/e" + std::to_string(c.n) + "/b")) << c.name;
  }
}

TEST(AnySetTest, PlainPatternsMatchAsRE2Does) {
  struct Case {
    std::string pattern;
    bool plain;  // whether PlainText reads it
  };
  std::vector<Case> cases = {
      {"^/health$", true},
      {"^/static/", true},
      {"\\.png$", true},
      {"^/a\\.b\\?c=1$", true},
      {"^$", true},
      {"^", true},
      {"$", true},
      {"/wp-admin", true},
      {"^/a$b", false},
      {"^^/a", false},
      {"^/a.b", false},
      {"^/a|/b", false},
      {"^/(a)", false},
      {"^/a\\d", false},
      {"^/a\\", false},
      {"^/caf\xc3\xa9", false},
      {"^/a\\$", true},
      {"^/a{2}", false},
      {"^/tab\there", false},
  };
  // Every punctuation it takes escaped, as RE2 reads it.
  for (const char c : std::string_view(".[]{}()*+?|^$\\/-#&~=!%@:,;<>'\"_` ")) {
    cases.push_back({std::string("^/x\\") + c, true});
  }
  const std::vector<std::string> texts = {
      "",          "/health",  "/health/x", "x/health",     "/static/app.js", "/img/a.png",
      "/img/apng", "/a.b?c=1", "/a.b?c=12", "/wp-admin/x",  "/a$b",           "/a\\",
      "/a$",       "/ab",      "/aa",       "/caf\xc3\xa9", "/tab\there"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(PlainText(c.pattern).has_value(), c.plain);
    const RE2 re(c.pattern, Quiet());
    const AnySet set({c.pattern}, Quiet());
    // What RE2 refuses is no plain text and is refused alike.
    EXPECT_EQ(set.Refusals().empty(), re.ok()) << re.error();
    if (!re.ok()) continue;
    std::vector<std::string> all = texts;
    for (const char e : std::string_view(".[]{}()*+?|^$\\/-#&~=!%@:,;<>'\"_` ")) {
      all.push_back(std::string("/x") + e);
    }
    for (const std::string& t : all) {
      EXPECT_EQ(set.Matches(t), RE2::PartialMatch(t, re)) << t;
    }
  }
  // Case-insensitive options leave plain patterns to RE2.
  RE2::Options folded = Quiet();
  folded.set_case_sensitive(false);
  EXPECT_TRUE(AnySet({"^/Health$"}, folded).Matches("/HEALTH"));
  EXPECT_FALSE(AnySet({"^/Health$"}, Quiet()).Matches("/HEALTH"));
}

// Many plain patterns of every kind in one set, repeated ones among them:
// each text is matched as RE2 would match it with any of the patterns.
TEST(AnySetTest, ManyPlainPatternsMatchAsAnyOfThemDoes) {
  std::vector<std::string> patterns;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    patterns.push_back(i % 3 == 0   ? "^/media/" + n + "/sku\\.jpg$"
                       : i % 3 == 1 ? "^/shop/item/" + n + "/"
                                    : "/banner-" + n + "\\.webp$");
  }
  patterns.push_back("^/shop/item/7/");  // again
  patterns.push_back("^$");
  patterns.push_back("^/x/(a|b)$");  // left to a set beside them
  const AnySet set(patterns, Quiet());
  ASSERT_TRUE(set.Refusals().empty());
  const std::vector<std::string> texts = {
      "",
      "/media/0/sku.jpg",
      "/media/0/sku.jpg?x",
      "/media/1/sku.jpg",
      "/media/2997/sku.jpg",
      "/shop/item/7/",
      "/shop/item/7",
      "/shop/item/2998/cart",
      "/shop/item/29980/",
      "/a/banner-2.webp",
      "/banner-2.webp",
      "/banner-2.webpx",
      "/banner-2999.webp",
      "/banner-3000.webp",
      "/x/b",
      "/x/c",
  };
  std::vector<std::unique_ptr<RE2>> each;
  for (const std::string& p : patterns) each.push_back(std::make_unique<RE2>(p, Quiet()));
  for (const std::string& t : texts) {
    const bool want = std::any_of(each.begin(), each.end(), [&](const std::unique_ptr<RE2>& re) {
      return RE2::PartialMatch(t, *re);
    });
    EXPECT_EQ(set.Matches(t), want) << t;
  }
}

TEST(AnySetTest, MadeOfTheListItWasMadeOfOnly) {
  const std::vector<std::string> made = {"^/a", "(", "^/b", "\\.css$"};
  // Sets of patterns that are not plain text, a refused one among them.
  std::vector<std::string> many;
  for (size_t i = 0; i < 2 * AnySet::kChunk + 3; ++i)
    many.push_back("^/a" + std::to_string(i) + "/.*x");
  many[AnySet::kChunk + 1] = "[z-a]";
  struct Case {
    std::string name;
    const std::vector<std::string>* of;  // what the set is made of
    RE2::Options options;
    std::vector<std::string> asked;
    bool want;
  };
  std::vector<std::string> many_changed = many;
  many_changed[AnySet::kChunk + 2] = "^/other/.*x";
  std::vector<std::string> many_refused_changed = many;
  many_refused_changed[AnySet::kChunk + 1] = "[y-a]";
  const std::vector<Case> cases = {
      {"the same list", &made, Quiet(), made, true},
      {"another order", &made, Quiet(), {"^/b", "(", "^/a", "\\.css$"}, false},
      {"a refused pattern changed", &made, Quiet(), {"^/a", ")", "^/b", "\\.css$"}, false},
      {"one more", &made, Quiet(), {"^/a", "(", "^/b", "\\.css$", "x"}, false},
      {"one fewer", &made, Quiet(), {"^/a", "(", "^/b"}, false},
      {"none of none", nullptr, Quiet(), {}, true},
      {"many sets, the same", &many, Quiet(), many, true},
      {"many sets, one changed in the second", &many, Quiet(), many_changed, false},
      {"many sets, a refused one changed", &many, Quiet(), many_refused_changed, false},
      // The unions do not compile in so little memory: the patterns stand one by one.
      {"one by one, the same", &many, Quiet(64 << 10), many, true},
      {"one by one, one changed", &many, Quiet(64 << 10), many_changed, false},
  };
  for (const Case& c : cases) {
    const AnySet set(c.of != nullptr ? *c.of : std::vector<std::string>{}, c.options);
    EXPECT_EQ(set.MadeOf(c.asked), c.want) << c.name;
  }
}

// With little memory the union of a set does not compile and its automaton
// gives up on long texts; every answer must still be that of the patterns.
TEST(AnySetTest, LittleMemoryNeverTurnsAMatchIntoNone) {
  std::vector<std::string> patterns;
  for (int i = 0; i < 300; ++i) patterns.push_back("a.*b.*c" + std::to_string(i) + ".*d");
  patterns.push_back("needle[0-9]+x");
  const AnySet set(patterns, Quiet(64 << 10));
  EXPECT_TRUE(set.Refusals().empty());
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "ab" + std::to_string(i) + "c";
  EXPECT_FALSE(set.Matches(text));
  EXPECT_TRUE(set.Matches(text + "needle42x"));
  EXPECT_TRUE(set.Matches(text + "c299zzd"));
}

}  // namespace
}  // namespace korvantile::regex
