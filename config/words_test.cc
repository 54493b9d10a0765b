/*
 * Decodes one-key documents into Words and compares both the fault and the resulting list, so a
 * refused document must also leave the list empty.
 */
#include "config/words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/decode_testing.h"

namespace korvantile::config {
namespace {

TEST(WordsYAMLTest, SplitsATextButTakesListItemsAsWritten) {
  // Repeats the decoder's hint word for word, since that constant is local to its own source file;
  // the two must change together.
  const std::string hint = R"(a list of words — [FR, MA] or "FR, MA")";
  struct Case {
    std::string doc;
    std::vector<std::string> items;
    std::string fault;
  };
  const Case cases[] = {
      {"v: \"FR, MA\"", {"FR", "MA"}, ""},
      {"v: [FR, MA]", {"FR", "MA"}, ""},
      {"v: FR,,MA", {"FR", "MA"}, ""},
      {"v: \"FR\\tMA  DE,\"", {"FR", "MA", "DE"}, ""},
      {"v: ' , '", {}, ""},
      {"v: 3215", {"3215"}, ""},
      {"v: [\"FR, MA\"]", {"FR, MA"}, ""},
      {"v: ['', ' FR ']", {"", " FR "}, ""},
      {"v:\n  - FR\n  -\n", {"FR", ""}, ""},
      {"v:", {}, ""},
      {"v: {FR: 1}", {}, "line 1: " + hint},
      {"v:\n  - FR\n  - [MA]", {}, "line 3: " + hint},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<Words>(c.doc);
    EXPECT_EQ(got.fault, c.fault) << c.doc;
    EXPECT_EQ(got.value.items, c.items) << c.doc;
  }
}

}  // namespace
}  // namespace korvantile::config
