/*
 * Pins the category table, both ways of parsing an entry and the text made from a list. The
 * table's size and numbering are checked against its positions, since lookup by number relies on
 * them. The parsing cases compare whole error messages, so a change of wording fails here too.
 */
#include "report/category.h"

#include <gtest/gtest.h>

namespace korvantile::report {
namespace {

// Written out rather than built from the table, so an added, renamed or wrongly sorted name shows
// up as a difference.
const char* kNames =
    "one of: bad-web-bot, blog-spam, brute-force, ddos, dns-compromise, dns-poisoning, "
    "email-spam, exploited-host, fraud-orders, fraud-voip, ftp-brute-force, hacking, "
    "iot-targeted, open-proxy, phishing, ping-of-death, port-scan, spoofing, sql-injection, ssh, "
    "vpn-ip, web-app-attack, web-spam";

TEST(Category, TableIsCompleteAndNumberedInOrder) {
  ASSERT_EQ(Categories().size(), 23u);
  for (size_t i = 0; i < Categories().size(); ++i) {
    EXPECT_EQ(Categories()[i].id, static_cast<int>(i + 1));
    EXPECT_FALSE(Categories()[i].what.empty());
  }
  EXPECT_EQ(CategoryNames(), kNames);
}

TEST(Category, ParseByNameOrNumber) {
  struct Case {
    std::string text;
    int id;  // 0: refused
    std::string error;
  };
  // Leading zeros and a plus sign still read as decimal 18. Blanks are dropped at the ends only: "
  // bogus " is quoted without them, while "brute force" keeps its inner space and matches no name.
  const Case cases[] = {
      {" SSH\t", 22, ""},
      {"Brute-Force", 18, ""},
      {"18", 18, ""},
      {"018", 18, ""},
      {"+18", 18, ""},
      {"1", 1, ""},
      {"23", 23, ""},
      {"iot-targeted", 23, ""},
      {"", 0, "empty report category"},
      {"   ", 0, "empty report category"},
      {"0", 0, "report category 0 is not one AbuseIPDB defines (1-23)"},
      {"24", 0, "report category 24 is not one AbuseIPDB defines (1-23)"},
      {"-1", 0, "report category -1 is not one AbuseIPDB defines (1-23)"},
      {" bogus ", 0, std::string("unknown report category \"bogus\" — ") + kNames},
      {"brute force", 0, std::string("unknown report category \"brute force\" — ") + kNames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseCategory(c.text);
    if (c.id == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->id, c.id);
    }
  }
}

TEST(Category, IDsKeepTheListsOrder) {
  EXPECT_EQ(IDs({}), "");
  EXPECT_EQ(IDs({*ParseCategory("ssh"), *ParseCategory("brute-force")}), "22,18");
  EXPECT_EQ(IDs({*ParseCategory("18")}), "18");
}

}  // namespace
}  // namespace korvantile::report
