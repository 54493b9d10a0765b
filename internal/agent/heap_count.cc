// The live heap counted as it is made and freed: the program's operator new
// and delete, replaced here, keep one running total of the usable bytes of
// every live block, so that LiveHeap reads one number however large the
// heap (the C library's own statistics walk every free chunk, which with a
// million tracked offenders cost the main loop most of a core).
//
// Every C++ allocation goes through these, the evaluator's groups and lines
// and the decider's sanctions among them, which is what the evidence budget
// follows. What C libraries take with malloc themselves (SQLite's page
// cache, libyaml, libcurl) is not counted.
//
// Each block is counted by malloc_usable_size at both ends, so a block is
// taken off exactly what it added whichever form of delete frees it. The
// sanitizer builds keep working: their malloc and malloc_usable_size stand
// behind these.
//
// Thread safety: the total is one atomic, added to with relaxed order; a
// read sees some recent total.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "internal/agent/memory.h"

namespace korvantile::agent {
namespace {

constinit std::atomic<int64_t> live_bytes{0};

void* Counted(void* p) {
  if (p != nullptr) {
    live_bytes.fetch_add(static_cast<int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
  }
  return p;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  live_bytes.fetch_sub(static_cast<int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

void* Take(size_t size, size_t align) noexcept {
  if (size == 0) size = 1;
  if (align <= alignof(std::max_align_t)) return Counted(std::malloc(size));
  void* p = nullptr;
  if (::posix_memalign(&p, align, size) != 0) return nullptr;
  return Counted(p);
}

// operator new's contract: call the new-handler until memory comes or there
// is none, then throw.
void* TakeOrThrow(size_t size, size_t align) {
  for (;;) {
    if (void* p = Take(size, align)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* TakeOrNull(size_t size, size_t align) noexcept {
  try {
    return TakeOrThrow(size, align);
  } catch (...) {
    return nullptr;
  }
}

constexpr size_t kPlain = alignof(std::max_align_t);

}  // namespace

int64_t LiveHeap() { return live_bytes.load(std::memory_order_relaxed); }

}  // namespace korvantile::agent

using korvantile::agent::Release;
using korvantile::agent::TakeOrNull;
using korvantile::agent::TakeOrThrow;
using korvantile::agent::kPlain;

void* operator new(size_t n) { return TakeOrThrow(n, kPlain); }
void* operator new[](size_t n) { return TakeOrThrow(n, kPlain); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return TakeOrNull(n, kPlain); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return TakeOrNull(n, kPlain); }
void* operator new(size_t n, std::align_val_t a) {
  return TakeOrThrow(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a) {
  return TakeOrThrow(n, static_cast<size_t>(a));
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return TakeOrNull(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return TakeOrNull(n, static_cast<size_t>(a));
}

void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
