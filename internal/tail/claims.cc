/*
 * Two tables are kept in step: held_ lists the waiters under each identity, and waits_ leads from
 * a waiting File back to that identity. Take adds to both; Drop and Forget remove from both.
 */
#include "internal/tail/claims.h"

#include <algorithm>
#include <utility>

#include "internal/tail/file.h"

namespace korvantile::tail {

const File* Claims::Take(const Identity& ident, File* f) {
  // A repeated Take for the same file ends here, so f is not listed twice in waiting.
  if (auto w = waits_.find(f); w != waits_.end() && w->second == ident) {
    return held_.at(ident).holder;
  }
  Forget(f);
  Held& h = held_[ident];
  if (h.holder == nullptr || h.holder == f) {
    h.holder = f;
    return nullptr;
  }
  h.waiting.push_back(f);
  waits_.emplace(f, ident);
  return h.holder;
}

void Claims::Drop(const Identity& ident, const File* f) {
  auto it = held_.find(ident);
  if (it == held_.end() || it->second.holder != f) return;
  // Moved out first, as the erase destroys the list. No waiter inherits the hold: the first to
  // call Take afterwards gets it.
  std::vector<File*> waiting = std::move(it->second.waiting);
  held_.erase(it);
  for (File* w : waiting) {
    waits_.erase(w);
    w->Wake();
  }
}

void Claims::Forget(File* f) {
  auto w = waits_.find(f);
  if (w == waits_.end()) return;
  // A waiter's file is always held: Drop ends the wait with the hold.
  std::erase(held_.at(w->second).waiting, f);
  waits_.erase(w);
}

const File* Claims::Holder(const Identity& ident) const {
  auto it = held_.find(ident);
  return it == held_.end() ? nullptr : it->second.holder;
}

}  // namespace korvantile::tail
