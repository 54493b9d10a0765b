/*
 * Checks the string helpers on ASCII input and on UTF-8 bytes that they must leave alone.
 */
#include "internal/text/strings.h"

#include <gtest/gtest.h>

namespace korvantile::text {
namespace {

TEST(Strings, TrimSpaceTakesASCIIWhiteSpaceOnly) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\tx\r\n", "x"},
      // A no-break space is not ASCII white space.
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Strings, CaseMappingLeavesNonASCIIAlone) {
  // The capital É (C3 89) stays a capital while the ASCII letters around it change.
  EXPECT_EQ(ToLowerASCII("NGINX \xC3\x89t\xC3\xA9 Z9"), "nginx \xC3\x89t\xC3\xA9 z9");
  EXPECT_EQ(ToUpperASCII("ab\xC3\xA9z-1"), "AB\xC3\xA9Z-1");
}

TEST(Strings, Join) {
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"one"}, ", "), "one");
  EXPECT_EQ(Join({"apache", "nginx", "syslog"}, ", "), "apache, nginx, syslog");
  // Empty parts still count, so two of them give one separator.
  EXPECT_EQ(Join({"", ""}, "/"), "/");
}

}  // namespace
}  // namespace korvantile::text
