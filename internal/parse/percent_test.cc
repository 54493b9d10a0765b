#include "internal/parse/percent.h"

#include <gtest/gtest.h>

#include <string>

namespace korvantile::parse {
namespace {

constexpr size_t kNone = std::string_view::npos;

TEST(PercentDecode, ReplacesEscapesOfVisibleCharactersButNotQuotes) {
  struct Case {
    std::string line;
    std::string want;  // the decoded text; unused when first is kNone
    size_t first;      // offset of the first decoded escape
  };
  const Case cases[] = {
      {"GET /index.html HTTP/1.1", "", kNone},
      {"GET /%2eenv HTTP/1.1", "GET /.env HTTP/1.1", 5},
      {"%2E%2e/%2F", "../" "/", 0},
      {"/wp-config.ph%70?a=%3C%3fphp", "/wp-config.php?a=<?php", 13},
      // A quote or a backslash would end or escape a quoted field: kept.
      {"/a%22b%5Cc%5cd", "", kNone},
      {"/a%22b%41", "/a%22bA", 6},
      // Nor blanks, control bytes and bytes above ASCII.
      {"/a%20b%09c%0a%00%7f%C3%A9%ff", "", kNone},
      {"/caf%C3%A9%2ephp", "/caf%C3%A9.php", 10},
      // Not escapes: a lone '%', one digit, letters beyond f.
      {"100% sure %4", "", kNone},
      {"%zz%41%", "%zzA%", 3},
      // One pass, as a server decodes.
      {"/%252e", "/%2e", 1},
      {"%", "", kNone},
      {"", "", kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string out = "untouched";
    const size_t first = PercentDecode(c.line, &out);
    EXPECT_EQ(first, c.first);
    if (c.first == kNone) {
      EXPECT_EQ(out, "untouched");
    } else {
      EXPECT_EQ(out, c.want);
      EXPECT_EQ(out.substr(0, first), c.line.substr(0, first));
    }
  }
}

}  // namespace
}  // namespace korvantile::parse
