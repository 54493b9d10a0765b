/*
 * Entries sit in a set ordered by due time, then joining number, so Due can stop at the first
 * later one.
 */
#include "internal/tail/schedule.h"

#include <algorithm>

namespace korvantile::tail {

void Schedule::Due(int64_t now, std::vector<File*>* out) {
  due_.clear();
  for (const Entry& e : entries_) {
    if (e.at > now) break;
    due_.emplace_back(e.order, e.file);
  }
  // Entries due at 5 and 3 that joined first and second arrive reversed; this restores joining
  // order.
  std::sort(due_.begin(), due_.end());
  out->clear();
  for (const auto& [order, f] : due_) out->push_back(f);
}

Schedule::Entry Schedule::Join(File* f) {
  const Entry e{0, joined_++, f};
  entries_.insert(e);
  return e;
}

void Schedule::Move(Entry* place, int64_t at) {
  if (place->at == at) return;
  // The lookup needs the old time, so place->at changes only afterwards.
  auto node = entries_.extract(*place);
  place->at = at;
  node.value().at = at;
  entries_.insert(std::move(node));
}

}  // namespace korvantile::tail
