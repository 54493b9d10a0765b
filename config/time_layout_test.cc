#include "config/time_layout.h"

#include <gtest/gtest.h>

#include <string>

namespace korvantile::config {
namespace {

TEST(TimeLayoutTest, GivesTheLayoutOfKnownNamesInAnyCase) {
  struct Case {
    std::string format;
    std::string layout;
  };
  const Case cases[] = {
      {"", ""},
      {"nginx", "02/Jan/2006:15:04:05 -0700"},
      {"NGINX", "02/Jan/2006:15:04:05 -0700"},
      {"apache", "02/Jan/2006:15:04:05 -0700"},
      {"Syslog", "Jan _2 15:04:05"},
      {"rfc3339", "2006-01-02T15:04:05Z07:00"},
      {"RFC3339", "2006-01-02T15:04:05Z07:00"},
      {"unix", "unix"},
      {"UNIX", "unix"},
  };
  for (const Case& c : cases) {
    auto got = TimeLayout(c.format);
    ASSERT_TRUE(got.has_value()) << c.format << ": " << got.error().message();
    EXPECT_EQ(*got, c.layout) << c.format;
  }
}

// Layouts are judged by their own elements, never by the day they are
// checked on: "Jan 2" holds elements whatever the date.
TEST(TimeLayoutTest, KeepsOtherLayoutsAsWritten) {
  const std::string layouts[] = {
      "Jan 2",
      "2",
      "Mon",
      "PM 3",
      "02/01/2006",
      "2006-01-02 15:04:05.000",
      "2006-01-02 15:04:05,999 MST",
      "Mon Jan _2 15:04:05 2006",
      "2006-002",
      "[02/Jan/2006:15:04:05 -07:00]",
      "06.01.02 3:04:05 PM Z0700",
  };
  for (const std::string& l : layouts) {
    auto got = TimeLayout(l);
    ASSERT_TRUE(got.has_value()) << l << ": " << got.error().message();
    EXPECT_EQ(*got, l);
  }
}

TEST(TimeLayoutTest, RefusesALayoutWithoutElements) {
  const std::string formats[] = {"hello", "T", "--", "Janx", "nginx!"};
  for (const std::string& f : formats) {
    auto got = TimeLayout(f);
    ASSERT_FALSE(got.has_value()) << f << " gave " << *got;
    EXPECT_EQ(got.error().message(), "time_format \"" + f +
                                         "\" contains no date or time element "
                                         "(known formats: nginx, apache, syslog, rfc3339, unix)");
  }
}

// Day of the year beside month and day, with no year: what is written for a
// late-year moment does not read back, whatever day the check runs on.
TEST(TimeLayoutTest, RefusesALayoutThatDoesNotReadBack) {
  const std::string formats[] = {"__2 _2", "Jan 2 002"};
  for (const std::string& f : formats) {
    auto got = TimeLayout(f);
    ASSERT_FALSE(got.has_value()) << f << " gave " << *got;
    const std::string want = "time_format \"" + f +
                             "\" is neither a known format (nginx, apache, syslog, rfc3339, unix) "
                             "nor a valid layout: parsing time ";
    EXPECT_EQ(got.error().message().substr(0, want.size()), want) << got.error().message();
  }
}

}  // namespace
}  // namespace korvantile::config
