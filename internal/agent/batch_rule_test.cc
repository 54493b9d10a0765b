#include "internal/agent/batch_rule.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvantile::agent {
namespace {

constexpr int64_t kMs = 1'000'000;

TEST(BatchRuleTest, SizeFollowsCommitTimes) {
  struct Case {
    const char* name;
    std::vector<int64_t> commits;  // how long each commit took
    std::vector<int64_t> sizes;    // the size after each
  };
  const Case cases[] = {
      {"idle commits fall to the floor",
       {1 * kMs, 1 * kMs, 1 * kMs, 1 * kMs},
       {500, 250, 125, 125}},
      {"slow commits climb to the ceiling",
       {30 * kMs, 30 * kMs, 30 * kMs, 30 * kMs, 30 * kMs, 30 * kMs, 30 * kMs, 30 * kMs},
       {2000, 4000, 8000, 16000, 32000, 64000, 128000, 128000}},
      {"between the bounds nothing moves", {5 * kMs, 25 * kMs, 10 * kMs}, {1000, 1000, 1000}},
      {"just past the bounds", {25 * kMs + 1, 5 * kMs - 1}, {2000, 1000}},
  };
  for (const Case& c : cases) {
    BatchRule rule;
    std::vector<int64_t> sizes;
    for (int64_t took : c.commits) {
      rule.Committed(took);
      sizes.push_back(rule.size());
    }
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

TEST(BatchRuleTest, WhenAPassCommits) {
  struct Case {
    int64_t writes;
    int64_t since;
    bool pending;
    bool commit;
  };
  const Case cases[] = {
      {999, 999 * kMs, false, false},  // all three hold: stays open
      {1000, 0, false, true},          // full
      {0, 1000 * kMs, false, true},    // a second since the last commit: even an empty batch
      {1, 0, true, true},              // a staged ban is committed and flushed at once
  };
  BatchRule rule;
  for (const Case& c : cases) {
    EXPECT_EQ(rule.ShouldCommit(c.writes, c.since, c.pending), c.commit)
        << c.writes << " " << c.since << " " << c.pending;
  }
}

}  // namespace
}  // namespace korvantile::agent
