#include "internal/replay/keeper.h"

#include <algorithm>
#include <utility>

namespace korvantile::replay {
namespace {

// The heap order: "a comes after b", so that the oldest event is the top.
bool Later(const eval::Event& a, const eval::Event& b) {
  if (a.unix_nanos != b.unix_nanos) return a.unix_nanos > b.unix_nanos;
  return a.seq > b.seq;
}

}  // namespace

Keeper::Keeper(int64_t max) : max_(static_cast<size_t>(max > 0 ? max : kDefaultMaxEvents)) {}

void Keeper::Add(eval::Event ev) {
  if (events_.size() < max_) {
    // The heap is built once, when the cap is first reached: until then
    // nothing is dropped and the order does not matter.
    events_.push_back(std::move(ev));
    if (events_.size() == max_) std::make_heap(events_.begin(), events_.end(), Later);
    return;
  }
  ++dropped_;
  if (ev.unix_nanos <= events_.front().unix_nanos) return;
  std::pop_heap(events_.begin(), events_.end(), Later);
  events_.back() = std::move(ev);
  std::push_heap(events_.begin(), events_.end(), Later);
}

int64_t Keeper::oldest() const {
  if (events_.size() == max_) return events_.front().unix_nanos;
  int64_t t = events_.front().unix_nanos;
  for (const eval::Event& ev : events_) t = std::min(t, ev.unix_nanos);
  return t;
}

std::deque<eval::Event> Keeper::Take() { return std::exchange(events_, {}); }

}  // namespace korvantile::replay
