/*
 * Checks how the parsers key of a rule decodes into Matches and with which messages it is refused.
 * Small YAML documents go through testing::DecodeKey, which gives back a value and a fault text.
 * Accepted documents must leave the fault empty; refused ones in the table must give the exact
 * message and an empty list.
 */
#include "config/entities.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/decode_testing.h"

namespace korvantile::config {

namespace {

// One second in the unit Duration holds, so 30s is expected as 30,000,000,000.
constexpr int64_t kSecond = 1'000'000'000;

// The line stays 0 here, yet the comparison with decoded entries holds because MatchEntry's
// operator== leaves line out.
MatchEntry Named(std::string parser, int64_t weight) {
  return MatchEntry{.parser = std::move(parser), .weight = weight};
}

TEST(MatchesYAMLTest, DecodesNamesAndWeightedEntries) {
  // Names no parser but has a pattern, which is what makes Inline() true below.
  MatchEntry inline_entry{.parser = "",
                          .weight = 3,
                          .weight_field = "bytes",
                          .pattern = R"(^fail (?P<ip>\S+)$)",
                          .prefilter = "",
                          .prefilter_any = {"fail", "deny"}};
  struct Case {
    std::string doc;
    std::vector<MatchEntry> want;
  };
  // In the third case b writes weight 0 and c writes none, and both are expected as 1, while d
  // keeps -2. The last two empty forms take different routes: [] is a list without items, a bare
  // key is null and returns early.
  const Case cases[] = {
      {"parsers: ssh-auth-fail", {Named("ssh-auth-fail", 1)}},
      {"parsers: [ssh-auth-fail]", {Named("ssh-auth-fail", 1)}},
      {"parsers:\n  - a\n  - {parser: b, weight: 0}\n  - {parser: c}\n  - {parser: d, weight: -2}",
       {Named("a", 1), Named("b", 1), Named("c", 1), Named("d", -2)}},
      {"parsers:\n  - regex: '^fail (?P<ip>\\S+)$'\n    weight: 3\n    weight_field: bytes\n"
       "    prefilter_any: [fail, deny]",
       {inline_entry}},
      {"parsers: []", {}},
      {"parsers:", {}},
      {"parsers:\n  - {parser: a, within: 30s}\n  - {parser: b, within: 2h, weight: -1}",
       {MatchEntry{.parser = "a", .weight = 1, .within = Duration{30 * kSecond}},
        MatchEntry{.parser = "b", .weight = -1, .within = Duration{2 * 3600 * kSecond}}}},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<Matches>(c.doc, "parsers");
    EXPECT_EQ(got.fault, "") << c.doc;
    EXPECT_EQ(got.value.items, c.want) << c.doc;
  }
  EXPECT_TRUE(inline_entry.Inline());
  EXPECT_FALSE(Named("x", 1).Inline());
}

TEST(MatchesYAMLTest, RefusesWithTheListsLineAndTheItemsFault) {
  const std::string entries = "match entries are {parser: <name>, weight: <n>}: ";
  struct Case {
    std::string doc;
    std::string fault;
  };
  const Case cases[] = {
      {"parsers: ''", "line 1: match names a parser"},
      {"rule: r\nparsers:\n  - a\n  - ''",
       "line 3: " + entries + "line 4: a match entry names a parser"},
      {"parsers:\n  - a\n  -", "line 2: " + entries + "line 3: a match entry names a parser"},
      {"parsers:\n  - [a, b]",
       "line 2: " + entries + "line 2: a match entry is a parser name or a mapping"},
      {"parsers:\n  x: 1", "line 2: match is a parser name or a list of weighted entries"},
      // A typo never counts as weight 1.
      {"parsers:\n  - parser: x\n    wieght: 5\n",
       "line 2: " + entries + "line 3: unknown key \"wieght\""},
      // A within that is no positive duration never reads as "in every window".
      {"parsers:\n  - parser: x\n    within: soon\n",
       "line 2: " + entries + "line 3: invalid duration \"soon\" (write 30s, 10m, 2h, 30d or 4w)"},
      {"parsers:\n  - {parser: x, within: 0s}\n",
       "line 2: " + entries + "line 2: invalid duration \"0s\" (write 30s, 10m, 2h, 30d or 4w)"},
      {"parsers:\n  - {parser: x, within: [30s]}\n",
       "line 2: " + entries + "line 2: a duration is a string like \"10m\" or \"30d\""},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<Matches>(c.doc, "parsers");
    EXPECT_EQ(got.fault, c.fault) << c.doc;
    // Shows that good items ahead of a bad one, such as a in the second case, are not kept.
    EXPECT_TRUE(got.value.empty()) << c.doc;
  }
}

TEST(MatchesYAMLTest, WrapsTheReadersFaultForAWeightThatIsNoNumber) {
  auto got = testing::DecodeKey<Matches>("parsers:\n  - parser: x\n    weight: heavy", "parsers");
  const std::string prefix = "line 2: match entries are {parser: <name>, weight: <n>}: line 3: ";
  // Only the beginning and the offending word are compared, so the number reader's own wording may
  // change without breaking this test.
  EXPECT_EQ(got.fault.substr(0, prefix.size()), prefix) << got.fault;
  EXPECT_NE(got.fault.find("heavy"), std::string::npos) << got.fault;
}

}  // namespace

}  // namespace korvantile::config
