/*
 * Checks which texts survive as sentences and that collections inside the value are refused. Each
 * row compares the fault and the kept items, so a refusal must also leave the list empty, even
 * where "ok" was read before it.
 */
#include "config/notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/decode_testing.h"

namespace korvantile::config {
namespace {

TEST(NotesYAMLTest, KeepsSentencesThatHoldMoreThanWhiteSpace) {
  struct Case {
    std::string doc;
    std::vector<std::string> items;
    std::string fault;
  };
  const Case cases[] = {
      {"v: Needs the sshd log.", {"Needs the sshd log."}, ""},
      {"v: '   '", {}, ""},
      {"v:", {}, ""},
      {"v: [' first ', '', '  ', second]", {" first ", "second"}, ""},
      {"v:\n  - one\n  -\n  - two", {"one", "two"}, ""},
      {"v: 30", {"30"}, ""},
      {"v:\n  a: b", {}, "line 2: expected a sentence, or a list of sentences"},
      {"v:\n  - ok\n  - [nested]", {}, "line 3: expected a sentence, or a list of sentences"},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<Notes>(c.doc);
    EXPECT_EQ(got.fault, c.fault) << c.doc;
    EXPECT_EQ(got.value.items, c.items) << c.doc;
  }
}

}  // namespace
}  // namespace korvantile::config
