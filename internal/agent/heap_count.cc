// The live heap counted as it is made and freed: the program's operator new
// and delete, replaced here, keep a running total of the usable bytes of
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
// Each thread adds to a tally of its own and moves it into the shared total
// only once it is more than kHeapFoldBytes either way, so an allocation
// writes no cache line another thread writes (one shared atomic add per
// allocation made four threads compiling expressions cost twice the CPU of
// one). A thread's tally is moved in when the thread ends, by a
// thread-specific key's destructor; frees that come after it (other keys'
// destructors) go to the total at once. The bound this leaves is stated
// with LiveHeap in memory.h.
//
// Thread safety: the total is one atomic, added to with relaxed order; a
// tally belongs to its thread.
#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "internal/agent/memory.h"

namespace korvantile::agent {
namespace {

constinit std::atomic<int64_t> live_bytes{0};

// What this thread allocated (or freed, below 0) that the total does not
// hold yet. `limit` is how far `pending` may stray before it is moved in:
// 0 until the thread's key is set (so its first allocation takes the slow
// path that sets it) and again once the key's destructor ran.
struct Tally {
  int64_t pending = 0;
  int64_t limit = 0;
  bool ended = false;
};
constinit thread_local Tally tally;

pthread_once_t key_once = PTHREAD_ONCE_INIT;
pthread_key_t key;
bool key_made = false;  // written once, under key_once

void ThreadEnds(void*) {
  Tally& t = tally;
  t.ended = true;
  t.limit = 0;
  live_bytes.fetch_add(t.pending, std::memory_order_relaxed);
  t.pending = 0;
}

void MakeKey() { key_made = ::pthread_key_create(&key, ThreadEnds) == 0; }

// Moves the tally in; on a thread's first allocation also sets its key, so
// the tally is moved in when it ends. When no key can be had, the limit
// stays 0 and every allocation of the thread goes to the total directly.
[[gnu::noinline]] void Fold(Tally& t) {
  live_bytes.fetch_add(t.pending, std::memory_order_relaxed);
  t.pending = 0;
  if (t.limit != 0 || t.ended) return;
  ::pthread_once(&key_once, MakeKey);
  // Any non-null value makes the destructor run; the key holds no memory.
  if (key_made && ::pthread_setspecific(key, &t) == 0) t.limit = kHeapFoldBytes;
}

void Count(int64_t bytes) {
  Tally& t = tally;
  t.pending += bytes;
  if (t.pending > t.limit || t.pending < -t.limit) [[unlikely]] {
    Fold(t);
  }
}

void* Counted(void* p) {
  if (p != nullptr) Count(static_cast<int64_t>(::malloc_usable_size(p)));
  return p;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  Count(-static_cast<int64_t>(::malloc_usable_size(p)));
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

int64_t LiveHeap() {
  Tally& t = tally;
  if (t.pending != 0) Fold(t);
  const int64_t total = live_bytes.load(std::memory_order_relaxed);
  // Other threads' tallies can make the total read below the truth, never
  // below zero bytes held.
  return total < 0 ? 0 : total;
}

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
