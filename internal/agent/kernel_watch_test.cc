#include "internal/agent/kernel_watch.h"

#include <gtest/gtest.h>

#include <string>

namespace korvantile::agent {
namespace {

// The agent's table as nft -a lists it, between another table's listing
// and a third's: its ban sets ('4', '6', 'o' for an overflow set), each
// with `elements` elements, a published list, `rules` rules in the inbound
// chain (handle `inbound`).
std::string Listing(int table_handle, const std::string& sets, int rules, int elements = 0,
                    int inbound = 1) {
  std::string out =
      "table ip filter { # handle 1\n\tset banned4 { # handle 1\n\t\telements = { 10.0.0.1 "
      "timeout 1h expires 1h }\n\t}\n}\n";
  out += "table inet korvantile { # handle " + std::to_string(table_handle) + "\n";
  for (char c : sets) {
    const std::string name = c == '4' ? "banned4" : c == '6' ? "banned6" : "banned4_net_16";
    out += "\tset " + name + " { # handle 3\n\t\ttype ipv4_addr\n\t\tflags timeout\n";
    if (elements > 0) {
      out += "\t\telements = { ";
      for (int i = 0; i < elements; ++i) {
        out += "192.0.2." + std::to_string(i) + " timeout 1h expires 59m58s" +
               (i + 1 < elements ? ",\n\t\t\t     " : " }\n");
      }
    }
    out += "\t}\n\n";
  }
  out += "\tset feed_spam_4 { # handle 9\n\t\ttype ipv4_addr\n\t\tflags timeout\n"
         "\t\telements = { 198.51.100.1 timeout 1d expires 23h }\n\t}\n\n";
  out += "\tchain inbound { # handle " + std::to_string(inbound) +
         "\n\t\ttype filter hook prerouting priority -200; policy accept;\n";
  for (int i = 0; i < rules; ++i) {
    out += "\t\tip saddr @banned4 drop # handle " + std::to_string(10 + i) + "\n";
  }
  out += "\t}\n\n\tchain feeds { # handle 2\n\t\tip saddr @feed_spam_4 drop # handle 30\n\t}\n}\n";
  out += "table inet other { # handle 7\n\tchain inbound { # handle 1\n\t}\n}\n";
  return out;
}

// nft -a list chains: the tables with their chains, no set and no rule.
std::string Chains(bool ours, int inbound = 1) {
  std::string out = "table ip filter {\n\tchain input { # handle 1\n\t\ttype filter hook input "
                    "priority 0; policy accept;\n\t}\n}\n";
  if (ours) {
    out += "table inet korvantile {\n\tchain inbound { # handle " + std::to_string(inbound) +
           "\n\t\ttype filter hook prerouting priority -200; policy accept;\n\t}\n"
           "\tchain feeds { # handle 2\n\t}\n}\n";
  }
  return out;
}

TEST(KernelWatchTest, TheShapeTellsALostTableFromTheAgentsOwnGrowth) {
  struct Case {
    std::string name;
    std::string now;  // a listing of now
    bool whole;       // the table's own listing, not the chains'
    std::string lost;
  };
  const std::string seen = Listing(5, "46", 3);
  const Case cases[] = {
      {"unchanged", seen, true, ""},
      {"the chains unchanged", Chains(true), false, ""},
      {"an overflow set and its rule added", Listing(5, "46o", 4), true, ""},
      {"the table gone", Chains(false), false, "the table is gone"},
      {"made anew, its chains first", Chains(true, 4), false, "the table was made anew by someone else"},
      {"made anew", Listing(8, "46", 3), true, "the table was made anew by someone else"},
      {"a ban set deleted", Listing(5, "4", 3), true, "set banned6 is gone"},
      {"a rule deleted", Listing(5, "46", 1), true, "the inbound chain lost 2 of its 3 rules"},
  };
  const TableShape before = ParseShape(seen);
  EXPECT_TRUE(before.present);
  EXPECT_EQ(before.handle, 5);
  EXPECT_EQ(before.inbound_handle, 1);
  EXPECT_EQ(before.ban_sets, (std::set<std::string>{"banned4", "banned6"}));
  EXPECT_EQ(before.inbound_rules, 3);
  for (const Case& c : cases) {
    EXPECT_EQ(LostAgainst(before, ParseShape(c.now), c.whole), c.lost) << c.name;
  }
}

TEST(KernelWatchTest, OnlyTheElementsOfTheAgentsBanSetsAreCounted) {
  EXPECT_EQ(ParseShape(Listing(5, "46", 3)).elements, 0);
  // Two ban sets of three, beside a published list's element and another
  // table's set of the same name.
  EXPECT_EQ(ParseShape(Listing(5, "46", 3, 3)).elements, 6);
  EXPECT_EQ(ParseShape(Chains(true)).elements, 0);
}

}  // namespace
}  // namespace korvantile::agent
