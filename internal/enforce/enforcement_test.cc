#include "internal/enforce/enforcement.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

#include "internal/clock/clock.h"
#include "internal/nft/test_namespace.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/temp_dir.h"

// In a namespace of its own: the package's tests are built as unity
// batches, whose other files have helpers of these names.
namespace korvantile::enforce::enforcement_test {
namespace {

using namespace std::chrono_literals;

// The agent's part: the errors counted.
class Host : public EnforcementHost {
 public:
  void Restored(const store::Sanction&) override {}
  void Completed() override {}
  std::optional<store::Sanction> ActiveFor(const std::string&, int64_t) override {
    return std::nullopt;
  }
  void CountError() override { ++errors; }
  int errors = 0;
};

std::string Address(int i) { return fmt::format("192.0.{}.{}", 2 + i / 250, i % 250 + 1); }

// The table deleted by someone else while bans wait to be flushed (a
// firewall reload under a flood): the flush that finds it gone mends it at
// once and writes what waited, with nothing taken apart as if nft had
// refused the elements; the refill that follows puts every earlier ban
// back.
TEST(EnforcementTest, ATableGoneUnderAFlushIsMendedAtOnceAndNothingIsTakenApart) {
  KORVANTILE_TEST_NAMESPACE(ns);
  testutil::TempDir dir;
  auto opened = store::Store::Open(dir.File("agent.db"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  store::Store& store = *opened;
  nft::NamespaceReader reader(ns);
  Host host;
  const clock::Clock& clock = clock::SystemClock();
  Enforcement e(EnforcementOptions{.store = &store,
                                   .applier = &ns.Applier(),
                                   .reader = &reader,
                                   .clock = &clock,
                                   .host = &host});
  ASSERT_TRUE(e.Prepare().has_value());
  e.Start(clock.NowUnixNanos());
  ASSERT_TRUE(testutil::Eventually([&] {
    e.Pass(clock.NowUnixNanos());
    return e.RestoreDone();
  }));
  constexpr int kEarlier = 50, kLater = 10;
  auto ban = [&](int i) {
    store::Sanction s;
    s.value = *store::ParseValue(Address(i));
    s.origin = "ssh-auth";
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    s.start = now - 1s;
    s.end = now + 3600s;
    ASSERT_TRUE(e.enforcer().Apply(s, now).has_value());
  };
  auto stored = [&](int from, int to) {
    ASSERT_TRUE(store.Begin().has_value());
    for (int i = from; i < to; ++i) ban(i);
    ASSERT_TRUE(store.Commit().has_value());
    e.Stored();
  };
  auto holds = [&](int i) {
    auto held = reader.Holds("korvantile", "banned4", *nft::ParseHeld(Address(i)));
    return held.has_value() && *held;
  };
  stored(0, kEarlier);
  ASSERT_TRUE(e.FlushAhead());
  ASSERT_TRUE(holds(0));

  auto deleted = ns.Run({"nft", "delete", "table", "inet", "korvantile"});
  ASSERT_TRUE(deleted.has_value() && deleted->exit.Ok());
  stored(kEarlier, kEarlier + kLater);
  (void)e.FlushAhead();
  for (int i = kEarlier; i < kEarlier + kLater; ++i) EXPECT_TRUE(holds(i)) << Address(i);
  EXPECT_EQ(e.enforcer().Bisections(), 0);
  EXPECT_EQ(e.enforcer().Unenforced(), 0u);
  EXPECT_TRUE(testutil::Eventually([&] {
    e.Pass(clock.NowUnixNanos());
    (void)e.FlushAhead();
    if (!e.RestoreDone()) return false;
    for (int i = 0; i < kEarlier + kLater; ++i) {
      if (!holds(i)) return false;
    }
    return true;
  }));
  EXPECT_FALSE(e.TableLost());
}

}  // namespace
}  // namespace korvantile::enforce::enforcement_test
