/*
 * Checks the text of log values, the filtering by level and the replacement of the process-wide
 * logger. The logger tests capture records in a MemoryHandler and inspect them afterwards.
 */
#include "internal/log/log.h"

#include <gtest/gtest.h>

#include <memory>

namespace korvantile::log {
namespace {

TEST(LogValueTest, TextOfEachKind) {
  struct Case {
    Value value;
    const char* want;
  };
  // 0.0001 (exponent -4) and 1e6 (exponent 6) sit at the two edges where FormatDouble changes
  // form.
  const Case cases[] = {
      {Value("a b"), "a b"},
      {Value(-7), "-7"},
      {Value(18446744073709551615ull), "18446744073709551615"},
      {Value(true), "true"},
      {Value(0.5), "0.5"},
      {Value(123456.0), "123456"},
      {Value(1e6), "1e+06"},
      {Value(0.0001), "0.0001"},
      {Value(1.5e-5), "1.5e-05"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(errors::Error("store: add sanction: disk full")), "store: add sanction: disk full"},
      {Value(netaddr::Prefix::Parse("2001:db8::/32").value()), "2001:db8::/32"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.text(), c.want);
}

TEST(LoggerTest, DisabledLevelsNeverReachTheHandler) {
  auto memory = std::make_shared<MemoryHandler>(kInfo);
  Logger logger(memory);
  logger.Debug("hidden");
  // Level 2 has no name but passes the threshold of 0, so two of the three calls leave a record.
  logger.Log(2, "between", {{"k", 1}});
  logger.Warn("shown", {{"a", "x"}, {"b", 2}});
  auto records = memory->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, 2);
  EXPECT_EQ(records[1].message, "shown");
  ASSERT_EQ(records[1].attrs.size(), 2u);
  EXPECT_EQ(records[1].attrs[1].key, "b");
  EXPECT_EQ(records[1].attrs[1].value.text(), "2");
  EXPECT_FALSE(Logger().Enabled(kError));  // an empty logger writes nothing
}

TEST(LoggerTest, DefaultCanBeReplaced) {
  auto memory = std::make_shared<MemoryHandler>();
  Logger before = Default();
  SetDefault(Logger(memory));
  Default().Info("via default");
  // Restores the saved logger so that later tests do not write into this handler; a record
  // captured after this point would raise the count to 2.
  SetDefault(before);
  Default().Debug("not captured");
  ASSERT_EQ(memory->Records().size(), 1u);
  EXPECT_EQ(memory->Records()[0].message, "via default");
}

}  // namespace
}  // namespace korvantile::log
