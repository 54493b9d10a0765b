// HitArena hands out the room of many hits (a line's copy and its captures)
// from shared chunks, so that a matcher that makes many hits at once (a
// replay's match pool) allocates once per chunk instead of once per hit.
//
// Contract: Take gives room of the size asked, aligned for the captures'
// offsets, held by the pointer it gives; a chunk is freed when the last
// pointer into it goes. So one hit kept long keeps its whole chunk: meant
// for hits that are kept or dropped together, not for a live engine whose
// evaluator holds a few lines of every minute for days.
//
// One owner calls Take; the pointers it gives may cross threads and outlive
// the arena.
#pragma once

#include <cstddef>
#include <memory>

namespace korvantile::parse {

// A chunk: the hits of a few hundred lines of a log.
inline constexpr size_t kArenaChunkBytes = 64 * 1024;

class HitArena {
 public:
  explicit HitArena(size_t chunk_bytes = kArenaChunkBytes) : chunk_bytes_(chunk_bytes) {}

  // Room of size bytes (at least 1), 4-byte aligned. Room larger than an
  // eighth of a chunk is allocated on its own, so a long line never wastes
  // most of a chunk.
  std::shared_ptr<char[]> Take(size_t size);

 private:
  const size_t chunk_bytes_;
  std::shared_ptr<char[]> chunk_;
  size_t used_ = 0;  // bytes of chunk_ given out
};

}  // namespace korvantile::parse
