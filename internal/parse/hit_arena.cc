#include "internal/parse/hit_arena.h"

#include <algorithm>

namespace korvantile::parse {
namespace {

// The captures' offsets are 4-byte integers.
constexpr size_t kAlign = 4;

size_t AlignUp(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

}  // namespace

std::shared_ptr<char[]> HitArena::Take(size_t size) {
  size = AlignUp(std::max<size_t>(size, 1));
  if (size > chunk_bytes_ / 8) return std::make_shared_for_overwrite<char[]>(size);
  if (chunk_ == nullptr || used_ + size > chunk_bytes_) {
    chunk_ = std::make_shared_for_overwrite<char[]>(chunk_bytes_);
    used_ = 0;
  }
  // Shares the chunk's ownership, points at the room.
  std::shared_ptr<char[]> room(chunk_, chunk_.get() + used_);
  used_ += size;
  return room;
}

}  // namespace korvantile::parse
