/*
 * Checks FileUri from two tables, one of paths with the exact URI each must give and one of paths
 * it must refuse. Only strings are compared; no database is opened.
 */
#include "internal/sqlite/file_uri.h"

#include <gtest/gtest.h>

namespace korvantile::sqlite {
namespace {

TEST(FileUriTest, EscapesWhatUrisTreatSpecially) {
  struct Case {
    std::string path;
    Mode mode;
    std::string want;
  };
  // The first three rows vary the mode alone. The "&mode=rwc" row shows that a name cannot add a
  // query parameter: "&" and "=" become %26 and %3D, leaving the real mode=ro.
  const Case cases[] = {
      {"/var/lib/k/agent.db", Mode::kReadOnly, "file:///var/lib/k/agent.db?mode=ro"},
      {"/var/lib/k/agent.db", Mode::kReadWrite, "file:///var/lib/k/agent.db?mode=rw"},
      {"/var/lib/k/agent.db", Mode::kReadWriteCreate, "file:///var/lib/k/agent.db?mode=rwc"},
      {"rel/a b.db", Mode::kReadWrite, "file:rel/a%20b.db?mode=rw"},
      // Query, fragment and escape characters stay in the name.
      {"/d?x#y%z/f.db", Mode::kReadWriteCreate, "file:///d%3Fx%23y%25z/f.db?mode=rwc"},
      // Already escaped-looking text is escaped again, not decoded.
      {"/a%25b", Mode::kReadOnly, "file:///a%2525b?mode=ro"},
      // Not an authority: the empty one comes first.
      {"//host/x.db", Mode::kReadOnly, "file:////host/x.db?mode=ro"},
      {"/a&mode=rwc.db", Mode::kReadOnly, "file:///a%26mode%3Drwc.db?mode=ro"},
      {"/\xc3\xa9t\xc3\xa9", Mode::kReadOnly, "file:///%C3%A9t%C3%A9?mode=ro"},
  };
  for (const Case& c : cases) {
    auto uri = FileUri(c.path, c.mode);
    ASSERT_TRUE(uri.has_value()) << c.path << ": " << uri.error().message();
    EXPECT_EQ(*uri, c.want) << c.path;
  }
}

TEST(FileUriTest, RefusesPathsThatNameNoFile) {
  // The explicit length 4 keeps the bytes after the NUL; built from the bare literal, the string
  // would end at "/a" and be a valid path.
  const std::string cases[] = {"", std::string("/a\0b", 4)};
  for (const std::string& path : cases) {
    auto uri = FileUri(path, Mode::kReadOnly);
    ASSERT_FALSE(uri.has_value()) << *uri;
    EXPECT_TRUE(uri.error().Is(errors::Code::kInvalid));
  }
}

}  // namespace
}  // namespace korvantile::sqlite
