/*
 * Checks the reading of nft's errors on fixed texts: positions against a two-line script, elements
 * between braces, and entries against tokens. The tokens for ElementIs are written by hand, so its
 * cases do not depend on OffendingToken.
 */
#include "internal/nft/diagnosis.h"

#include <gtest/gtest.h>

#include <chrono>

namespace korvantile::nft {
namespace {

using namespace std::chrono_literals;

// The cases below count columns in this text, so any edit shifts them: the element starts at
// column 42 in the first line and at 39 in the second. The first address is a prefix of the second
// line's, a near match that must stay apart.
constexpr std::string_view kScript =
    "delete element inet korvantile banned4 { 198.51.100.7 }\n"
    "add element inet korvantile banned4 { 198.51.100.70 timeout 3600s, 203.0.113.9 timeout "
    "60s }\n";

TEST(OffendingTokenTest, ReadsThePositionInsideTheScript) {
  struct Case {
    const char* name;
    std::string error;
    std::optional<std::string> text;
    bool additions;
  };
  const Case cases[] = {
      {"range", "nft: exit status 1: /dev/stdin:1:42-53: Error: element does not exist",
       "198.51.100.7", false},
      {"range in additions", "stdin:2:39-65: Error: File exists", "198.51.100.70 timeout 3600s",
       true},
      {"single column", "stdin:1:42: Error: x", "1", false},
      {"first position wins", "stdin:1:42-53: a\nstdin:2:39-65: b", "198.51.100.7", false},
      {"line beyond the script", "stdin:3:1-2: Error", std::nullopt, false},
      {"line zero", "stdin:0:1-2: Error", std::nullopt, false},
      {"last before first", "stdin:1:10-5: Error", std::nullopt, false},
      {"past the end of the line", "stdin:1:43-200: Error", std::nullopt, false},
      {"no position", "Error: Could not process rule", std::nullopt, false},
      {"not a number", "stdin:x:1-2", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto token = OffendingToken(c.error, kScript);
    ASSERT_EQ(token.has_value(), c.text.has_value()) << c.name;
    if (!token) continue;
    EXPECT_EQ(token->text, *c.text) << c.name;
    EXPECT_EQ(token->additions, c.additions) << c.name;
    EXPECT_EQ(token->set, "banned4") << c.name;
  }
}

TEST(MissingElementInTest, TextBetweenTheLastBraces) {
  struct Case {
    const char* error;
    const char* want;
  };
  // The last case has both braces, but the closing one comes first, so they enclose nothing.
  const Case cases[] = {
      {"Error: delete element inet korvantile banned4 { 198.51.100.7 }", "198.51.100.7"},
      {"a { b } c {  d e  } f", "d e"},
      {"no braces", ""},
      {"} before {", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MissingElementIn(c.error), c.want) << c.error;
}

TEST(ElementIsTest, WholeTokenOrTokenFollowedByABlank) {
  auto entry = [](std::string_view prefix, std::vector<uint16_t> ports = {}) {
    // The 60s here differ from the 3600s and 5s in the tokens: a match must not depend on the
    // time-out.
    return Entry{Element{*netaddr::Prefix::Parse(prefix), std::move(ports), 60s}, false};
  };
  struct Case {
    Entry entry;
    Token token;
    bool want;
  };
  // With ports 22 and 80, a token for port 80 alone must match, so one fitting text is enough. The
  // last entry has the zero prefix and must match nothing, even though its token names no set.
  const Case cases[] = {
      {entry("198.51.100.7/32"), {"198.51.100.7", false, "banned4"}, true},
      {entry("198.51.100.7/32"), {"198.51.100.7 timeout 3600s", true, "banned4"}, true},
      {entry("198.51.100.7/32"), {"198.51.100.70 timeout 3600s", true, "banned4"}, false},
      {entry("198.51.100.7/32"), {"198.51.100.7", false, ""}, true},
      {entry("198.51.100.7/32"), {"198.51.100.7", false, "banned4_ports"}, false},
      {entry("198.51.100.7/32", {22, 80}), {"198.51.100.7 . 80", true, "banned4_ports"}, true},
      {entry("198.51.100.0/24"), {"198.51.100.0/24 timeout 5s", true, "banned4_net"}, true},
      {Entry{Element{}, false}, {"198.51.100.7", false, ""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ElementIs(c.entry, c.token), c.want)
        << c.entry.element.prefix.ToString() << " vs " << c.token.text << " in " << c.token.set;
  }
}

}  // namespace
}  // namespace korvantile::nft
