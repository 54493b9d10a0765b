/*
 * Drives a Ticker with a period of 200 through punctual, late and long takes and checks each new
 * due time against the grid.
 */
#include "internal/agent/ticker.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvantile::agent {
namespace {

TEST(TickerTest, TicksNeverPileUp) {
  struct Case {
    const char* name;
    std::vector<int64_t> taken_at;  // when each due tick is taken
    std::vector<int64_t> due;       // Due() after each take
  };
  // In the third case the take at 1000 first moves 400 to 600, then adds ((1000 - 600) / 200 + 1)
  // * 200 = 600, which gives 1200.
  const Case cases[] = {
      {"on time", {200, 400, 600}, {400, 600, 800}},
      {"a late take keeps the grid", {250, 430}, {400, 600}},
      {"the tick due during a long pass is taken at once", {200, 1000, 1200}, {400, 1200, 1400}},
      {"a pass ending on a grid point", {200, 800}, {400, 1000}},
  };
  for (const Case& c : cases) {
    Ticker t(0, 200);
    EXPECT_EQ(t.Due(), 200) << c.name;
    for (size_t i = 0; i < c.taken_at.size(); ++i) {
      ASSERT_GE(c.taken_at[i], t.Due()) << c.name << " take " << i;
      t.Take(c.taken_at[i]);
      EXPECT_EQ(t.Due(), c.due[i]) << c.name << " take " << i;
    }
  }
}

}  // namespace
}  // namespace korvantile::agent
