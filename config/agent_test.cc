/*
 * Checks how a log input is named, expanded into files and matched back to a target, and how
 * faulty patterns are refused. The first three tests walk tables of cases, so new behaviour
 * usually means a new row. Only the Expand test creates files, in a temporary directory; the
 * naming and target tests work on strings alone, and the paths in them need not exist.
 */
#include "config/agent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testutil/temp_dir.h"

namespace korvantile::config {

namespace {

TEST(LogInputTest, NameAndGlob) {
  struct Case {
    LogInput in;
    std::string name;
    bool glob;
  };
  // Braces count only as the exact placeholder: {site} leaves a plain path, while {target} makes a
  // glob.
  const Case cases[] = {
      {{.path = "/var/log/auth.log"}, "/var/log/auth.log", false},
      {{.unit = "sshd.service"}, "journald:sshd.service", false},
      {{.path = "/var/log/*.log"}, "/var/log/*.log", true},
      {{.path = "/var/log/a?.log"}, "/var/log/a?.log", true},
      {{.path = "/var/log/[ab].log"}, "/var/log/[ab].log", true},
      {{.path = "/var/log/sites/{target}/access.log"}, "/var/log/sites/{target}/access.log", true},
      {{.path = "/var/log/{site}.log"}, "/var/log/{site}.log", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.in.Name(), c.name);
    EXPECT_EQ(c.in.IsGlob(), c.glob) << c.name;
  }
}

TEST(LogInputTest, Expand) {
  testutil::TempDir t;
  // The shop file is written before the blog ones, while the expected lists are in byte order, so
  // a result in creation order would fail.
  for (std::string f : {"sites/shop/access.log", "sites/blog/access.log", "sites/blog/error.log",
                        "sites/a b/access.log", "plain.log", "x.log"}) {
    t.Write(f, "");
  }
  struct Case {
    std::string path;  // below the tree
    std::vector<std::string> want;
  };
  // Each list is compared whole and in order. [^p]*.log passes over plain.log because its first
  // byte is p. A pattern without matches gives an empty list, not an error.
  const Case cases[] = {
      {"sites/{target}/access.log",
       {"sites/a b/access.log", "sites/blog/access.log", "sites/shop/access.log"}},
      {"*.log", {"plain.log", "x.log"}},
      {"[^p]*.log", {"x.log"}},
      {"sites/*", {"sites/a b", "sites/blog", "sites/shop"}},  // directories match too
      {"sites/blog/{target}.log", {"sites/blog/access.log", "sites/blog/error.log"}},
      {"missing/*/access.log", {}},
      {"plain.log", {"plain.log"}},
      {"gone.log", {"gone.log"}},  // a plain path stands whether or not it exists
  };
  for (const Case& c : cases) {
    LogInput in{.path = t.File(c.path)};
    auto got = in.Expand();
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message();
    std::vector<std::string> want;
    for (const std::string& w : c.want) want.push_back(t.File(w));
    EXPECT_EQ(*got, want) << c.path;
  }
  // A journal input has no path to look up, so it succeeds with no files.
  EXPECT_EQ(LogInput{.unit = "sshd.service"}.Expand().value(), std::vector<std::string>{});
  // The bracket is still open once {target} has become *, so the glob reports the fault, in other
  // words than TargetRegexp uses for the same pattern.
  auto bad = LogInput{.path = "/var/log/[a/{target}.log"}.Expand();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "log input /var/log/[a/{target}.log: syntax error in pattern");
}

TEST(LogInputTest, TargetOf) {
  struct Case {
    LogInput in;
    std::string file;
    std::string want;
  };
  // An empty want means that the file does not fit, that the pattern does not compile, or that no
  // target is declared. The group stops at a slash, which is why a/b fails; for shop-2025.log it
  // takes shop and leaves 2025 to the *.
  const Case cases[] = {
      {{.path = "/var/log/sites/{target}/access.log"}, "/var/log/sites/shop/access.log", "shop"},
      {{.path = "/var/log/sites/{target}/access.log"}, "/var/log/sites/a/b/access.log", ""},
      {{.path = "/var/log/sites/{target}/access.log"}, "/var/log/other/shop/access.log", ""},
      {{.path = "/var/log/{target}-*.log"}, "/var/log/shop-2025.log", "shop"},
      {{.path = "/var/log/{target}.lo?"}, "/var/log/shop.log", "shop"},
      {{.path = "/srv/[sw]*/{target}.log"}, "/srv/www/blog.log", "blog"},
      {{.path = "/srv/a.b/{target}.log"}, "/srv/aXb/blog.log", ""},  // the dot is literal
      {{.path = "/srv/[^x]*/{target}.log"}, "/srv/www/blog.log", "blog"},
      {{.path = "/srv/[^x]*/{target}.log"}, "/srv/xy/blog.log", ""},
      {{.path = "/var/log/sites/{target}/access.log"},
       "/var/log/sites//access.log",
       ""},                                                        // never empty
      {{.path = "/srv/[x/{target}.log"}, "/srv/[x/blog.log", ""},  // no expression: no target
      {{.path = "/var/log/shop.log", .target = "shop.example"},
       "/var/log/shop.log",
       "shop.example"},
      {{.path = "/var/log/*.log"}, "/var/log/a.log", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.in.TargetOf(c.file), c.want) << c.in.path << " " << c.file;
}

TEST(LogInputTest, TargetRegexpRefusals) {
  auto re = TargetRegexp("/var/log/[a/{target}.log");
  ASSERT_FALSE(re.has_value());
  EXPECT_EQ(re.error().message(), "unclosed [ in /var/log/[a/{target}.log");
  // This class is closed, so it passes the search for ] and is refused by RE2 for its reversed
  // range. Only the range is looked for in the message, as the rest of the wording is the
  // library's.
  auto bad_class = TargetRegexp("/srv/[z-a]/{target}");
  ASSERT_FALSE(bad_class.has_value());
  EXPECT_NE(bad_class.error().message().find("z-a"), std::string::npos)
      << bad_class.error().message();
}

}  // namespace

}  // namespace korvantile::config
