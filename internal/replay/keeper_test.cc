#include "internal/replay/keeper.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "internal/duration/duration.h"

namespace korvantile::replay {
namespace {

using duration::kMinute;

eval::Event At(int64_t minute, uint64_t seq) {
  eval::Event ev;
  ev.unix_nanos = minute * kMinute;
  ev.seq = seq;
  return ev;
}

// The kept events as (minute, sequence number), oldest first.
std::vector<std::pair<int64_t, uint64_t>> Kept(Keeper& k) {
  std::vector<std::pair<int64_t, uint64_t>> out;
  for (const eval::Event& ev : k.Take()) out.emplace_back(ev.unix_nanos / kMinute, ev.seq);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(KeeperTest, KeepsTheNewestWithinItsCap) {
  struct Case {
    const char* name;
    int64_t cap;
    std::vector<std::pair<int64_t, uint64_t>> offered;  // (minute, sequence number)
    std::vector<std::pair<int64_t, uint64_t>> kept;
    int64_t dropped;
    int64_t oldest;  // minute of the oldest kept
  };
  const Case cases[] = {
      {"room for all", 3, {{0, 1}, {5, 2}}, {{0, 1}, {5, 2}}, 0, 0},
      {"an older one gives way",
       3,
       {{0, 1}, {5, 2}, {1, 3}, {7, 4}},
       {{1, 3}, {5, 2}, {7, 4}},
       1,
       1},
      {"one no newer than the oldest is dropped",
       3,
       {{0, 1}, {5, 2}, {1, 3}, {7, 4}, {1, 5}},
       {{1, 3}, {5, 2}, {7, 4}},
       2,
       1},
      {"among equal times the one read first stays",
       2,
       {{3, 1}, {3, 2}, {3, 3}},
       {{3, 1}, {3, 2}},
       1,
       3},
      {"equal times: the smaller number is the oldest",
       2,
       {{3, 2}, {3, 1}, {4, 3}},
       {{3, 2}, {4, 3}},
       1,
       3},
  };
  for (const Case& c : cases) {
    Keeper k(c.cap);
    for (auto [minute, seq] : c.offered) k.Add(At(minute, seq));
    EXPECT_EQ(k.dropped(), c.dropped) << c.name;
    ASSERT_FALSE(k.empty()) << c.name;
    EXPECT_EQ(k.oldest(), c.oldest * kMinute) << c.name;
    EXPECT_EQ(Kept(k), c.kept) << c.name;
    EXPECT_TRUE(k.empty()) << c.name;
  }
}

TEST(KeeperTest, ACapOfZeroOrLessIsTheDefault) {
  for (int64_t cap : {0, -1}) {
    Keeper k(cap);
    for (uint64_t i = 0; i < 1000; ++i) k.Add(At(static_cast<int64_t>(i), i));
    EXPECT_EQ(k.dropped(), 0);
    EXPECT_EQ(k.Take().size(), 1000u);
  }
}

}  // namespace
}  // namespace korvantile::replay
