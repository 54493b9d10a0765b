/*
 * Checks the text forms at the edges of their units, and the hourly limiter on a fake clock, so
 * that an hour passes without waiting.
 */
#include "internal/agent/text_forms.h"

#include <gtest/gtest.h>

#include "internal/clock/fake_clock.h"

namespace korvantile::agent {
namespace {

TEST(TextFormsTest, Forms) {
  EXPECT_EQ(HumanBytes(1023), "1023B");
  EXPECT_EQ(HumanBytes(1536), "1.5KB");
  EXPECT_EQ(HumanBytes(12u << 20), "12.0MB");
  EXPECT_EQ(HumanBytes(3ull << 30), "3.0GB");
  // 59.9 seconds is cut to 59, not rounded up to a minute.
  EXPECT_EQ(CompactDur(59'900'000'000), "59s");
  EXPECT_EQ(CompactDur(61'000'000'000), "1m1s");
  EXPECT_EQ(CompactDur(90'000'000'000), "1m30s");
  EXPECT_EQ(CompactDur(250'000'000), "250ms");
  EXPECT_EQ(FirstLine("a\nb"), "a");
  EXPECT_EQ(FirstLine("whole"), "whole");
}

TEST(OncePerHourTest, RepeatsOnlyAfterAnHour) {
  clock::FakeClock clock;
  OncePerHour once(clock);
  EXPECT_TRUE(once.Say("unwritable:10.0.0.0/8"));
  EXPECT_FALSE(once.Say("unwritable:10.0.0.0/8"));
  EXPECT_TRUE(once.Say("another"));
  clock.Advance(59 * 60 * 1'000'000'000LL);
  EXPECT_FALSE(once.Say("unwritable:10.0.0.0/8"));
  // 59 minutes and 1 more make exactly an hour since the first yes, which is enough; the refusals
  // between did not restart it.
  clock.Advance(60 * 1'000'000'000LL);
  EXPECT_TRUE(once.Say("unwritable:10.0.0.0/8"));
}

TEST(OncePerHourTest, TableStaysBounded) {
  clock::FakeClock clock;
  OncePerHour once(clock);
  // The size is tested before the key is added: k64 finds 64 keys, which is not more than the
  // limit, and becomes the 65th.
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(once.Say("k" + std::to_string(i)));
  EXPECT_FALSE(once.Say("k0"));  // 65 keys held: not yet emptied
  EXPECT_TRUE(once.Say("k65"));  // more than 64 held as a key is recorded: emptied first
  EXPECT_TRUE(once.Say("k0"));
}

TEST(OncePerHourTest, EnforceFailuresBySameTextOnce) {
  clock::FakeClock clock;
  OncePerHour once(clock);
  auto memory = std::make_shared<log::MemoryHandler>();
  log::Logger logger(memory);
  once.SayEnforceFailed(logger, errors::Error("nft: exit status 1: busy"));
  once.SayEnforceFailed(logger, errors::Error("nft: exit status 1: busy"));
  // The error's text is the key, so another text is logged at once.
  once.SayEnforceFailed(logger, errors::Error("nft: other"));
  auto records = memory->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "applying enforcement failed");
  EXPECT_EQ(records[1].attrs[0].value.text(), "nft: other");
}

}  // namespace
}  // namespace korvantile::agent
