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
// Thread safety: each thread has its own pool; nothing is shared.
#pragma once

#include <cstddef>

namespace korvantile::eval {

// The largest block pooled: a line of about 400 bytes of text, an array of
// 16 entries.
inline constexpr size_t kPooledBytes = 512;
// Most bytes a thread's pool keeps.
inline constexpr size_t kCachedBytes = size_t{1} << 20;

void* TakeBlock(size_t n);
void GiveBlock(void* p, size_t n) noexcept;

}  // namespace korvantile::eval
