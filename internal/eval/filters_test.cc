/*
 * Checks the filters by compiling small rules and asking them about single values, with no
 * evaluator around them. The tables pair inputs with the answer wanted and print the case that
 * fails. Between them the tests pin the precedence of except lists, trimming and letter case,
 * empty input, entries that do not compile and the reuse of a path set compiled earlier.
 */
#include "internal/eval/filters.h"

#include <gtest/gtest.h>

namespace korvantile::eval {
namespace {

TEST(Filters, OriginIncludeAndExcept) {
  config::Rule r;
  r.countries.items = {"de"};
  r.except_countries.items = {"FR"};
  // The last entry has a mixed-case prefix, which is not read, so three numbers remain of four.
  r.asns.items = {"AS64500", "64501", "as64502", "As64503"};
  auto f = CompileOrigin(r);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->asns, (std::set<uint32_t>{64500, 64501, 64502}));
  struct Case {
    std::string country;
    uint32_t asn;
    bool want;
  };
  // Both halves must pass: "DE" with 64503 clears the country check and fails on the number alone.
  const Case cases[] = {
      {"DE", 64500, true},                      // only the except list of countries counts
      {"FR", 64500, false}, {"", 64501, true},  // unknown origin passes an except list
      {"DE", 64503, false},                     // not in the include list of AS numbers
      {"", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f->Allows(c.country, c.asn), c.want) << c.country << " " << c.asn;
  }
  EXPECT_EQ(CompileOrigin(config::Rule{}), nullptr);
}

TEST(Filters, Targets) {
  struct Case {
    std::vector<std::string> targets;
    std::vector<std::string> except;
    std::string target;
    bool want;
  };
  // As in a file path, "*" stops at a slash, so "web/1" is not matched.
  const Case cases[] = {
      {{" Web* "}, {}, "web1", true},  {{"Web*"}, {}, "WEB2", true},
      {{"Web*"}, {}, "web/1", false},  {{"Web*"}, {}, "", false},
      {{}, {"Web*"}, "", true},        {{}, {"Web*"}, "web1", false},
      {{}, {"Web*"}, "mail", true},    {{"shop"}, {}, "shop", true},
      {{"[bad"}, {}, "[bad", true},  // equal text decides before the pattern
      {{"[bad*"}, {}, "[badx", false},
  };
  for (const Case& c : cases) {
    config::Rule r;
    r.targets.items = c.targets;
    r.except_targets.items = c.except;
    auto f = CompileTarget(r);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Allows(c.target), c.want) << c.target;
  }
}

// The set validation compiled is taken when it was made of the rule's
// entries, and compiled again when it was not: never a stale answer.
TEST(Filters, PathsTakeTheSetValidationCompiled) {
  RE2::Options options;
  options.set_log_errors(false);
  struct Case {
    const char* name;
    std::vector<std::string> compiled_of;
    bool taken;
  };
  const Case cases[] = {
      {"made of the entries", {"^/health$", "\\.png$"}, true},
      {"made of an older list", {"^/health$", "\\.gif$"}, false},
  };
  for (const Case& c : cases) {
    config::Rule r;
    r.except_paths.items = {"^/health$", "\\.png$"};
    r.except_paths_compiled = std::make_shared<const regex::AnySet>(c.compiled_of, options);
    auto f = CompilePaths(r);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->expressions == r.except_paths_compiled, c.taken) << c.name;
    // A stale set would get both answers wrong: made of the older list, it matches ".gif" and not
    // ".png".
    EXPECT_TRUE(f->Skips("/img/a.png")) << c.name;
    EXPECT_FALSE(f->Skips("/img/a.gif")) << c.name;
  }
}

TEST(Filters, Paths) {
  config::Rule r;
  // The blanks around the first entry must be trimmed, or it would not match "/health"; the
  // unclosed group is refused alone and the other two still work.
  r.except_paths.items = {" ^/health$ ", "(unclosed", "\\.png$"};
  auto f = CompilePaths(r);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->expressions->Refusals().size(), 1u);
  EXPECT_TRUE(f->Skips("/health"));
  EXPECT_TRUE(f->Skips("/img/a.png"));
  EXPECT_FALSE(f->Skips("/login"));
  EXPECT_FALSE(f->Skips(""));
}

}  // namespace
}  // namespace korvantile::eval
