#include "internal/replay/keeper.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/duration/duration.h"

namespace korvantile::replay {
namespace {

using duration::kMinute;

Found At(int64_t minute, uint64_t seq) {
  Found f;
  f.time = minute * kMinute;
  f.seq = seq;
  f.dated = true;
  return f;
}

// The kept hits as (minute, sequence number), in the order Take gives them.
std::vector<std::pair<int64_t, uint64_t>> Kept(Keeper& k) {
  std::vector<std::pair<int64_t, uint64_t>> out;
  for (const std::vector<Found>& run : k.Take()) {
    for (const Found& f : run) out.emplace_back(f.time / kMinute, f.seq);
  }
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
    // Offered one by one, as journal entries are, and as matched batches:
    // the first two together, then the others one run each.
    for (bool runs : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (runs ? ", in runs" : ""));
      Keeper k(c.cap);
      std::vector<Found> run;
      for (auto [minute, seq] : c.offered) {
        if (!runs) {
          k.Add(At(minute, seq));
          continue;
        }
        run.push_back(At(minute, seq));
        if (run.size() >= 2 || seq > 2) k.AddRun(std::exchange(run, {}));
      }
      EXPECT_EQ(k.dropped(), c.dropped);
      ASSERT_FALSE(k.empty());
      EXPECT_EQ(k.oldest(), c.oldest * kMinute);
      EXPECT_EQ(Kept(k), c.kept);
      EXPECT_TRUE(k.empty());
    }
  }
}

// Take gives the hits in order of time and sequence number, runs kept
// whole when they are in order already, whatever mix of runs and single
// hits they came in.
TEST(KeeperTest, TakeGivesTimeOrder) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::pair<int64_t, uint64_t>>> runs;  // a run of one: Add
    size_t taken_runs;  // runs Take gives
  };
  const Case cases[] = {
      {"in order", {{{0, 1}, {1, 2}}, {{1, 3}}, {{2, 4}, {5, 5}}}, 3},
      {"a later file older", {{{4, 1}, {5, 2}}, {{1, 3}, {2, 4}}}, 1},
      {"out of order inside a run", {{{4, 1}, {3, 2}}}, 1},
  };
  for (const Case& c : cases) {
    Keeper k(100);
    std::vector<std::pair<int64_t, uint64_t>> want;
    for (const auto& r : c.runs) {
      std::vector<Found> run;
      for (auto [minute, seq] : r) {
        run.push_back(At(minute, seq));
        want.emplace_back(minute, seq);
      }
      if (run.size() == 1) {
        k.Add(std::move(run.front()));
      } else {
        k.AddRun(std::move(run));
      }
    }
    std::sort(want.begin(), want.end());
    std::vector<std::vector<Found>> taken = k.Take();
    EXPECT_EQ(taken.size(), c.taken_runs) << c.name;
    std::vector<std::pair<int64_t, uint64_t>> got;
    for (const auto& run : taken) {
      for (const Found& f : run) got.emplace_back(f.time / kMinute, f.seq);
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(KeeperTest, ACapOfZeroOrLessIsTheDefault) {
  for (int64_t cap : {0, -1}) {
    Keeper k(cap);
    for (uint64_t i = 0; i < 1000; ++i) k.Add(At(static_cast<int64_t>(i), i));
    EXPECT_EQ(k.dropped(), 0);
    EXPECT_EQ(Kept(k).size(), 1000u);
  }
}

}  // namespace
}  // namespace korvantile::replay
