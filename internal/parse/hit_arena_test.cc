#include "internal/parse/hit_arena.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvantile::parse {
namespace {

// Rooms of chunks small and of a huge page: 4-byte aligned, apart from one
// another, shared from few chunks, each keeping what was written to it after
// the arena is gone; a room too large for a chunk is one of its own.
TEST(HitArenaTest, RoomsAreApartAlignedAndOutliveTheArena) {
  struct Case {
    const char* name;
    size_t chunk;
    size_t rooms;
    size_t size;
    long most_chunks;  // the most chunks the rooms may hold (use count of one)
  };
  const Case cases[] = {
      {"small chunks", 1024, 100, 30, 100 * 32 / 1024 + 1},
      {"a huge page", kHugePageBytes, 2000, 101, 1},
      {"rooms of their own", 1024, 10, 200, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<char[]>> rooms;
    {
      HitArena arena(c.chunk);
      for (size_t i = 0; i < c.rooms; ++i) {
        std::shared_ptr<char[]> room = arena.Take(c.size);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(room.get()) % 4, 0u);
        std::memset(room.get(), static_cast<int>('a' + i % 26), c.size);
        rooms.push_back(std::move(room));
      }
    }
    for (size_t i = 0; i < rooms.size(); ++i) {
      EXPECT_EQ(std::string(rooms[i].get(), c.size), std::string(c.size, 'a' + i % 26)) << i;
    }
    // Rooms of one chunk share its count: the first room's chunk holds as
    // many rooms as fit in it.
    EXPECT_GE(static_cast<long>(rooms.size()) / rooms.front().use_count(), 1);
    EXPECT_LE(static_cast<long>(rooms.size()) / rooms.front().use_count(), c.most_chunks);
  }
}

}  // namespace
}  // namespace korvantile::parse
