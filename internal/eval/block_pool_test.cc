#include "internal/eval/block_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace korvantile::eval {
namespace {

// A block given back is handed out again for a size of its class (sizes
// rounded up to 16 bytes), and only for those, from the thread's pool and
// from an arena alike.
TEST(BlockPool, AGivenBlockServesTheSizesOfItsClassOnly) {
  struct Case {
    std::string name;
    size_t given;
    size_t taken;
    bool same;
  };
  const std::vector<Case> cases = {
      {"the same size", 40, 40, true},
      {"within the class", 33, 48, true},
      {"the next class", 48, 49, false},
      {"the largest pooled", kPooledBytes, kPooledBytes - 15, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* p = TakeBlock(c.given);
    GiveBlock(p, c.given);
    void* q = TakeBlock(c.taken);
    EXPECT_EQ(p == q, c.same);
    GiveBlock(q, c.taken);

    BlockArena arena;
    void* a = arena.Take(c.given);
    arena.Give(a, c.given);
    void* b = arena.Take(c.taken);
    EXPECT_EQ(a == b, c.same);
  }
}

// An arena's blocks never overlap, across its chunks and beside blocks
// too large to pool, and each keeps what was written into it.
TEST(BlockPool, AnArenasBlocksAreDistinctAcrossChunks) {
  BlockArena arena;
  constexpr size_t kSize = 200;
  const size_t n = 3 * kArenaChunk / kSize;
  std::vector<char*> blocks;
  for (size_t i = 0; i < n; ++i) {
    const size_t size = i % 100 == 0 ? kPooledBytes + 1 : kSize;
    auto* p = static_cast<char*>(arena.Take(size));
    std::memset(p, static_cast<int>(i % 251), size);
    blocks.push_back(p);
  }
  std::set<char*> distinct(blocks.begin(), blocks.end());
  EXPECT_EQ(distinct.size(), n);
  for (size_t i = 0; i < n; ++i) {
    const size_t size = i % 100 == 0 ? kPooledBytes + 1 : kSize;
    ASSERT_EQ(blocks[i][size - 1], static_cast<char>(i % 251)) << i;
    if (size > kPooledBytes) arena.Give(blocks[i], size);
  }
}

}  // namespace
}  // namespace korvantile::eval
