#include "internal/feed/manager.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/feed/list_testing.h"
#include "internal/feed/script.h"
#include "internal/feed/subtract.h"
#include "internal/nft/fake_applier.h"
#include "internal/nft/fake_kernel.h"

namespace korvantile::feed {
namespace {

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

using testing::List;

using testing::Has;

TEST(ManagerTest, DeclaresFillsAndRunsNothingForAnUnchangedList) {
  nft::FakeApplier applier;
  Manager m(&applier, log::Logger());
  auto list = List("spam", {"198.51.100.7/32", "203.0.113.0/24", "2001:db8::/48"});
  ASSERT_TRUE(m.Sync({list}, nullptr, kNow).has_value());
  ASSERT_EQ(applier.scripts.size(), 3u);  // declare, add, rules
  EXPECT_EQ(applier.scripts[0], FeedDeclareScript("spam"));
  EXPECT_EQ(applier.scripts[1],
            "add element inet korvantile feed4_spam { 198.51.100.7 }\n"
            "add element inet korvantile feed4n_spam { 203.0.113.0/24 }\n"
            "add element inet korvantile feed6n_spam { 2001:db8::/48 }\n");
  EXPECT_TRUE(applier.scripts[2].starts_with("flush chain inet korvantile feeds\n"));

  applier.scripts.clear();
  ASSERT_TRUE(m.Sync({list}, nullptr, kNow).has_value());
  EXPECT_TRUE(applier.scripts.empty());

  // One entry out, one in: one removal script and one addition script.
  auto next = List("spam", {"198.51.100.8/32", "203.0.113.0/24", "2001:db8::/48"}, "h2");
  ASSERT_TRUE(m.Sync({next}, nullptr, kNow).has_value());
  EXPECT_EQ(applier.scripts, (std::vector<std::string>{
                                 "delete element inet korvantile feed4_spam { 198.51.100.7 }\n",
                                 "add element inet korvantile feed4_spam { 198.51.100.8 }\n"}));
  auto stats = m.Stats(nullptr);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].entries, 3);
  EXPECT_EQ(stats[0].hash, "h2");
  EXPECT_EQ(stats[0].applied, "2023-11-14T22:13:20Z");
}

TEST(ManagerTest, LargeListsGoInChunks) {
  nft::FakeApplier applier;
  Manager m(&applier, log::Logger());
  Feed f = List("big", {});
  const int n = 2 * static_cast<int>(kChunk) + 1;
  for (int i = 0; i < n; ++i) {
    f.entries.push_back(
        *netaddr::Prefix::Parse(fmt::format("8.{}.{}.{}/32", i >> 16, (i >> 8) & 0xff, i & 0xff)));
  }
  ASSERT_TRUE(m.Sync({f}, nullptr, kNow).has_value());
  ASSERT_EQ(applier.scripts.size(), 1u + 3u + 1u);
  auto count = [](const std::string& s) { return std::count(s.begin(), s.end(), ',') + 1; };
  EXPECT_EQ(count(applier.scripts[1]), static_cast<long>(kChunk));
  EXPECT_EQ(count(applier.scripts[2]), static_cast<long>(kChunk));
  EXPECT_EQ(count(applier.scripts[3]), 1);
}

TEST(ManagerTest, NestedEntriesAndCarvedExemptionsAreLeftOut) {
  nft::FakeApplier applier;
  Manager m(&applier, log::Logger());
  auto list = List("nested", {"203.0.113.0/24", "203.0.113.0/25", "203.0.113.9/32", "8.8.8.8/32"});
  ASSERT_TRUE(m.Sync({list}, nullptr, kNow).has_value());
  EXPECT_EQ(applier.scripts[1],
            "add element inet korvantile feed4_nested { 8.8.8.8 }\n"
            "add element inet korvantile feed4n_nested { 203.0.113.0/24 }\n");
  EXPECT_EQ(m.Stats(nullptr)[0].dropped, 2);

  // A new exemption with the same list and digest: carved at the next Sync.
  applier.scripts.clear();
  std::vector<netaddr::Prefix> exempt = {*netaddr::Prefix::Parse("203.0.113.128/25")};
  m.SetCarve([&](const netaddr::Prefix& p) { return Subtract(p, exempt); });
  ASSERT_TRUE(m.Sync({list}, nullptr, kNow).has_value());
  EXPECT_EQ(
      applier.scripts,
      (std::vector<std::string>{"delete element inet korvantile feed4n_nested { 203.0.113.0/24 }\n",
                                "add element inet korvantile feed4n_nested { 203.0.113.0/25 }\n"}));
}

// A list held with the same digest is carved again only when the carve's
// key changed, or when the carve has no key; a carve that gives what is
// held already runs no nft.
TEST(ManagerTest, AnUnchangedListUnderAnUnchangedCarveIsNotFilteredAgain) {
  struct Step {
    const char* key;   // of the carve given to this Sync
    const char* hash;  // of the list
    int carved;        // entries the carve saw
    bool nft;          // whether nft ran
  };
  const Step steps[] = {
      {"k1", "h1", 2, true},   // first apply
      {"k1", "h1", 0, false},  // same key, same digest: nothing at all
      {"k2", "h1", 2, false},  // a new key: carved again, to the same result
      {"k2", "h1", 0, false},
      {"", "h1", 2, false},    // no key: carved at every Sync
      {"", "h1", 2, false},
      {"k2", "h2", 2, false},  // a new digest: carved again
      {"k2", "h2", 0, false},
  };
  nft::FakeApplier applier;
  Manager m(&applier, log::Logger());
  int carved = 0;
  const std::vector<netaddr::Prefix> exempt = {*netaddr::Prefix::Parse("203.0.113.128/25")};
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << step.key << " " << step.hash);
    applier.scripts.clear();
    carved = 0;
    m.SetCarve(
        [&](const netaddr::Prefix& p) {
          ++carved;
          return Subtract(p, exempt);
        },
        step.key);
    auto list = List("carved", {"203.0.113.0/24", "2001:db8::/48"}, step.hash);
    ASSERT_TRUE(m.Sync({list}, nullptr, kNow).has_value());
    EXPECT_EQ(carved, step.carved);
    EXPECT_EQ(!applier.scripts.empty(), step.nft);
  }
  ASSERT_EQ(m.Stats(nullptr).size(), 1u);
  EXPECT_EQ(m.Stats(nullptr)[0].entries, 2);
  EXPECT_EQ(m.Stats(nullptr)[0].hash, "h2");
}

TEST(ManagerTest, AFailedChunkEmptiesTheSetsSoTheNextSyncStartsFromTheTruth) {
  int adds = 0;
  bool flush_fails = false;
  nft::FakeApplier applier([&](std::string_view s) -> errors::Status {
    if (s.starts_with("add element") && ++adds == 2) {
      return errors::Fail(nft::Refusal("Error: Could not process rule: No space left"));
    }
    if (flush_fails && s.starts_with("flush set")) return errors::Fail(nft::Refusal("busy"));
    return {};
  });
  Manager m(&applier, log::Logger());
  Feed f = List("big", {});
  const int n = static_cast<int>(kChunk) + 1000;  // two chunks
  for (int i = 0; i < n; ++i) {
    f.entries.push_back(
        *netaddr::Prefix::Parse(fmt::format("8.{}.{}.{}/32", i >> 16, (i >> 8) & 0xff, i & 0xff)));
  }
  auto st = m.Sync({f}, nullptr, kNow);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with(
      fmt::format("feed big: adding {}: nft: exit status 1", n)))
      << st.error().message();
  EXPECT_TRUE(std::any_of(applier.scripts.begin(), applier.scripts.end(), [](const auto& s) {
    return s.starts_with("flush set inet korvantile feed4_big\n");
  }));

  // The next Sync adds everything again, on sets that hold nothing.
  applier.scripts.clear();
  ASSERT_TRUE(m.Sync({f}, nullptr, kNow).has_value());
  EXPECT_EQ(applier.scripts.size(), 2u);  // two chunks
  EXPECT_EQ(m.Stats(nullptr)[0].entries, n);

  // When even the emptying fails, the next Sync empties first.
  adds = 1;
  flush_fails = true;
  auto smaller = f;
  smaller.entries.resize(10);
  smaller.hash = "h3";
  f.entries.push_back(*netaddr::Prefix::Parse("9.9.9.9/32"));
  f.hash = "h4";
  ASSERT_FALSE(m.Sync({f}, nullptr, kNow).has_value());
  flush_fails = false;
  applier.scripts.clear();
  ASSERT_TRUE(m.Sync({smaller}, nullptr, kNow).has_value());
  ASSERT_GE(applier.scripts.size(), 2u);
  EXPECT_TRUE(applier.scripts[0].starts_with("flush set inet korvantile feed4_big\n"));
  EXPECT_TRUE(Has(applier.scripts[1], "add element inet korvantile feed4_big { 8.0.0.0,"));
}

TEST(ManagerTest, DroppedListsLoseTheirRulesFirst) {
  bool refuse_rules = true;
  nft::FakeApplier applier([&](std::string_view s) -> errors::Status {
    if (refuse_rules && s.starts_with("flush chain")) return errors::Fail(nft::Refusal("no"));
    return {};
  });
  Manager m(&applier, log::Logger());
  refuse_rules = false;
  ASSERT_TRUE(
      m.Sync({List("a", {"8.8.8.8/32"}), List("b", {"9.9.9.9/32"})}, nullptr, kNow).has_value());
  refuse_rules = true;
  applier.scripts.clear();
  auto st = m.Sync({List("a", {"8.8.8.8/32"})}, nullptr, kNow);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "feeds: rewriting the rules: nft: exit status 1: no");
  EXPECT_EQ(m.Stats(nullptr).size(), 2u);  // b stays held

  refuse_rules = false;
  applier.scripts.clear();
  ASSERT_TRUE(m.Sync({List("a", {"8.8.8.8/32"})}, nullptr, kNow).has_value());
  ASSERT_EQ(applier.scripts.size(), 2u);
  EXPECT_TRUE(Has(applier.scripts[0], "feed4_a") && !Has(applier.scripts[0], "feed4_b"));
  EXPECT_EQ(applier.scripts[1], FeedDropScript("b"));
  EXPECT_EQ(m.Stats(nullptr).size(), 1u);
}

// A rebuild of the table gets every held list back in its own transaction:
// the sets, counters and rules of all, the elements as far as the budget
// goes, list by list. A list cut short is held with what went in, so the
// next Sync adds only the rest, and one put in whole costs no nft run. A
// rebuild nft refused changes nothing.
TEST(ManagerTest, ARebuildPutsTheListsBackAsFarAsItsBudgetGoes) {
  nft::FakeKernel kernel;
  Manager m(&kernel, log::Logger());
  const std::vector<Feed> lists = {
      List("a", {"198.51.100.1/32", "198.51.100.2/32"}),
      List("b", {"203.0.113.1/32", "203.0.113.2/32", "203.0.113.3/32"}),
  };
  ASSERT_TRUE(m.Sync(lists, nullptr, kNow).has_value());
  kernel.scripts.clear();

  auto refused = m.Rebuild(3, [](const std::string&) { return errors::Fail("nft: refused"); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());
  ASSERT_TRUE(m.Sync(lists, nullptr, kNow).has_value());
  EXPECT_TRUE(kernel.scripts.empty());

  std::string script;
  auto rebuilt = m.Rebuild(3, [&](const std::string& lists_script) {
    script = lists_script;
    return kernel.Apply("delete table inet korvantile\n" + lists_script);
  });
  ASSERT_TRUE(rebuilt.has_value());
  ASSERT_TRUE(rebuilt->has_value()) << rebuilt->error().message();
  EXPECT_TRUE(Has(script, FeedDeclareScript("a"))) << script;
  EXPECT_TRUE(Has(script, FeedDeclareScript("b"))) << script;
  const std::vector<std::string> sets = {"a", "b"};
  EXPECT_TRUE(script.ends_with(FeedRulesScript(sets))) << script;
  EXPECT_EQ(kernel.Set("feed4_a"), (std::set<std::string>{"198.51.100.1", "198.51.100.2"}));
  EXPECT_EQ(kernel.Set("feed4_b"), (std::set<std::string>{"203.0.113.1"}));

  kernel.scripts.clear();
  ASSERT_TRUE(m.Sync(lists, nullptr, kNow).has_value());
  EXPECT_EQ(kernel.scripts,
            (std::vector<std::string>{
                "add element inet korvantile feed4_b { 203.0.113.2, 203.0.113.3 }\n"}));
  EXPECT_EQ(kernel.Set("feed4_b").size(), 3u);
  EXPECT_EQ(kernel.Set("feed4_a").size(), 2u);
}

TEST(ManagerTest, StatsAddEachListsCounter) {
  nft::FakeExec exec;
  exec.SetQuery([](std::span<const std::string> args) -> errors::Result<std::string> {
    if (args.back() == "feed_a") {
      return std::string(
          R"({"nftables": [{"counter": {"name": "feed_a", "packets": 4, "bytes": 400}}]})");
    }
    return errors::Fail("nft: exit status 1");
  });
  Manager m(&exec, log::Logger());
  ASSERT_TRUE(
      m.Sync({List("b", {"9.9.9.9/32"}), List("a", {"8.8.8.8/32"})}, nullptr, kNow).has_value());
  (void)m.Stats(&exec);
  auto stats = m.Stats(&exec);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].name, "a");
  EXPECT_EQ(stats[0].packets, 8);
  EXPECT_EQ(stats[0].bytes, 800);
  EXPECT_EQ(stats[1].packets, 0);
}

}  // namespace
}  // namespace korvantile::feed
