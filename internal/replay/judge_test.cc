#include "internal/replay/judge.h"

#include <gtest/gtest.h>

namespace korvantile::replay {
namespace {

// A small machine judges as a run always did, on the drainer with the
// pool's own workers; from six CPUs a quarter judge, the rest match.
TEST(SplitCpusTest, SmallMachinesJudgeOnTheDrainer) {
  struct Case {
    int usable;
    int match;
    int judges;
  };
  const Case cases[] = {{1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {5, 0, 1},
                        {6, 4, 2}, {8, 6, 2}, {16, 12, 4}};
  for (const Case& c : cases) {
    const Split s = SplitCpus(c.usable);
    EXPECT_EQ(s.match, c.match) << c.usable;
    EXPECT_EQ(s.judges, c.judges) << c.usable;
  }
}

}  // namespace
}  // namespace korvantile::replay
