/*
 * Checks how port scopes decode, print and are refused. Accepted rows compare mode, list, String
 * and IsAll together; refused ones also expect a default scope, which shows that a fault writes
 * nothing.
 */
#include "config/port_scope.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/decode_testing.h"

namespace korvantile::config {
namespace {

// Shared start of the scalar faults, to which a row adds the quoted value. The mapping row spells
// its message out, as that fault names no value.
const std::string kScalarHint = "ports is all, service, or a list of ports ([80, 443]) — not ";

TEST(PortScopeYAMLTest, DecodesWordsPortsAndLists) {
  struct Case {
    std::string doc;
    std::string mode;
    std::vector<uint16_t> list;
    std::string printed;
  };
  // The empty string and the bare key both print "all", yet the first stores mode "all" and the
  // second leaves it empty, so the two scopes are not equal.
  const Case cases[] = {
      {"ports: all", "all", {}, "all"},
      {"ports: ''", "all", {}, "all"},
      {"ports: service", "service", {}, "service"},
      {"ports: 443", "list", {443}, "[443]"},
      {"ports: '65535'", "list", {65535}, "[65535]"},
      {"ports: [80, 443]", "list", {80, 443}, "[80, 443]"},
      {"ports:\n  - 22\n  - 22", "list", {22, 22}, "[22, 22]"},
      {"ports:", "", {}, "all"},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<PortScope>(c.doc, "ports");
    EXPECT_EQ(got.fault, "") << c.doc;
    EXPECT_EQ(got.value.mode, c.mode) << c.doc;
    EXPECT_EQ(got.value.list, c.list) << c.doc;
    EXPECT_EQ(got.value.String(), c.printed) << c.doc;
    // The expected flag is derived from the printed text, so String and IsAll have to agree, also
    // for an empty mode.
    EXPECT_EQ(got.value.IsAll(), c.printed == "all") << c.doc;
  }
}

TEST(PortScopeYAMLTest, RefusesWithTheLineOfTheValue) {
  struct Case {
    std::string doc;
    std::string fault;
  };
  // "ALL" is refused because the words match in exact case. The 0 in [80, 0] reads as a number and
  // fails on the separate zero check, hence its different message.
  const Case cases[] = {
      {"policy: p\nports: [80, 0]", "line 2: port 0 is not a port"},
      {"ports: []", "line 1: an empty list of ports — write all"},
      {"ports: 70000", "line 1: " + kScalarHint + R"("70000")"},
      {"ports: 0", "line 1: " + kScalarHint + R"("0")"},
      {"ports: -80", "line 1: " + kScalarHint + R"("-80")"},
      {"ports: http", "line 1: " + kScalarHint + R"("http")"},
      {"ports: ALL", "line 1: " + kScalarHint + R"("ALL")"},
      {"ports:\n  tcp: 80", "line 2: ports is all, service, or a list of ports ([80, 443])"},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<PortScope>(c.doc, "ports");
    EXPECT_EQ(got.fault, c.fault) << c.doc;
    EXPECT_EQ(got.value, PortScope{}) << c.doc;
  }
}

TEST(PortScopeYAMLTest, WrapsTheReadersFaultForAPortOutOfRange) {
  auto got = testing::DecodeKey<PortScope>("policy: p\nports: [80, 70000]", "ports");
  const std::string prefix =
      "line 2: ports is all, service, or a list of ports ([80, 443]): line 2: ";
  EXPECT_EQ(got.fault.substr(0, prefix.size()), prefix) << got.fault;
  // Only the offending number is looked for, so the reader's wording may change without breaking
  // this test.
  EXPECT_NE(got.fault.find("70000"), std::string::npos) << got.fault;
  EXPECT_EQ(got.value, PortScope{});
}

}  // namespace
}  // namespace korvantile::config
