#include "internal/eval/group_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace korvantile::eval {
namespace {

netaddr::Prefix V4(uint32_t i) { return netaddr::Prefix::Make(netaddr::Addr::FromV4(i), 32); }

// The same sixteen bytes as an IPv6 /128: another key than V4(i).
netaddr::Prefix V6(uint32_t i) {
  std::array<uint8_t, 16> b{};
  b[12] = static_cast<uint8_t>(i >> 24);
  b[13] = static_cast<uint8_t>(i >> 16);
  b[14] = static_cast<uint8_t>(i >> 8);
  b[15] = static_cast<uint8_t>(i);
  return netaddr::Prefix::Make(netaddr::Addr::FromV6Bytes(b), 128);
}

// The table against a map after every step of runs of inserts and erasures
// that grow it, leave it full of tombstones, and empty it again: each key
// finds its own group (marked by max_t), erased keys find none.
TEST(GroupTable, HoldsWhatAMapHoldsThroughGrowthTombstonesAndShrinking) {
  struct Case {
    std::string name;
    uint32_t insert;  // keys 0..insert, then
    uint32_t erase_every;  // every such key erased (1: all)
    uint32_t reinsert;     // then keys 0..reinsert made again
  };
  const std::vector<Case> cases = {
      {"a few", 5, 2, 3},
      {"grown many times", 5000, 3, 0},
      {"all erased, then made again", 3000, 1, 3000},
      {"churn leaves tombstones", 20000, 2, 20000},
      {"emptied and shrunk", 10000, 1, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupTable t;
    std::map<netaddr::Prefix, int64_t> want;
    const auto put = [&](const netaddr::Prefix& k, int64_t mark) {
      GroupTable::Placed p = t.Emplace(k);
      EXPECT_EQ(p.fresh, !want.contains(k));
      p.group->max_t = mark;
      want[k] = mark;
    };
    for (uint32_t i = 0; i < c.insert; ++i) {
      put(V4(i), i + 1);
      put(V6(i), -int64_t{i} - 1);
    }
    for (uint32_t i = 0; i < c.insert; i += c.erase_every) {
      EXPECT_TRUE(t.Erase(V4(i)));
      EXPECT_FALSE(t.Erase(V4(i)));
      want.erase(V4(i));
    }
    t.Shrink();
    for (uint32_t i = 0; i < c.reinsert; ++i) put(V4(i), 7 * int64_t{i} + 1);
    ASSERT_EQ(t.size(), want.size());
    for (uint32_t i = 0; i < std::max(c.insert, c.reinsert) + 10; ++i) {
      for (const netaddr::Prefix& k : {V4(i), V6(i)}) {
        const Group* g = t.Find(k);
        auto it = want.find(k);
        ASSERT_EQ(g != nullptr, it != want.end()) << k.ToString();
        if (g != nullptr) {
          EXPECT_EQ(g->max_t, it->second) << k.ToString();
        }
      }
    }
    size_t walked = 0;
    for (const auto& [key, g] : t) {
      ++walked;
      EXPECT_EQ(g.max_t, want.at(key));
    }
    EXPECT_EQ(walked, want.size());
  }
}

// A walk by slot that erases some of the groups it passes sees every group
// once and leaves the others where they were, as the sweep and a snapshot
// copied in steps rely on; only a rebuild (a new layout) moves groups.
TEST(GroupTable, AWalkThatErasesSeesEachGroupOnceAndOnlyARebuildMovesThem) {
  GroupTable t;
  for (uint32_t i = 0; i < 1000; ++i) t.Emplace(V4(i)).group->max_t = i;
  const uint64_t layout = t.layout();
  std::map<int64_t, size_t> slot_of;
  for (size_t b = 0; b < t.bucket_count(); ++b) {
    if (t.Full(b)) slot_of[t.at(b).group.max_t] = b;
  }
  size_t seen = 0;
  for (size_t b = 0; b < t.bucket_count(); ++b) {
    if (!t.Full(b)) continue;
    ++seen;
    if (t.at(b).group.max_t % 2 == 0) t.EraseAt(b);
  }
  EXPECT_EQ(seen, 1000u);
  EXPECT_EQ(t.size(), 500u);
  EXPECT_EQ(t.layout(), layout);
  for (size_t b = 0; b < t.bucket_count(); ++b) {
    if (t.Full(b)) {
      EXPECT_EQ(slot_of.at(t.at(b).group.max_t), b);
    }
  }
  // Made again into the tombstones, without a rebuild: the others stay put.
  for (uint32_t i = 0; i < 1000; i += 2) t.Emplace(V4(i)).group->max_t = i;
  EXPECT_EQ(t.layout(), layout);
  for (uint32_t i = 1; i < 1000; i += 2) EXPECT_EQ(t.Find(V4(i)), &t.at(slot_of.at(i)).group);
  for (uint32_t i = 1000; i < 3000; ++i) t.Emplace(V4(i));
  EXPECT_NE(t.layout(), layout);
  EXPECT_EQ(t.size(), 3000u);
  for (uint32_t i = 0; i < 1000; ++i) EXPECT_EQ(t.Find(V4(i))->max_t, i);
}

// Room reserved for n groups takes them all without a rebuild, in no more
// slots than a table grown to n by inserts holds: a restart that restores
// what a run held takes that run's memory, not twice it.
TEST(GroupTable, RoomReservedForGroupsIsWhatGrowingToThemTakes) {
  for (const uint32_t n : {1u, 14u, 15u, 1000u, 200000u, 229376u, 229377u}) {
    SCOPED_TRACE(n);
    GroupTable grown;
    for (uint32_t i = 0; i < n; ++i) grown.Emplace(V4(i));
    GroupTable reserved;
    reserved.Reserve(n);
    const uint64_t layout = reserved.layout();
    for (uint32_t i = 0; i < n; ++i) reserved.Emplace(V4(i));
    EXPECT_EQ(reserved.layout(), layout);
    EXPECT_LE(reserved.bucket_count(), grown.bucket_count());
    EXPECT_EQ(reserved.size(), n);
  }
}

}  // namespace
}  // namespace korvantile::eval
