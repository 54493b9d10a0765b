// The decider on a real state file: active bans fetched from it, earlier
// bans counted by it.
#include "internal/sanction/store_history.h"

#include <gtest/gtest.h>

#include "internal/clock/fake_clock.h"
#include "internal/sanction/decider.h"
#include "internal/sanction/decider_testing.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::sanction {
namespace {

using namespace testing;

// Takes Unix seconds. The enforced flag is set because History answers from enforced sanctions
// only; without it these bans would be neither found nor counted.
store::Sanction Ban(std::string_view value, int64_t start_s, int64_t end_s) {
  store::Sanction s;
  s.value = store::ParseValue(value).value();
  s.origin = "ssh";
  s.start = store::FromUnixSeconds(start_s);
  s.end = store::FromUnixSeconds(end_s);
  s.enforced = true;
  return s;
}

TEST(StoreHistoryTest, DeciderReadsTheStateFile) {
  testutil::TempDir dir;
  auto st = store::Store::Open(dir.File("agent.db"));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // One ban running, two earlier ones of another address.
  ASSERT_TRUE(st->AddSanction(Ban("203.0.113.7", kNowS - 60, kNowS + 3600)).has_value());
  // Both bans ended before now and do not overlap: the second starts 600 seconds after the first
  // ends.
  ASSERT_TRUE(st->AddSanction(Ban("198.51.100.1", kNowS - 7200, kNowS - 3600)).has_value());
  ASSERT_TRUE(st->AddSanction(Ban("198.51.100.1", kNowS - 3000, kNowS - 1000)).has_value());

  ConfigBuilder b;
  b.Policy("tight", {kHour}).tighten.value = 2;
  b.Rule("ssh", {{"sshd", 1}}, 10, "tight");
  // Store, history and clock are declared before the decider built on them, so they are destroyed
  // after it.
  StoreHistory history(*st);
  clock::FakeClock clock(kNowS * kSec);
  auto d = NewDecider(b.c, &history, clock).value();

  EXPECT_TRUE(d->BannedKey("203.0.113.7", kNowS * kSec));
  // Read before the second address is looked up, so the one miss belongs to the first.
  EXPECT_EQ(d->Misses(), 1);
  EXPECT_TRUE(d->Knows(store::ParseValue("203.0.113.7").value()));
  EXPECT_FALSE(d->BannedKey("198.51.100.1", kNowS * kSec));
  // Two earlier bans at a tighten of 2 give 2.5, rounded up to 3; the address below has none and
  // keeps its 10.
  EXPECT_EQ(d->CountScale("ssh", "198.51.100.1", 10), 3);  // 10 / 2^2
  EXPECT_EQ(d->CountScale("ssh", "192.0.2.1", 10), 10);
}

}  // namespace
}  // namespace korvantile::sanction
