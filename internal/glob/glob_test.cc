/*
 * Checks pattern matching at two levels. Match, Validate and HasMeta run on plain strings from
 * tables, while ListDir and Glob run on a temporary tree that SetUp builds and TearDown removes
 * for each TreeTest case. The tree's tables hold relative paths, and Under turns the expected ones
 * into full paths before an ordered comparison, so the tables fix the sort order as well as the
 * contents. Match, ListDir and Glob must report a malformed pattern with the same message, even
 * where nothing could have matched.
 */
#include "internal/glob/glob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvantile::glob {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What a row expects of Match. A malformed pattern is an error result and not a false one, so it
// needs a value of its own beside the two answers.
enum class Want { kMatch, kNoMatch, kMalformed };

// Runs each row through Match and Validate, which must agree on whether the pattern is well
// formed. A mismatch found early does not excuse the rest of the pattern: "b[" against "a" fails
// at the first character, yet the open class after it must still be reported.
TEST(MatchTest, Table) {
  struct Case {
    std::string_view pattern;
    std::string_view name;
    Want want;
  };
  const Case cases[] = {
      // stars, and the slash they never cross
      {"*", "", Want::kMatch},
      {"*", "a/b", Want::kNoMatch},
      {"*.yaml", ".hidden.yaml", Want::kMatch},
      {"*.yaml", "a.yml", Want::kNoMatch},
      {".*", ".profile", Want::kMatch},
      {"a*b", "ab", Want::kMatch},
      {"a*b", "axxb", Want::kMatch},
      {"a*b", "a/b", Want::kNoMatch},
      {"*/b", "x/b", Want::kMatch},
      {"*/b", "x/y/b", Want::kNoMatch},
      {"/var/*/x", "/var/log/x", Want::kMatch},
      {"*ab", "aab", Want::kMatch},
      {"*x*x", "axbx", Want::kMatch},
      {"*a*b*", "xaybz", Want::kMatch},
      {"*a*b", "xaybzb", Want::kMatch},
      {"*a*b", "xayb/b", Want::kNoMatch},
      {"a**b", "ab", Want::kMatch},
      {"a*", "b", Want::kNoMatch},
      {"ab", "abc", Want::kNoMatch},
      {"abc", "ab", Want::kNoMatch},
      {"", "", Want::kMatch},
      {"", "a", Want::kNoMatch},
      // one character, a whole UTF-8 one
      {"a?c", "abc", Want::kMatch},
      {"a?c", "a/c", Want::kNoMatch},
      {"a?c", "ac", Want::kNoMatch},
      {"?", "\xc3\xa9", Want::kMatch},
      {"??", "\xc3\xa9", Want::kNoMatch},
      {"?", "\xe2\x82\xac", Want::kMatch},
      {"?", "\xf0\x9f\x98\x80", Want::kMatch},
      {"*?", "\xc3\xa9", Want::kMatch},
      {"?", "\xff", Want::kMatch},
      {"??", "\xc3", Want::kNoMatch},
      // classes
      {"[abc]", "b", Want::kMatch},
      {"[abc]", "d", Want::kNoMatch},
      {"[a-z]x", "qx", Want::kMatch},
      {"[a-z]", "A", Want::kNoMatch},
      {"[a-a]", "a", Want::kMatch},
      {"[^a-z]", "A", Want::kMatch},
      {"[^a-z]", "q", Want::kNoMatch},
      {"[^a]", "/", Want::kNoMatch},
      {"[/]", "/", Want::kNoMatch},
      {"[!a]", "!", Want::kMatch},
      {"[!a]", "b", Want::kNoMatch},
      {"[\xc3\xa9]", "\xc3\xa9", Want::kMatch},
      {"[\xc3\xa0-\xc3\xbc]", "\xc3\xa9", Want::kMatch},
      {"[^\xc3\xa9]", "\xc3\xa9", Want::kNoMatch},
      {"[^\xc3\xa9]", "e", Want::kMatch},
      {"[\xfe]", "\xff", Want::kNoMatch},
      {"[\xff]", "\xff", Want::kMatch},
      {"[a]]", "a]", Want::kMatch},
      {"]", "]", Want::kMatch},
      {"^", "^", Want::kMatch},
      {"[ab][cd]", "bc", Want::kMatch},
      // escapes, outside and inside a class
      {"\\*", "*", Want::kMatch},
      {"\\*", "a", Want::kNoMatch},
      {"a\\?b", "a?b", Want::kMatch},
      {"a\\?b", "axb", Want::kNoMatch},
      {"\\[x]", "[x]", Want::kMatch},
      {"\\\\", "\\", Want::kMatch},
      {"\\a", "a", Want::kMatch},
      {"[\\]]", "]", Want::kMatch},
      {"[\\-]", "-", Want::kMatch},
      {"[a\\-z]", "-", Want::kMatch},
      {"[a\\-z]", "b", Want::kNoMatch},
      {"[\\^a]", "^", Want::kMatch},
      {"[*?]", "?", Want::kMatch},
      {"a[*]", "ab", Want::kNoMatch},
      // malformed, whatever the name
      {"[", "[", Want::kMalformed},
      {"[abc", "a", Want::kMalformed},
      {"[]", "", Want::kMalformed},
      {"[]a]", "a", Want::kMalformed},
      {"[^]", "a", Want::kMalformed},
      {"[z-a]", "m", Want::kMalformed},
      {"[a-]", "a", Want::kMalformed},
      {"[-a]", "a", Want::kMalformed},
      {"[^-a]", "b", Want::kMalformed},
      {"[a-b-c]", "a", Want::kMalformed},
      {"[a-\\", "a", Want::kMalformed},
      {"[a\\", "a", Want::kMalformed},
      {"\\", "\\", Want::kMalformed},
      {"a\\", "a", Want::kMalformed},
      // malformed after a part that already fails
      {"b[", "a", Want::kMalformed},
      {"x*[", "y", Want::kMalformed},
      {"abc[", "", Want::kMalformed},
      {"*\\", "/", Want::kMalformed},
      {"a/b/[z-a]", "x", Want::kMalformed},
  };
  for (const Case& c : cases) {
    // The rows share the assertions below, so the trace is what names the failing row.
    SCOPED_TRACE(testing::Message() << "pattern " << c.pattern << " name " << c.name);
    const auto got = Match(c.pattern, c.name);
    const auto valid = Validate(c.pattern);
    // A malformed row holds no answer to compare, so it ends here, before the code that
    // dereferences got.
    if (c.want == Want::kMalformed) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "syntax error in pattern");
      EXPECT_TRUE(got.error().Is(errors::Code::kInvalid));
      EXPECT_FALSE(valid.has_value());
      continue;
    }
    // A failed ASSERT leaves the test, which keeps the next line from reading a value that is not
    // there.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want == Want::kMatch);
    EXPECT_TRUE(valid.has_value());
  }
}

// The characters that count are '*', '?', '[' and the backslash. The last row gathers those that
// do not count on their own, such as ']' and '^', which matter only once a '[' has opened a class.
TEST(HasMetaTest, Table) {
  struct Case {
    std::string_view text;
    bool want;
  };
  const Case cases[] = {
      {"/var/log/syslog", false},
      {"", false},
      {"a*", true},
      {"a?", true},
      {"[a]", true},
      {"a\\b", true},
      {"a]{}^-!", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasMeta(c.text), c.want) << c.text;
}

// A temporary tree:
//   a.yaml b.yml .hidden.yaml c.txt dangle -> nowhere
//   loop1 <-> loop2 (symbolic links to each other: reading them fails)
//   sub/x.yaml   we*ird[/z.yaml   a*b/f   aXb/f
//   sites/{a,a-b,blog,shop}/access.log   sites/empty/
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer; root_
    // is set only after that has worked.
    std::string tmpl = (std::filesystem::temp_directory_path() / "pattern-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    for (const char* f :
         {"a.yaml", "b.yml", ".hidden.yaml", "c.txt", "sub/x.yaml", "we*ird[/z.yaml", "a*b/f",
          "aXb/f", "sites/a/access.log", "sites/a-b/access.log", "sites/blog/access.log",
          "sites/shop/access.log"}) {
      Touch(f);
    }
    std::filesystem::create_directories(root_ + "/sites/empty");
    // The target does not exist, but the link does: Glob must list it, while ListDir through it
    // finds nothing.
    ASSERT_EQ(symlink("nowhere", (root_ + "/dangle").c_str()), 0);
    ASSERT_EQ(symlink("loop2", (root_ + "/loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", (root_ + "/loop2").c_str()), 0);
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the looping links do
  // no harm here.
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Creates an empty file below root_, with its parent directories. It returns void because
  // ASSERT_GE needs that; a failure there leaves Touch alone, not its caller.
  void Touch(const std::string& rel) {
    const std::filesystem::path p = root_ + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    const int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << p;
    close(fd);
  }

  // Takes the list by value and edits that copy. The parts are joined as plain text, so a trailing
  // slash, as in "sites/a/", survives to be compared.
  std::vector<std::string> Under(std::vector<std::string> rels) const {
    for (std::string& r : rels) r = root_ + "/" + r;
    return rels;
  }

  // Has no trailing slash, so whatever is appended must bring its own.
  std::string root_;
};

// The directory is taken literally and only the last argument is a pattern: "/we*ird[" can be
// listed although it would be malformed as a pattern. A missing directory, a plain file and a
// dangling link all give an empty list and no error.
TEST_F(TreeTest, ListDir) {
  struct Case {
    // Empty for root_ itself, otherwise with a leading slash, unlike the paths in want.
    std::string dir;  // below root_
    std::string pattern;
    std::vector<std::string> want;  // below root_
  };
  // Names sort by byte value: "a*b", "a.yaml", "aXb" follow from '*' (0x2a), '.' (0x2e) and 'X'
  // (0x58).
  const Case cases[] = {
      {"", "*.yaml", {".hidden.yaml", "a.yaml"}},
      {"", "*.yml", {"b.yml"}},
      {"",
       "*",
       {".hidden.yaml", "a*b", "a.yaml", "aXb", "b.yml", "c.txt", "dangle", "loop1", "loop2",
        "sites", "sub", "we*ird["}},
      {"/we*ird[", "*.yaml", {"we*ird[/z.yaml"}},
      {"/a*b", "*", {"a*b/f"}},
      {"/missing", "*", {}},
      {"/a.yaml", "*", {}},
      {"/dangle", "*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.pattern);
    const auto got = ListDir(root_ + c.dir, c.pattern);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_THAT(*got, ElementsAreArray(Under(c.want)));
  }
}

// The directory in the first call is missing, which alone would give an empty list, so the error
// shows that the pattern is checked regardless.
TEST_F(TreeTest, ListDirFaults) {
  const auto bad_pattern = ListDir(root_ + "/missing", "[");
  ASSERT_FALSE(bad_pattern.has_value());
  EXPECT_EQ(bad_pattern.error().message(), "syntax error in pattern");

  // The looping link exists but cannot be followed, which is a fault and not an absence. The
  // message must hold the path, and the code must differ from the kInvalid of a bad pattern.
  const auto unreadable = ListDir(root_ + "/loop1", "*");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_THAT(unreadable.error().message(), HasSubstr(root_ + "/loop1"));
  EXPECT_FALSE(unreadable.error().Is(errors::Code::kInvalid));
}

// Unlike ListDir, Glob reads the whole path as a pattern, root_ included, so the temporary
// directory's own path must hold no pattern characters.
TEST_F(TreeTest, Glob) {
  struct Case {
    std::string pattern;            // below root_
    std::vector<std::string> want;  // below root_
  };
  const Case cases[] = {
      {"/*.yaml", {".hidden.yaml", "a.yaml"}},
      // byte order of whole paths: '-' sorts before '/'
      {"/sites/*/access.log",
       {"sites/a-b/access.log", "sites/a/access.log", "sites/blog/access.log",
        "sites/shop/access.log"}},
      {"/s*/[ab]*/access.log",
       {"sites/a-b/access.log", "sites/a/access.log", "sites/blog/access.log"}},
      {"/sites/*", {"sites/a", "sites/a-b", "sites/blog", "sites/empty", "sites/shop"}},
      {"/sites/*/", {"sites/a-b/", "sites/a/", "sites/blog/", "sites/empty/", "sites/shop/"}},
      {"/*/x.yaml", {"sub/x.yaml"}},
      {"/nope/*", {}},
      {"/nope/*/x", {}},
      {"/a.yaml", {"a.yaml"}},
      {"/missing.yaml", {}},
      {"/dangle", {"dangle"}},
      {"/dang?e", {"dangle"}},
      // a component without meta characters is taken literally...
      {"/a*b/f", {"a*b/f", "aXb/f"}},
      // ...so a directory whose name holds one is reached by escaping
      {"/a\\*b/f", {"a*b/f"}},
      {"/we\\*ird\\[/*", {"we*ird[/z.yaml"}},
      // links that cannot be read are passed over
      {"/loop?/*", {}},
      {"/loop1", {"loop1"}},
      // a class cut by '/' can never match a name
      {"/[/]x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto got = Glob(root_ + c.pattern);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_THAT(*got, ElementsAreArray(Under(c.want)));
  }
}

// The bad component may stand anywhere, even behind a directory that does not exist, so the check
// cannot wait until the walk gets there. The first pattern spells the name of a real directory,
// but unescaped its '[' opens a class that never closes.
TEST_F(TreeTest, GlobMalformedAnywhere) {
  for (const std::string p : {"/we*ird[/z.yaml", "/nope/[", "/[z-a]/*", "/*/x\\"}) {
    const auto got = Glob(root_ + p);
    ASSERT_FALSE(got.has_value()) << p;
    EXPECT_EQ(got.error().message(), "syntax error in pattern");
  }
}

// Results keep the form of the pattern: a relative one gives relative paths, with neither "./" nor
// the current directory in front.
TEST_F(TreeTest, GlobRelative) {
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(root_);
  const auto top = Glob("*.yaml");
  const auto deep = Glob("sub/*.yaml");
  const auto plain = Glob("c.txt");
  // The current directory belongs to the whole process. It is restored before the first assertion,
  // since a failed ASSERT would return and leave later tests in a tree that TearDown deletes.
  std::filesystem::current_path(before);
  ASSERT_TRUE(top.has_value() && deep.has_value() && plain.has_value());
  EXPECT_THAT(*top, ElementsAre(".hidden.yaml", "a.yaml"));
  EXPECT_THAT(*deep, ElementsAre("sub/x.yaml"));
  EXPECT_THAT(*plain, ElementsAre("c.txt"));
}

// Joining the root "/" and a name must not double the slash.
TEST(GlobTest, RootListing) {
  const auto got = Glob("/*");
  ASSERT_TRUE(got.has_value());
  // Without this check an empty result would pass the loop below without testing anything.
  ASSERT_THAT(*got, ::testing::Not(IsEmpty()));
  for (const std::string& p : *got) EXPECT_THAT(p, ::testing::Not(::testing::StartsWith("//")));
}

}  // namespace
}  // namespace korvantile::glob
