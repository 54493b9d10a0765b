/*
 * Checks the script texts by comparing what the functions return with literal strings; no nft
 * process is started. Several tests are tables of an input and its expected set, texts or fault,
 * run in a loop. E makes an element from a prefix, optional ports and an optional TTL, and the
 * expected texts show 3600 seconds where the TTL is left out. The checks go from whole table
 * scripts to the pieces, a time-out and one rendered element, and then to element scripts joined
 * from those pieces. The tests share no state, so their order does not matter.
 */
#include "internal/nft/script.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/nft/element_testing.h"

namespace korvantile::nft {
namespace {

using namespace std::chrono_literals;

using testing::E;

// Comparing the whole text pins the order as well: the sets, the counter, the inbound rules as the
// drop matches list them, then the jump to the feeds chain. A change to a set's flags or a rule's
// wording has to be made here too.
TEST(TableScriptTest, AgentTableReadsExactly) {
  const std::string want =
      "table inet korvantile\n"
      "delete table inet korvantile\n"
      "table inet korvantile {\n"
      "\tset banned4 {\n\t\ttype ipv4_addr\n\t\tflags timeout\n\t\tgc-interval 1h\n\t}\n"
      "\tset banned6 {\n\t\ttype ipv6_addr\n\t\tflags timeout\n\t\tgc-interval 1h\n\t}\n"
      "\tset banned6_64 {\n\t\ttype ipv6_addr\n\t\tflags timeout\n\t\tgc-interval 1h\n\t}\n"
      "\tset banned4_net {\n\t\ttype ipv4_addr\n\t\tflags interval, timeout\n\t\tgc-interval "
      "1h\n\t}\n"
      "\tset banned6_net {\n\t\ttype ipv6_addr\n\t\tflags interval, timeout\n\t\tgc-interval "
      "1h\n\t}\n"
      "\tset banned4_ports {\n\t\ttype ipv4_addr . inet_service\n\t\tflags "
      "timeout\n\t\tgc-interval "
      "1h\n\t}\n"
      "\tset banned6_ports {\n\t\ttype ipv6_addr . inet_service\n\t\tflags "
      "timeout\n\t\tgc-interval "
      "1h\n\t}\n"
      "\tcounter dropped {\n\t}\n"
      "\tchain inbound {\n"
      "\t\ttype filter hook prerouting priority -150; policy accept;\n"
      "\t\tip saddr @banned4 ct direction original counter name \"dropped\" drop\n"
      "\t\tip6 saddr @banned6 ct direction original counter name \"dropped\" drop\n"
      "\t\tip6 saddr & ffff:ffff:ffff:ffff:: @banned6_64 ct direction original counter name "
      "\"dropped\" drop\n"
      "\t\tip saddr @banned4_net ct direction original counter name \"dropped\" drop\n"
      "\t\tip6 saddr @banned6_net ct direction original counter name \"dropped\" drop\n"
      "\t\tip saddr . tcp dport @banned4_ports ct direction original counter name \"dropped\" "
      "drop\n"
      "\t\tip saddr . udp dport @banned4_ports ct direction original counter name \"dropped\" "
      "drop\n"
      "\t\tip6 saddr . tcp dport @banned6_ports ct direction original counter name \"dropped\" "
      "drop\n"
      "\t\tip6 saddr . udp dport @banned6_ports ct direction original counter name \"dropped\" "
      "drop\n"
      "\t\tjump feeds\n"
      "\t}\n"
      "\tchain feeds {\n\t}\n"
      "}\n";
  EXPECT_EQ(TableScript("korvantile", true, true, false), want);

  // With the sets of ranges limited to ports: two more sets, four more rules.
  std::string with = TableScript("korvantile", true, true, true);
  // The last part runs on into "jump feeds", so it also proves that the added rules end before the
  // jump. The other parts prove presence, not order.
  for (const char* part :
       {"\tset banned4_net_ports {\n\t\ttype ipv4_addr . inet_service\n\t\tflags interval, "
        "timeout\n\t\tgc-interval 1h\n\t}\n",
        "\tset banned6_net_ports {\n\t\ttype ipv6_addr . inet_service\n\t\tflags interval, "
        "timeout\n\t\tgc-interval 1h\n\t}\n",
        "\t\tip saddr . tcp dport @banned4_net_ports ct direction original counter name "
        "\"dropped\" drop\n",
        "\t\tip saddr . udp dport @banned4_net_ports ct direction original counter name "
        "\"dropped\" drop\n",
        "\t\tip6 saddr . tcp dport @banned6_net_ports ct direction original counter name "
        "\"dropped\" drop\n",
        "\t\tip6 saddr . udp dport @banned6_net_ports ct direction original counter name "
        "\"dropped\" drop\n\t\tjump feeds\n"}) {
    EXPECT_NE(with.find(part), std::string::npos) << part;
  }
}

TEST(TableScriptTest, ScratchTableHasNoHookAndNoGcWithoutTheAbility) {
  std::string s = TableScript("korvantile_probe", false, false, true);
  EXPECT_TRUE(s.starts_with("table inet korvantile_probe\ndelete table inet korvantile_probe\n"));
  EXPECT_EQ(s.find("gc-interval"), std::string::npos);
  // The search covers the whole text, so the check works only while no table, set or chain name
  // contains "hook".
  EXPECT_EQ(s.find("hook"), std::string::npos);
  // The closing brace follows the flags line at once, which shows that leaving out gc-interval
  // leaves no blank line behind.
  EXPECT_NE(s.find("\tset banned4_net {\n\t\ttype ipv4_addr\n\t\tflags interval, timeout\n\t}\n"),
            std::string::npos);
}

// The cases lie on both sides of the switch at 10,000,000 seconds. That value is 115 days of
// 86,400 seconds, 9,936,000 in all, with 64,000 left over; 17,280,000 divides evenly, so it gets
// no seconds part.
TEST(TtlTextTest, SecondsDaysAndBoth) {
  struct Case {
    int64_t seconds;
    const char* want;
  };
  const Case cases[] = {
      {1, "1s"},
      {3600, "3600s"},
      {9'999'999, "9999999s"},
      {10'000'000, "115d64000s"},
      {17'280'000, "200d"},
      {20'000'000, "231d41600s"},
  };
  for (const auto& c : cases) EXPECT_EQ(TtlText(c.seconds), c.want) << c.seconds;
}

TEST(RenderTest, EveryKindOfElementLandsInItsSet) {
  struct Case {
    Element element;
    const char* set;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {E("198.51.100.7/32"), "banned4", {"198.51.100.7 timeout 3600s"}},
      {E("198.51.100.9/24"), "banned4_net", {"198.51.100.0/24 timeout 3600s"}},
      {E("2001:db8::1/128"), "banned6", {"2001:db8::1 timeout 3600s"}},
      {E("2001:db8:1:2::5/64"), "banned6_64", {"2001:db8:1:2:: timeout 3600s"}},
      {E("2001:db8::/48"), "banned6_net", {"2001:db8::/48 timeout 3600s"}},
      {E("2001:db8::/32"), "banned6_net", {"2001:db8::/32 timeout 3600s"}},
      {E("::ffff:198.51.100.7/128"), "banned4", {"198.51.100.7 timeout 3600s"}},
      {E("::ffff:198.51.100.0/120"), "banned4_net", {"198.51.100.0/24 timeout 3600s"}},
      {E("198.51.100.7/32", {22, 80}),
       "banned4_ports",
       {"198.51.100.7 . 22 timeout 3600s", "198.51.100.7 . 80 timeout 3600s"}},
      {E("2001:db8::2/128", {443}), "banned6_ports", {"2001:db8::2 . 443 timeout 3600s"}},
      // Ranges with ports: an IPv6 offender's /64, a range rule's /24.
      {E("2001:db8:1:0:5::/64", {22}), "banned6_net_ports", {"2001:db8:1::/64 . 22 timeout 3600s"}},
      {E("198.51.100.9/24", {22, 80}),
       "banned4_net_ports",
       {"198.51.100.0/24 . 22 timeout 3600s", "198.51.100.0/24 . 80 timeout 3600s"}},
      {E("::ffff:198.51.100.0/120", {25}), "banned4_net_ports", {"198.51.100.0/24 . 25 timeout 3600s"}},
      // A fraction of a second counts as a whole one; nothing becomes 0s.
      {E("198.51.100.7/32", {}, 1200ms), "banned4", {"198.51.100.7 timeout 2s"}},
      {E("198.51.100.7/32", {}, 1ns), "banned4", {"198.51.100.7 timeout 1s"}},
  };
  for (const auto& c : cases) {
    auto r = Render(c.element, true);
    // The assertion ends the test before a failed result is dereferenced, and the error is read
    // only when the check fails.
    ASSERT_TRUE(r.has_value()) << c.element.prefix.ToString() << ": " << r.error().message();
    EXPECT_EQ(r->set, c.set) << c.element.prefix.ToString();
    EXPECT_EQ(r->texts, c.texts) << c.element.prefix.ToString();
  }
}

// Where the kernel lacks the sets of ranges with ports, such a range blocks
// every port: wider than asked, never left out.
TEST(RenderTest, WithoutRangePortSetsARangeWithPortsBlocksEveryPort) {
  struct Case {
    Element element;
    const char* set;
    std::vector<std::string> texts;
  };
  // The /64 with port 22 falls back to the plain /64 set, and the /24 with two ports yields one
  // text, not two. The single address keeps its port, since its set does not depend on
  // range_ports.
  const Case cases[] = {
      {E("2001:db8:1::/64", {22}), "banned6_64", {"2001:db8:1:: timeout 3600s"}},
      {E("198.51.100.0/24", {22, 80}), "banned4_net", {"198.51.100.0/24 timeout 3600s"}},
      {E("198.51.100.7/32", {22}), "banned4_ports", {"198.51.100.7 . 22 timeout 3600s"}},
  };
  for (const auto& c : cases) {
    auto r = Render(c.element, true, false, false);
    ASSERT_TRUE(r.has_value()) << c.element.prefix.ToString();
    EXPECT_EQ(r->set, c.set) << c.element.prefix.ToString();
    EXPECT_EQ(r->texts, c.texts) << c.element.prefix.ToString();
  }
}

TEST(RenderTest, FaultsOfElementsThatCannotBeWritten) {
  struct Case {
    Element element;
    const char* want;
  };
  // An empty element stops at the prefix check, before its TTL is looked at. The /95 is one bit
  // short of the 96 that lie ahead of a mapped IPv4 address. The TTL faults name the element as it
  // would be written: the address alone for a /32, the masked network with its length for a range,
  // and no ports in either.
  const Case cases[] = {
      {Element{}, "invalid element prefix"},
      {E("::ffff:0:0/95"),
       "element ::ffff:0.0.0.0/95: a range across the IPv4-mapped space is not enforceable"},
      {E("198.51.100.7/32", {}, 0s), "element 198.51.100.7: TTL must be positive"},
      {E("198.51.100.0/24", {}, -5s), "element 198.51.100.0/24: TTL must be positive"},
      {E("198.51.100.0/24", {22}, 0s), "element 198.51.100.0/24: TTL must be positive"},
  };
  for (const auto& c : cases) {
    auto r = Render(c.element, true);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(RenderTest, OverflowPlacesRangesBySetOfTheirLength) {
  struct Case {
    Element element;
    const char* set;
    const char* text;
  };
  const Case cases[] = {
      {E("10.1.2.3/16"), "banned4_net_16", "10.1.0.0"},
      {E("::ffff:10.1.0.0/112"), "banned4_net_16", "10.1.0.0"},
      {E("2001:db8:1::/48"), "banned6_net_48", "2001:db8:1::"},
      {E("10.1.2.3/32"), "banned4", "10.1.2.3"},  // singles never move
      {E("10.1.2.128/25", {22}), "banned4_net_25_ports", "10.1.2.128 . 22"},
      {E("2001:db8:1::/64", {22}), "banned6_net_64_ports", "2001:db8:1:: . 22"},
  };
  for (const auto& c : cases) {
    // With timeouts false the texts are keys alone, and range_ports keeps its default of true,
    // which the two cases with ports need.
    auto r = Render(c.element, false, true);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->set, c.set);
    EXPECT_EQ(r->texts, std::vector<std::string>{c.text});
  }
  EXPECT_EQ(OverflowRule("banned4_net_16", {false, 16}),
            "add rule inet korvantile inbound ip saddr & 255.255.0.0 @banned4_net_16 ct direction "
            "original counter name \"dropped\" drop\n");
  EXPECT_EQ(OverflowRule("banned6_net_48", {true, 48}),
            "add rule inet korvantile inbound ip6 saddr & ffff:ffff:ffff:: @banned6_net_48 ct "
            "direction original counter name \"dropped\" drop\n");
  EXPECT_EQ(OverflowDeclaration("banned4_net_20", {false, 20}, true),
            "add set inet korvantile banned4_net_20 { type ipv4_addr; flags timeout; gc-interval "
            "1h; }\n");
  // A length of 25 fills three bytes and one bit of the fourth, hence the 128 that ends the mask.
  // With ports set, two rules come back, tcp first.
  EXPECT_EQ(OverflowRule("banned4_net_25_ports", {false, 25, true}),
            "add rule inet korvantile inbound ip saddr & 255.255.255.128 . tcp dport "
            "@banned4_net_25_ports ct direction original counter name \"dropped\" drop\n"
            "add rule inet korvantile inbound ip saddr & 255.255.255.128 . udp dport "
            "@banned4_net_25_ports ct direction original counter name \"dropped\" drop\n");
  EXPECT_EQ(OverflowDeclaration("banned6_net_64_ports", {true, 64, true}, false),
            "add set inet korvantile banned6_net_64_ports { type ipv6_addr . inet_service; flags "
            "timeout; }\n");
}

TEST(ElementScriptTest, OneLinePerSetInByteOrder) {
  // The IPv6 address is first in the input and last in the script, because the sets are sorted by
  // name: "banned4" precedes the longer "banned4_net", and "n" sorts before "p". Within banned4
  // the two addresses keep their input order, although a range stands between them.
  std::vector<Element> elements = {
      E("2001:db8::1/128"),          E("198.51.100.7/32"),       E("198.51.100.0/24", {}, 60s),
      E("203.0.113.9/32", {}, 120s), E("198.51.100.8/32", {22}),
  };
  auto script = AddScript(elements);
  ASSERT_TRUE(script.has_value()) << script.error().message();
  EXPECT_EQ(*script,
            "add element inet korvantile banned4 { 198.51.100.7 timeout 3600s, 203.0.113.9 "
            "timeout 120s }\n"
            "add element inet korvantile banned4_net { 198.51.100.0/24 timeout 60s }\n"
            "add element inet korvantile banned4_ports { 198.51.100.8 . 22 timeout 3600s }\n"
            "add element inet korvantile banned6 { 2001:db8::1 timeout 3600s }\n");

  struct Case {
    bool destroy;
    const char* want;
  };
  for (const auto& c : {Case{true, "destroy element inet korvantile banned4 { 198.51.100.7 }\n"},
                        Case{false, "delete element inet korvantile banned4 { 198.51.100.7 }\n"}}) {
    // A TTL of zero is accepted because a removal writes no time-out; AddScript would refuse the
    // same element.
    auto removal = RemoveScript(std::vector<Element>{E("198.51.100.7/32", {}, 0s)}, c.destroy);
    ASSERT_TRUE(removal.has_value());
    EXPECT_EQ(*removal, c.want);
  }
}

// The first element is well formed, yet no partial script comes back: one bad element fails the
// whole call, and the message names that element.
TEST(ElementScriptTest, AMalformedElementFailsTheScript) {
  auto bad = AddScript(std::vector<Element>{E("198.51.100.7/32"), E("198.51.100.8/32", {}, 0s)});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "element 198.51.100.8: TTL must be positive");
}

}  // namespace
}  // namespace korvantile::nft
