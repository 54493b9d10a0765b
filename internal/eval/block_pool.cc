#include "internal/eval/block_pool.h"

#include <array>
#include <new>

namespace korvantile::eval {
namespace {

constexpr size_t kGrain = 16;
constexpr size_t kClasses = kPooledBytes / kGrain;

size_t ClassOf(size_t n) { return (n + kGrain - 1) / kGrain - 1; }
size_t BytesOf(size_t c) { return (c + 1) * kGrain; }

// A freed block holds the link to the next of its size.
struct Free {
  Free* next;
};

// Set once the thread's pool is destroyed (at its end): blocks then go
// straight back. Apart from the pool, which may no longer be read, since a
// thread-local or static object destroyed after it may still free lines.
constinit thread_local bool pool_gone = false;

struct Pool {
  std::array<Free*, kClasses> heads{};
  size_t cached = 0;  // bytes held

  ~Pool() {
    pool_gone = true;
    for (Free*& head : heads) {
      while (head != nullptr) {
        Free* f = head;
        head = f->next;
        ::operator delete(static_cast<void*>(f));
      }
    }
  }
};

thread_local Pool pool;

}  // namespace

void* TakeBlock(size_t n) {
  if (n == 0 || n > kPooledBytes || pool_gone) return ::operator new(n == 0 ? 1 : n);
  const size_t c = ClassOf(n);
  if (Free* f = pool.heads[c]) {
    pool.heads[c] = f->next;
    pool.cached -= BytesOf(c);
    return f;
  }
  return ::operator new(BytesOf(c));
}

BlockArena::~BlockArena() {
  for (void* c : chunks_) ::operator delete(c);
}

void* BlockArena::Take(size_t n) {
  if (n == 0 || n > kPooledBytes) return ::operator new(n == 0 ? 1 : n);
  const size_t c = ClassOf(n);
  if (Free* f = heads_[c]) {
    heads_[c] = f->next;
    return f;
  }
  const size_t bytes = BytesOf(c);
  if (left_ < bytes) {
    chunks_.push_back(::operator new(kArenaChunk));
    next_ = static_cast<char*>(chunks_.back());
    left_ = kArenaChunk;
  }
  void* p = next_;
  next_ += bytes;
  left_ -= bytes;
  return p;
}

void BlockArena::Give(void* p, size_t n) noexcept {
  if (p == nullptr) return;
  if (n == 0 || n > kPooledBytes) {
    ::operator delete(p);
    return;
  }
  const size_t c = ClassOf(n);
  heads_[c] = new (p) Free{heads_[c]};
}

void GiveBlock(void* p, size_t n) noexcept {
  if (p == nullptr) return;
  if (n == 0 || n > kPooledBytes) {
    ::operator delete(p);
    return;
  }
  const size_t c = ClassOf(n);
  if (pool_gone || pool.cached + BytesOf(c) > kCachedBytes) {
    ::operator delete(p);
    return;
  }
  pool.heads[c] = new (p) Free{pool.heads[c]};
  pool.cached += BytesOf(c);
}

}  // namespace korvantile::eval
