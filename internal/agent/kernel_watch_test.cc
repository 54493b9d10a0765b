#include "internal/agent/kernel_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/enforce/enforcer.h"
#include "internal/nft/probe.h"
#include "internal/nft/table.h"
#include "internal/nft/test_namespace.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::agent {
namespace {

// The agent's table as nft -a lists it, between another table's listing
// and a third's: its ban sets ('4', '6', 'o' for an overflow set), each
// with `elements` elements, a published list, `rules` rules in the inbound
// chain (handle `inbound`).
std::string Listing(int table_handle, const std::string& sets, int rules, int elements = 0,
                    int inbound = 1) {
  std::string out =
      "table ip filter { # handle 1\n\tset banned4 { # handle 1\n\t\telements = { 10.0.0.1 "
      "timeout 1h expires 1h }\n\t}\n}\n";
  out += "table inet korvantile { # handle " + std::to_string(table_handle) + "\n";
  for (char c : sets) {
    const std::string name = c == '4' ? "banned4" : c == '6' ? "banned6" : "banned4_net_16";
    out += "\tset " + name + " { # handle 3\n\t\ttype ipv4_addr\n\t\tflags timeout\n";
    if (elements > 0) {
      out += "\t\telements = { ";
      for (int i = 0; i < elements; ++i) {
        out += "192.0.2." + std::to_string(i) + " timeout 1h expires 59m58s" +
               (i + 1 < elements ? ",\n\t\t\t     " : " }\n");
      }
    }
    out += "\t}\n\n";
  }
  out +=
      "\tset feed_spam_4 { # handle 9\n\t\ttype ipv4_addr\n\t\tflags timeout\n"
      "\t\telements = { 198.51.100.1 timeout 1d expires 23h }\n\t}\n\n";
  out += "\tchain inbound { # handle " + std::to_string(inbound) +
         "\n\t\ttype filter hook prerouting priority -200; policy accept;\n";
  for (int i = 0; i < rules; ++i) {
    out += "\t\tip saddr @banned4 drop # handle " + std::to_string(10 + i) + "\n";
  }
  out += "\t}\n\n\tchain feeds { # handle 2\n\t\tip saddr @feed_spam_4 drop # handle 30\n\t}\n}\n";
  out += "table inet other { # handle 7\n\tchain inbound { # handle 1\n\t}\n}\n";
  return out;
}

// nft -a list chains: the tables with their chains, no set and no rule.
std::string Chains(bool ours, int inbound = 1) {
  std::string out =
      "table ip filter {\n\tchain input { # handle 1\n\t\ttype filter hook input "
      "priority 0; policy accept;\n\t}\n}\n";
  if (ours) {
    out += "table inet korvantile {\n\tchain inbound { # handle " + std::to_string(inbound) +
           "\n\t\ttype filter hook prerouting priority -200; policy accept;\n\t}\n"
           "\tchain feeds { # handle 2\n\t}\n}\n";
  }
  return out;
}

TEST(KernelWatchTest, TheShapeTellsALostTableFromTheAgentsOwnGrowth) {
  struct Case {
    std::string name;
    std::string now;  // a listing of now
    bool whole;       // the table's own listing, not the chains'
    std::string lost;
  };
  const std::string seen = Listing(5, "46", 3);
  const Case cases[] = {
      {"unchanged", seen, true, ""},
      {"the chains unchanged", Chains(true), false, ""},
      {"an overflow set and its rule added", Listing(5, "46o", 4), true, ""},
      {"the table gone", Chains(false), false, "the table is gone"},
      {"made anew, its chains first", Chains(true, 4), false,
       "the table was made anew by someone else"},
      {"made anew", Listing(8, "46", 3), true, "the table was made anew by someone else"},
      {"a ban set deleted", Listing(5, "4", 3), true, "set banned6 is gone"},
      {"a rule deleted", Listing(5, "46", 1), true, "the inbound chain lost 2 of its 3 rules"},
  };
  const TableShape before = ParseShape(seen);
  EXPECT_TRUE(before.present);
  EXPECT_EQ(before.handle, 5);
  EXPECT_EQ(before.inbound_handle, 1);
  EXPECT_EQ(before.ban_sets, (std::set<std::string>{"banned4", "banned6"}));
  EXPECT_EQ(before.inbound_rules, 3);
  for (const Case& c : cases) {
    EXPECT_EQ(LostAgainst(before, ParseShape(c.now), c.whole), c.lost) << c.name;
  }
}

TEST(KernelWatchTest, OnlyTheElementsOfTheAgentsBanSetsAreCounted) {
  EXPECT_EQ(ParseShape(Listing(5, "46", 3)).elements, 0);
  // Two ban sets of three, beside a published list's element and another
  // table's set of the same name.
  EXPECT_EQ(ParseShape(Listing(5, "46", 3, 3)).elements, 6);
  EXPECT_EQ(ParseShape(Chains(true)).elements, 0);
}

using namespace std::chrono_literals;

// The audit's expected count against the real kernel: bans applied through
// the enforcer into a table in a namespace of the test's own, the table
// listed as the watch lists it. The count is what the bans in force give
// for certain: never more than the kernel holds, and each element once
// however many bans give it.
TEST(KernelWatchTest, TheExpectedCountIsWhatTheKernelHoldsForCertain) {
  KORVANTILE_TEST_NAMESPACE(ns);
  struct Ban {
    std::string value;
    std::vector<uint16_t> ports;
    std::chrono::seconds left = 3600s;
    // applied: Apply and Flush; staged: Apply, not flushed (the kernel has
    // not got it, as for one waiting in the retry queue); lifted: applied,
    // then a lift not flushed (the kernel still holds its element).
    enum { kApplied, kStaged, kLifted } how = kApplied;
  };
  struct Case {
    std::string name;
    bool range_ports;
    std::vector<Ban> bans;
    int64_t expected;
  };
  const Case cases[] = {
      {"single addresses with and without ports",
       true,
       {{"192.0.2.1", {}},
        {"192.0.2.2", {22, 80}},
        {"2001:db8::1", {22}},
        {"2001:db8::2", {}},
        {"::ffff:192.0.2.7", {}}},
       6},
      {"one address, ports that overlap", true, {{"192.0.2.3", {22, 80}}, {"192.0.2.3", {22}}}, 2},
      {"ranges with ports", true, {{"198.51.100.0/24", {22}}, {"2001:db8:1::/64", {22, 443}}}, 3},
      {"nested ranges, some into the overflow sets",
       true,
       {{"10.0.0.0/8", {}},
        {"10.1.0.0/16", {}},
        {"10.1.2.0/24", {}},
        {"172.16.0.0/16", {22}},
        {"172.16.1.0/24", {22}},
        {"2001:db8:2::/48", {}},
        {"2001:db8:2::/56", {}}},
       7},
      {"ranges with ports where every port is blocked",
       false,
       {{"198.51.100.0/24", {22}},
        {"198.51.100.0/24", {80}},
        {"198.51.100.0/24", {}},
        {"2001:db8:1::/64", {22}},
        {"192.0.2.4", {22}}},
       3},
      {"a ban not in the kernel yet, a lift not taken yet, one about to end",
       true,
       {{"192.0.2.9", {}, 3600s, Ban::kLifted},
        {"192.0.2.10", {22}, 3600s, Ban::kStaged},
        {"192.0.2.11", {}, 3s},
        {"192.0.2.12", {}}},
       1},
  };
  auto caps = nft::Probe(ns.Applier());
  ASSERT_TRUE(caps.has_value()) << caps.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    auto opened = store::Store::Open(dir.File("agent.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store::Store& store = *opened;
    nft::Table table(&ns.Applier());
    nft::Caps kept = *caps;
    // Where every port is blocked: what a kernel without the sets of
    // ranges with ports is given.
    kept.range_ports = kept.range_ports && c.range_ports;
    table.SetCaps(kept);
    ASSERT_TRUE(table.Ensure().has_value());
    enforce::Enforcer enforcer(&store, &table);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::vector<store::Sanction> lifted;
    for (bool staged : {false, true}) {
      ASSERT_TRUE(store.Begin().has_value());
      for (const Ban& b : c.bans) {
        if ((b.how == Ban::kStaged) != staged) continue;
        store::Sanction s;
        s.value = *store::ParseValue(b.value);
        s.ports = b.ports;
        s.origin = "ssh-auth";
        s.start = now - 5s;
        s.end = now + b.left;
        auto id = enforcer.Apply(s, now);
        ASSERT_TRUE(id.has_value()) << b.value << ": " << id.error().message();
        s.id = *id;
        if (b.how == Ban::kLifted) lifted.push_back(s);
      }
      ASSERT_TRUE(store.Commit().has_value());
      if (!staged) {
        ASSERT_TRUE(enforcer.Flush().has_value()) << enforcer.LastRefusal();
      }
    }
    for (const store::Sanction& s : lifted) {
      ASSERT_TRUE(enforcer.Lift(s, now, "operator", "test").has_value());
    }
    auto listing = ns.Run({"nft", "-a", "list", "table", "inet", "korvantile"});
    ASSERT_TRUE(listing.has_value() && listing->exit.Ok());
    const int64_t held = ParseShape(listing->out).elements;

    std::vector<uint64_t> keys;
    for (const std::string& key : enforcer.UnsettledKeys()) {
      keys.push_back(ExpectedElements::KeyHash(key));
    }
    std::sort(keys.begin(), keys.end());
    ExpectedElements expected(c.range_ports,
                              std::make_shared<const std::vector<uint64_t>>(std::move(keys)));
    auto page = store.ActiveSanctionsAfterPool(now, 0, 1000);
    ASSERT_TRUE(page.has_value());
    for (const store::Sanction& s : *page) expected.Add(s, now);
    const int64_t count = expected.Count();
    EXPECT_EQ(count, c.expected);
    EXPECT_LE(count, held) << listing->out;
  }
}

// nft as the watch asks it: the chains, and the table with two elements.
class ListingNft : public nft::Querier {
 public:
  errors::Result<std::string> Query(std::span<const std::string> args) override {
    ++queries_;
    if (args.size() > 2 && args[2] == "chains") return Chains(true);
    return Listing(5, "4", 1, 2);
  }
  std::atomic<int> queries_{0};
};

// The watch on its own task: the main loop's calls meanwhile (run under
// TSan), and an audit asked for soon after a rebuild leaves out the keys
// the main loop said were unsettled.
TEST(KernelWatchTest, AnAuditLeavesOutTheKeysTheMainLoopHoldsUnsettled) {
  testutil::TempDir dir;
  auto opened = store::Store::Open(dir.File("agent.db"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::vector<std::string> keys;
  ASSERT_TRUE(opened->Begin().has_value());
  for (const char* value : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    store::Sanction s;
    s.value = *store::ParseValue(value);
    s.origin = "ssh-auth";
    s.start = now - 5s;
    s.end = now + 3600s;
    s.enforced = true;
    ASSERT_TRUE(opened->AddSanction(s).has_value());
    keys.push_back(enforce::Key(enforce::ElementOf(s, now)));
  }
  ASSERT_TRUE(opened->Commit().has_value());
  ListingNft nft;
  KernelWatch watch(nft, *opened, clock::SystemClock(), nft::Caps{});
  watch.SetUnsettled({keys[0]});
  watch.AuditSoon();
  watch.Rebuilt();
  std::optional<KernelFinding> found;
  ASSERT_TRUE(testutil::Eventually([&] {
    if (auto f = watch.Take(); f && f->held >= 0) found = std::move(f);
    watch.AuditSoon();
    return found.has_value();
  }));
  EXPECT_GT(nft.queries_.load(), 0);
  EXPECT_EQ(found->lost, "");
  EXPECT_EQ(found->held, 2);
  EXPECT_EQ(found->expected, 2);
  ASSERT_NE(found->unsettled, nullptr);
  EXPECT_EQ(found->unsettled->size(), 1u);
}

}  // namespace
}  // namespace korvantile::agent
