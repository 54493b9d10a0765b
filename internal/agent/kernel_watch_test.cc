#include "internal/agent/kernel_watch.h"

#include <gtest/gtest.h>

#include <string>

namespace korvantile::agent {
namespace {

// A terse listing as nft -t -a prints the agent's table.
std::string Listing(int table_handle, const std::string& sets, int rules) {
  std::string out = "table inet korvantile { # handle " + std::to_string(table_handle) + "\n";
  for (char c : sets) {
    const std::string name = c == '4' ? "banned4" : c == '6' ? "banned6" : "banned4_net_16";
    out += "\tset " + name + " { # handle 3\n\t\ttype ipv4_addr\n\t\tflags timeout\n\t}\n\n";
  }
  out += "\tset feed_spam_4 { # handle 9\n\t\ttype ipv4_addr\n\t}\n\n";
  out += "\tchain inbound { # handle 1\n\t\ttype filter hook prerouting priority -200; policy "
         "accept;\n";
  for (int i = 0; i < rules; ++i) out += "\t\tip saddr @banned4 drop # handle " + std::to_string(10 + i) + "\n";
  out += "\t}\n\n\tchain feeds { # handle 2\n\t\tip saddr @feed_spam_4 drop # handle 30\n\t}\n}\n";
  return out;
}

TEST(KernelWatchTest, TheShapeTellsALostTableFromTheAgentsOwnGrowth) {
  struct Case {
    std::string name;
    std::string now;  // the listing now; "" for no table
    std::string lost;
  };
  const std::string seen = Listing(5, "46", 3);
  const Case cases[] = {
      {"unchanged", seen, ""},
      {"an overflow set and its rule added", Listing(5, "46o", 4), ""},
      {"the table gone", "", "the table is gone"},
      {"made anew", Listing(8, "46", 3), "the table was made anew by someone else"},
      {"a ban set deleted", Listing(5, "4", 3), "set banned6 is gone"},
      {"a rule deleted", Listing(5, "46", 1), "the inbound chain lost 2 of its 3 rules"},
  };
  const TableShape before = ParseShape(seen);
  EXPECT_TRUE(before.present);
  EXPECT_EQ(before.handle, 5);
  EXPECT_EQ(before.ban_sets, (std::set<std::string>{"banned4", "banned6"}));
  EXPECT_EQ(before.inbound_rules, 3);
  for (const Case& c : cases) {
    EXPECT_EQ(LostAgainst(before, ParseShape(c.now)), c.lost) << c.name;
  }
}

TEST(KernelWatchTest, ElementsAreCountedByTheirTimeOuts) {
  EXPECT_EQ(CountElements("table inet korvantile {\n\tset banned4 {\n\t\ttype ipv4_addr\n\t}\n}\n"), 0);
  EXPECT_EQ(CountElements("\t\telements = { 192.0.2.1 timeout 1h expires 59m58s, 192.0.2.2 "
                          "timeout 2h expires 1h59m,\n\t\t\t     10.0.0.0/24 timeout 1h expires 3s }\n"),
            3);
}

}  // namespace
}  // namespace korvantile::agent
