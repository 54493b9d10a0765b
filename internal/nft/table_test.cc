#include "internal/nft/table.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/clock/fake_clock.h"
#include "internal/nft/element_testing.h"
#include "internal/nft/fake_applier.h"
#include "internal/nft/fake_kernel.h"

namespace korvantile::nft {
namespace {

using namespace std::chrono_literals;

using testing::E;

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.SetCaps({true, false});
    ASSERT_TRUE(table_.Ensure().has_value());
    kernel_.scripts.clear();
  }
  void Hold(std::vector<Element> elements) {
    ASSERT_TRUE(table_.Add(elements).has_value());
    kernel_.scripts.clear();
  }
  FakeKernel kernel_;
  Table table_{&kernel_};
};

// Without "destroy": a removal from a set of single keys finds its element
// whether or not the kernel holds it, as the script adds it first, so one
// run does it all; in an interval set each absent removal is dropped from
// the script in a pass of its own, and counted.
TEST_F(TableTest, RemovalsTheKernelLacksCostNoRunInASetOfSingleKeys) {
  struct Case {
    std::string name;
    std::vector<Element> held, removals;
    std::set<std::string> left;  // what banned4 and banned4_net hold after
    std::size_t runs;
    int64_t passes;
    std::string last;  // the last script
  };
  const Case cases[] = {
      {"single addresses",
       {E("198.51.100.2/32")},
       {E("198.51.100.1/32"), E("198.51.100.2/32"), E("198.51.100.3/32")},
       {"203.0.113.9"},
       1,
       0,
       "add element inet korvantile banned4 { 198.51.100.1 timeout 1s, 198.51.100.2 timeout 1s, "
       "198.51.100.3 timeout 1s }\n"
       "delete element inet korvantile banned4 { 198.51.100.1, 198.51.100.2, 198.51.100.3 }\n"
       "add element inet korvantile banned4 { 203.0.113.9 timeout 3600s }\n"},
      {"ranges",
       {E("10.2.0.0/16")},
       {E("10.1.0.0/16"), E("10.2.0.0/16"), E("10.3.0.0/16")},
       {"203.0.113.9"},
       3,
       2,
       "delete element inet korvantile banned4_net { 10.2.0.0/16 }\n"
       "add element inet korvantile banned4 { 203.0.113.9 timeout 3600s }\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel;
    Table table(&kernel);
    table.SetCaps({true, false});
    ASSERT_TRUE(table.Ensure().has_value());
    ASSERT_TRUE(table.Add(c.held).has_value());
    kernel.scripts.clear();
    auto st = table.Replace(c.removals, {E("203.0.113.9/32")});
    ASSERT_TRUE(st.has_value()) << st.error().message();
    std::set<std::string> left = kernel.Set("banned4");
    for (const std::string& text : kernel.Set("banned4_net")) left.insert(text);
    EXPECT_EQ(left, c.left);
    ASSERT_EQ(kernel.scripts.size(), c.runs);
    EXPECT_EQ(kernel.scripts.back(), c.last);
    EXPECT_EQ(table.DropPasses(), c.passes);
  }
}

TEST_F(TableTest, ReplaceWithUnidentifiableRemovalsAppliesTheAdditionsAlone) {
  FakeApplier applier([](std::string_view script) -> errors::Status {
    if (script.starts_with("delete")) {
      return errors::Fail(Refusal("Error: Could not process rule: No such file or directory"));
    }
    return {};
  });
  Table table(&applier);
  table.SetCaps({true, false});
  auto st = table.Replace({E("10.1.0.0/16")}, {E("203.0.113.9/32")});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_EQ(applier.scripts.size(), 2u);
  EXPECT_EQ(applier.scripts.back(),
            "add element inet korvantile banned4 { 203.0.113.9 timeout 3600s }\n");
}

// nft's refusal at the table's or the set's name: they are gone, and no
// element is at fault: one run, nothing dropped, the error says so.
TEST_F(TableTest, ARefusalAtTheTableOrSetNameSaysTheyAreGone) {
  struct Case {
    std::string name;
    std::string said;
    bool gone;
  };
  const Case cases[] = {
      {"the set", "/dev/stdin:1:29-35: Error: No such file or directory; did you mean set "
                  "\u2018banned6\u2019 in table inet \u2018korvantile\u2019?",
       true},
      {"the table", "/dev/stdin:1:18-27: Error: No such file or directory", true},
      {"an element", "/dev/stdin:1:39-49: Error: Could not process rule: No such file or directory",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApplier applier(
        [&](std::string_view) -> errors::Status { return errors::Fail(Refusal(c.said)); });
    Table table(&applier);
    auto st = table.Replace({}, {E("198.51.100.7/32"), E("198.51.100.8/32")});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(IsGone(st.error()), c.gone) << st.error().message();
    EXPECT_EQ(applier.scripts.size(), c.gone ? 1u : 2u);
  }
}

TEST_F(TableTest, ReplaceDropsExactlyTheAdditionNamedAsExisting) {
  std::string script;
  FakeApplier applier([&](std::string_view s) -> errors::Status {
    if (s.find("198.51.100.70") != std::string_view::npos) {
      // nft's position of "198.51.100.70 timeout 3600s" on line 1.
      return errors::Fail(
          Refusal("/dev/stdin:1:39-65: Error: Could not process rule: File exists"));
    }
    script = s;
    return {};
  });
  Table table(&applier);
  auto st = table.Replace({}, {E("198.51.100.70/32"), E("198.51.100.7/32")});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(script, "add element inet korvantile banned4 { 198.51.100.7 timeout 3600s }\n");
}

TEST_F(TableTest, ReplaceReturnsOtherRefusalsAndEmptyScriptsRunNothing) {
  kernel_.poisoned.insert("198.51.100.9");
  auto st = table_.Replace({}, {E("198.51.100.9/32"), E("198.51.100.8/32")});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "nft: exit status 1: Error: Could not process rule: Invalid argument");
  EXPECT_EQ(kernel_.scripts.size(), 1u);
  EXPECT_TRUE(kernel_.Set("banned4").empty());

  kernel_.scripts.clear();
  EXPECT_TRUE(table_.Replace({}, {}).has_value());
  EXPECT_TRUE(kernel_.scripts.empty());

  auto bad = table_.Replace({}, {E("198.51.100.8/32", {}, 0s)});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "element 198.51.100.8: TTL must be positive");
  EXPECT_TRUE(kernel_.scripts.empty());
}

TEST_F(TableTest, OverlappingRangesMoveToTheSetOfTheirLength) {
  // A /8 in force; a /16 inside it and a /4 around it arrive, as does a /24
  // nested in the /16 of the same batch.
  Hold({E("10.0.0.0/8", {}, 100s)});
  auto st = table_.Replace({}, {E("10.1.0.0/16", {}, 200s), E("10.1.2.0/24", {}, 300s),
                                E("0.0.0.0/4", {}, 400s), E("192.0.2.0/24", {}, 50s)});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(kernel_.Set("banned4_net"), (std::set<std::string>{"10.0.0.0/8", "192.0.2.0/24"}));
  EXPECT_EQ(kernel_.Set("banned4_net_16"), (std::set<std::string>{"10.1.0.0"}));
  EXPECT_EQ(kernel_.Set("banned4_net_24"), (std::set<std::string>{"10.1.2.0"}));
  EXPECT_EQ(kernel_.Set("banned4_net_4"), (std::set<std::string>{"0.0.0.0"}));
  EXPECT_EQ(kernel_.TimeoutOf("banned4_net_16", "10.1.0.0"), "200s");
  EXPECT_EQ(kernel_.rules.size(), 3u);

  // Later ranges of those lengths reuse the sets and their rules; a removal
  // reaches both places, whichever holds the range.
  kernel_.rules.clear();
  ASSERT_TRUE(
      table_.Replace({E("10.1.0.0/16"), E("10.0.0.0/8")}, {E("10.2.0.0/16", {}, 60s)}).has_value());
  EXPECT_TRUE(kernel_.rules.empty());
  EXPECT_EQ(kernel_.Set("banned4_net"), (std::set<std::string>{"10.2.0.0/16", "192.0.2.0/24"}));
  EXPECT_TRUE(kernel_.Set("banned4_net_16").empty());

  // A rebuilt table starts without overflow sets: they are made again.
  ASSERT_TRUE(table_.Ensure().has_value());
  EXPECT_TRUE(kernel_.Set("banned4_net").empty());
  Hold({E("10.0.0.0/8", {}, 100s)});
  ASSERT_TRUE(table_.Replace({}, {E("10.3.0.0/16", {}, 60s)}).has_value());
  EXPECT_EQ(kernel_.Set("banned4_net_16"), (std::set<std::string>{"10.3.0.0"}));
  EXPECT_EQ(kernel_.rules.size(), 1u);
}

// A piece applying beside the owner (a copy of the table) whose script made
// an overflow set, overtaken by a rebuild that deleted it before the piece
// returned, leaves the set unnoted: the next range of its length makes it
// again. Noted, every later addition to it was refused for a set that is
// not there.
TEST_F(TableTest, ASetARebuildDeletedUnderAPieceInFlightIsMadeAgain) {
  // Passes each script to the kernel, and holds the first that makes
  // banned4_net_16 after the kernel took it, until released.
  struct Gate : Applier {
    explicit Gate(FakeKernel& k) : kernel(k) {}
    errors::Status Apply(std::string_view script) override {
      errors::Status st = kernel.Apply(script);
      std::unique_lock lock(mu);
      if (!held && script.find("add set inet korvantile banned4_net_16") != script.npos) {
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
      }
      return st;
    }
    FakeKernel& kernel;
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;      // guarded by mu
    bool released = false;  // guarded by mu
  } gate(kernel_);
  Table table(&gate);
  table.SetCaps({true, false});
  ASSERT_TRUE(table.Ensure().has_value());
  ASSERT_TRUE(table.Add({E("10.0.0.0/8", {}, 100s)}).has_value());

  Table piece = table;
  std::thread flight([&] { EXPECT_TRUE(piece.Replace({}, {E("10.1.0.0/16", {}, 60s)})); });
  {
    std::unique_lock lock(gate.mu);
    gate.cv.wait(lock, [&] { return gate.held; });
  }
  ASSERT_TRUE(table.Ensure().has_value());  // deletes banned4_net_16
  {
    std::lock_guard lock(gate.mu);
    gate.released = true;
  }
  gate.cv.notify_all();
  flight.join();

  ASSERT_TRUE(table.Add({E("10.0.0.0/8", {}, 100s)}).has_value());
  kernel_.scripts.clear();
  auto st = table.Replace({}, {E("10.4.0.0/16", {}, 60s)});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(std::any_of(kernel_.scripts.begin(), kernel_.scripts.end(), [](const auto& s) {
    return s.find("add set inet korvantile banned4_net_16") != std::string::npos;
  })) << "the set and its rule made again";
  EXPECT_EQ(kernel_.Set("banned4_net_16"), (std::set<std::string>{"10.4.0.0"}));
}

// A replacing addition removes first, in the same script, except in the
// interval sets of ranges with ports, which take the element back only in
// a script of its own; a range there nested in one of the same port moves
// to the overflow set of its length, with a rule per protocol.
TEST_F(TableTest, ReplacingAndNestingRangesWithPorts) {
  Hold({E("198.51.100.0/24", {22}, 3600s), E("198.51.100.7/32", {}, 3600s)});
  auto replacing = [](Element e) {
    e.replace = true;
    return e;
  };
  ASSERT_TRUE(table_
                  .Replace({}, {replacing(E("198.51.100.0/24", {22}, 100s)),
                                replacing(E("198.51.100.7/32", {}, 100s))})
                  .has_value());
  EXPECT_EQ(kernel_.scripts,
            (std::vector<std::string>{
                "add element inet korvantile banned4 { 198.51.100.7 timeout 1s }\n"
                "delete element inet korvantile banned4 { 198.51.100.7 }\n"
                "delete element inet korvantile banned4_net_ports { 198.51.100.0/24 . 22 }\n"
                "add element inet korvantile banned4 { 198.51.100.7 timeout 100s }\n",
                "add element inet korvantile banned4_net_ports { 198.51.100.0/24 . 22 timeout "
                "100s }\n"}));
  EXPECT_EQ(kernel_.TimeoutOf("banned4_net_ports", "198.51.100.0/24 . 22"), "100s");
  EXPECT_EQ(kernel_.TimeoutOf("banned4", "198.51.100.7"), "100s");

  kernel_.rules.clear();
  ASSERT_TRUE(table_.Replace({}, {E("198.51.100.128/25", {22}, 50s), E("198.51.100.128/25", {80}, 50s)})
                  .has_value());
  EXPECT_EQ(kernel_.Set("banned4_net_25_ports"), (std::set<std::string>{"198.51.100.128 . 22"}));
  EXPECT_TRUE(kernel_.Holds("banned4_net_ports", "198.51.100.128/25 . 80"));
  EXPECT_EQ(kernel_.rules.size(), 2u);
  // A lift reaches the overflow set too.
  ASSERT_TRUE(table_.Replace({E("198.51.100.128/25", {22})}, {}).has_value());
  EXPECT_TRUE(kernel_.Set("banned4_net_25_ports").empty());
}

TEST(BlockedTest, ReadsAndResetsTheCounterIntoRunningTotals) {
  clock::FakeClock clock;
  FakeExec exec;
  int64_t packets = 10;
  exec.SetQuery([&](std::span<const std::string>) -> errors::Result<std::string> {
    auto out = fmt::format(
        R"({{"nftables": [{{"metainfo": {{"version": "1.0.6"}}}}, {{"counter": {{"family": "inet", "name": "dropped", "table": "korvantile", "packets": {}, "bytes": {}}}}}]}})",
        packets, packets * 100);
    packets = 3;
    return out;
  });
  Table table(&exec);
  table.SetClock(&clock);
  auto first = table.Blocked();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, (nft::Blocked{10, 1000, true}));
  EXPECT_EQ(exec.queries.front(),
            (std::vector<std::string>{"-j", "reset", "counter", "inet", "korvantile", "dropped"}));
  auto second = table.Blocked();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (nft::Blocked{13, 1300, true}));

  // A slow read still counts, and the reads after it pause, each slow one
  // twice as long; a fast one ends the pauses. The tally never stops.
  bool slow_reads = true;
  exec.SetQuery([&](std::span<const std::string>) -> errors::Result<std::string> {
    if (slow_reads) clock.Advance(1'500'000'000);
    return fmt::format(
        R"({{"nftables": [{{"counter": {{"family": "inet", "name": "dropped", "table": "korvantile", "packets": 1, "bytes": 100}}}}]}})");
  });
  struct Step {
    int64_t advance_ns;  // before the read
    bool slow;
    std::string error;  // "" for a read that gives the totals
    int64_t packets;    // the totals after it
    bool read;          // whether nft was asked
  };
  const Step steps[] = {
      {0, true,
       "nft: reading the drop counter took 1.5s — the next read waits 1m0s, longer while "
       "reads stay slow",
       14, true},
      {30'000'000'000, true, "", 14, false},
      {30'000'000'000, true,
       "nft: reading the drop counter took 1.5s — the next read waits 2m0s, "
       "longer while reads stay slow",
       15, true},
      {60'000'000'000, true, "", 15, false},
      {60'000'000'000, false, "", 16, true},
      {0, false, "", 17, true},
  };
  for (const Step& st : steps) {
    clock.Advance(st.advance_ns);
    slow_reads = st.slow;
    const std::size_t runs = exec.queries.size();
    auto got = table.Blocked();
    EXPECT_EQ(exec.queries.size(), runs + (st.read ? 1 : 0)) << st.packets;
    if (st.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), st.error);
    }
    EXPECT_EQ(table.Totals(), (nft::Blocked{st.packets, st.packets * 100, true})) << st.packets;
  }
}

TEST(BlockedTest, FailuresGiveZerosOrAnErrorAndAppliersWithoutQueriesGiveTotals) {
  FakeExec exec;
  Table table(&exec);
  exec.SetQuery([](std::span<const std::string>) -> errors::Result<std::string> {
    return errors::Fail("nft: exit status 1");
  });
  auto gone = table.Blocked();
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, nft::Blocked{});

  exec.SetQuery([](std::span<const std::string>) -> errors::Result<std::string> {
    return std::string("not json");
  });
  auto bad = table.Blocked();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("nft: reading counters: "))
      << bad.error().message();

  FakeApplier plain;
  Table no_counters(&plain);
  auto none = no_counters.Blocked();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nft::Blocked{});
}

}  // namespace
}  // namespace korvantile::nft
