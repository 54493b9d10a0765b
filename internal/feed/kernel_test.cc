// Published lists against the real nft and kernel, in a namespace made for
// the test.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/feed/list_testing.h"
#include "internal/feed/manager.h"
#include "internal/nft/table.h"
#include "internal/nft/test_namespace.h"

namespace korvantile::feed {
namespace {

using testing::List;

using testing::Has;

TEST(FeedKernelTest, ListsLoadApplyShrinkAndVanish) {
  KORVANTILE_TEST_NAMESPACE(ns);
  nft::Table table(&ns.Applier());
  ASSERT_TRUE(table.Ensure().has_value());
  Manager m(&ns.Applier(), log::Logger());
  const auto now = std::chrono::system_clock::now();

  // Nested entries would make nft refuse the chunk; they are left out.
  auto spam = List("spam.v1",
                   {"203.0.113.0/24", "203.0.113.0/25", "198.51.100.7/32", "2001:db8::/48",
                    "2001:db8::1/128", "2001:db8:1::5/128"},
                   "h1");
  auto other = List("other", {"8.8.8.0/24"}, "h1");
  auto st = m.Sync({spam, other}, nullptr, now);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  std::string rules = ns.Ruleset();
  EXPECT_TRUE(Has(rules,
                  "ip saddr @feed4n_spam_v1 ct direction original counter name "
                  "\"feed_spam_v1\" drop"))
      << rules;
  EXPECT_TRUE(Has(rules, "203.0.113.0/24"));
  EXPECT_TRUE(Has(rules, "2001:db8:1::5"));
  EXPECT_EQ(m.Stats(&ns.Applier())[1].entries, 4);

  // Shrink: one entry leaves, one arrives.
  auto smaller = List("spam.v1", {"203.0.113.0/24", "192.0.2.9/32"}, "h2");
  ASSERT_TRUE(m.Sync({smaller, other}, nullptr, now).has_value());
  rules = ns.Ruleset();
  EXPECT_FALSE(Has(rules, "198.51.100.7"));
  EXPECT_TRUE(Has(rules, "192.0.2.9"));

  // Vanish: the rules go first, then the sets and the counter.
  ASSERT_TRUE(m.Sync({other}, nullptr, now).has_value());
  rules = ns.Ruleset();
  EXPECT_FALSE(Has(rules, "spam_v1")) << rules;
  EXPECT_TRUE(Has(rules, "feed4n_other"));
  auto stats = m.Stats(&ns.Applier());
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].name, "other");
}

// A list of several chunks, applied by parallel nft runs, then changed in
// part: the kernel holds exactly the list after each Sync.
TEST(FeedKernelTest, ParallelRunsApplyEveryChunk) {
  KORVANTILE_TEST_NAMESPACE(ns);
  nft::Table table(&ns.Applier());
  ASSERT_TRUE(table.Ensure().has_value());
  Manager m(&ns.Applier(), log::Logger());
  m.SetParallelRuns(kMaxParallelRuns);
  const auto now = std::chrono::system_clock::now();
  auto list = [](uint32_t first, uint32_t n, const char* hash) {
    Feed f = List("wide", {}, hash);
    for (uint32_t i = first; i < first + n; ++i) {
      f.entries.push_back(netaddr::Prefix::Make(netaddr::Addr::FromV4((11u << 24) + 2 * i), 32));
    }
    return f;
  };
  auto count = [&] {
    auto out = ns.Run({"nft", "-j", "list", "set", "inet", "korvantile", "feed4_wide"});
    if (!out) return std::string::npos;
    std::size_t n = 0;
    for (std::size_t at = out->out.find("\"11."); at != std::string::npos;
         at = out->out.find("\"11.", at + 1)) {
      ++n;
    }
    return n;
  };
  const uint32_t n = 2 * static_cast<uint32_t>(kChunk) + 7;
  auto st = m.Sync({list(0, n, "h1")}, nullptr, now);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(count(), n);
  // Some entries leave at the front, as many arrive at the end.
  st = m.Sync({list(n / 50, n, "h2")}, nullptr, now);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(count(), n);
  EXPECT_EQ(m.Stats(nullptr)[0].entries, static_cast<int64_t>(n));
}

}  // namespace
}  // namespace korvantile::feed
