// The evaluator's small records (lines, the entry arrays of groups) come
// from and go back to a pool of freed blocks by size, one pool per thread:
// a flood's lines and groups are made and freed by the hundred thousand,
// and the C library's allocator, whose own caches hold a few blocks of each
// size, sorted each of them into its bins and out again.
//
// Take(n) gives a block of at least n bytes, aligned for any object; Give
// takes it back with the same n. Blocks of up to kPooledBytes are rounded up
// to a multiple of 16 and kept, at most kCachedBytes of them per thread
// (the rest, and larger blocks, go to operator delete), so the pool holds
// no more than that of what the heap count shows as live. A block may be
// given back on another thread than the one that took it.
//
// BlockArena is such a pool for one owner whose blocks all go when it does
// (a replay, whose lines are all held until it ends): a block not in its
// pool is cut from a chunk of kArenaChunk bytes, and the chunks go back
// when the arena is destroyed, which must come after every block was given
// back or is no longer used. One allocation per chunk instead of one per
// line. Not safe for concurrent use.
//
// Thread safety: each thread has its own pool; nothing is shared.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace korvantile::eval {

// The largest block pooled: a line of 2 KiB of text, an array of 64
// entries (a group's lines of a busy offender).
inline constexpr size_t kPooledBytes = 2048;
// Most bytes a thread's pool keeps.
inline constexpr size_t kCachedBytes = size_t{1} << 20;

void* TakeBlock(size_t n);
void GiveBlock(void* p, size_t n) noexcept;

// The size of an arena's chunks: a few thousand lines.
inline constexpr size_t kArenaChunk = size_t{1} << 20;

class BlockArena {
 public:
  BlockArena() = default;
  ~BlockArena();
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;

  void* Take(size_t n);
  void Give(void* p, size_t n) noexcept;

 private:
  struct Free {
    Free* next;
  };
  std::array<Free*, kPooledBytes / 16> heads_{};
  std::vector<void*> chunks_;
  char* next_ = nullptr;  // the rest of the newest chunk
  size_t left_ = 0;
};

}  // namespace korvantile::eval
