/*
 * Checks EncodeForm against a table of pairs and exact output strings, which covers the escaping
 * of keys and values as well.
 */
#include "internal/http/form.h"

#include <gtest/gtest.h>

namespace korvantile::http {
namespace {

TEST(EncodeForm, SortsKeysAndEscapesEveryByteOutsideTheUnreservedSet) {
  struct Case {
    const char* name;
    FormValues values;
    const char* want;
  };
  // In the sorting case "B" (0x42) comes before "a" (0x61), because bytes are compared and not
  // letters.
  const Case cases[] = {
      {"empty", {}, ""},
      {"sorted by key, bytes compared", {{"b", "2"}, {"B", "1"}, {"a", "3"}}, "B=1&a=3&b=2"},
      {"one key keeps its order", {{"k", "2"}, {"a", ""}, {"k", "1"}}, "a=&k=2&k=1"},
      {"unreserved kept, space as plus", {{"q", "Az09-_.~ x"}}, "q=Az09-_.~+x"},
      {"reserved and raw bytes escaped upper-case",
       {{"c&=", "a+b/%?#\xff\x01"}},
       "c%26%3D=a%2Bb%2F%25%3F%23%FF%01"},
      {"UTF-8 byte by byte", {{"n", "é"}}, "n=%C3%A9"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since EXPECT_EQ lets the loop go on.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeForm(c.values), c.want);
  }
}

}  // namespace
}  // namespace korvantile::http
