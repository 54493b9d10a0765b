#include "internal/parse/hit_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

namespace korvantile::parse {
namespace {

// The captures' offsets are 4-byte integers.
constexpr size_t kAlign = 4;

size_t AlignUp(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

}  // namespace

std::shared_ptr<char[]> HitArena::NewChunk() const {
  if (chunk_bytes_ < kHugePageBytes) return std::make_shared_for_overwrite<char[]>(chunk_bytes_);
  const size_t size = (chunk_bytes_ + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  char* p = static_cast<char*>(std::aligned_alloc(kHugePageBytes, size));
  if (p == nullptr) return std::make_shared_for_overwrite<char[]>(chunk_bytes_);
  // Only advice: refused, the chunk is ordinary pages.
  (void)::madvise(p, size, MADV_HUGEPAGE);
  return std::shared_ptr<char[]>(p, [](char* q) { std::free(q); });
}

std::shared_ptr<char[]> HitArena::Take(size_t size) {
  size = AlignUp(std::max<size_t>(size, 1));
  if (size > chunk_bytes_ / 8) return std::make_shared_for_overwrite<char[]>(size);
  if (chunk_ == nullptr || used_ + size > chunk_bytes_) {
    chunk_ = NewChunk();
    used_ = 0;
  }
  // Shares the chunk's ownership, points at the room.
  std::shared_ptr<char[]> room(chunk_, chunk_.get() + used_);
  used_ += size;
  return room;
}

}  // namespace korvantile::parse
