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
// The size of a huge page of the kernel's transparent huge pages. Chunks of
// this size or larger are aligned to it and advised to be backed by huge
// pages, so that filling one faults once instead of once per 4 KiB page: a
// replay that keeps a million hits' lines otherwise spends most of its
// matching threads' time in page faults where they are costly (a virtual
// machine). Where the kernel gives no huge pages they are ordinary pages.
inline constexpr size_t kHugePageBytes = 2 * 1024 * 1024;

class HitArena {
 public:
  explicit HitArena(size_t chunk_bytes = kArenaChunkBytes) : chunk_bytes_(chunk_bytes) {}

  // Room of size bytes (at least 1), 4-byte aligned. Room larger than an
  // eighth of a chunk is allocated on its own, so a long line never wastes
  // most of a chunk.
  std::shared_ptr<char[]> Take(size_t size);

 private:
  std::shared_ptr<char[]> NewChunk() const;

  const size_t chunk_bytes_;
  std::shared_ptr<char[]> chunk_;
  size_t used_ = 0;  // bytes of chunk_ given out
};

}  // namespace korvantile::parse
