/*
 * Decodes one-key documents and compares the fault, the decoded value, Set and String with a table
 * of written forms. A refused form must also leave the default value behind, so a half-done
 * assignment would show up here.
 */
#include "config/report_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "config/decode_testing.h"

namespace korvantile::config {
namespace {

TEST(ReportLimitYAMLTest, ReadsAutoOrAWholeNumber) {
  const std::string refusal = R"(daily_limit must be a whole number of reports a day, or "auto")";
  struct Case {
    std::string doc;
    ReportLimit want;
    bool set;
    std::string printed;
    std::string fault;
  };
  const Case cases[] = {
      {"v: AUTO", {.n = 0, .is_auto = true}, true, "auto", ""},
      {"v: max", {.n = 0, .is_auto = true}, true, "auto", ""},
      {"v: Max", {.n = 0, .is_auto = true}, true, "auto", ""},
      {"v: 1000", {.n = 1000, .is_auto = false}, true, "1000", ""},
      {"v: '+5'", {.n = 5, .is_auto = false}, true, "5", ""},
      {"v: 0", {}, false, "0", ""},
      {"v:", {}, false, "0", ""},
      {"v: -1", {}, false, "0", "line 1: " + refusal},
      {"a: 1\nv: 1.5", {}, false, "0", "line 2: " + refusal},
      {"v: lots", {}, false, "0", "line 1: " + refusal},
      {"v: 99999999999999999999", {}, false, "0", "line 1: " + refusal},
      {"v: [5]", {}, false, "0", "line 1: " + refusal},
      {"v: {n: 5}", {}, false, "0", "line 1: " + refusal},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<ReportLimit>(c.doc);
    EXPECT_EQ(got.fault, c.fault) << c.doc;
    EXPECT_EQ(got.value, c.want) << c.doc;
    EXPECT_EQ(got.value.Set(), c.set) << c.doc;
    EXPECT_EQ(got.value.String(), c.printed) << c.doc;
  }
}

}  // namespace
}  // namespace korvantile::config
