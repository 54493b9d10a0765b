// The evaluator's memory budget: retention, trimming, shedding, eviction.
#include <algorithm>
#include <queue>
#include <string>
#include <vector>

#include "internal/eval/evaluator.h"
#include "internal/eval/rule.h"

namespace korvantile::eval {
namespace {

constexpr double kShrink = 0.8;
constexpr double kGrow = 1.1;
constexpr double kMinRetention = 0.000001;
// Trimming that frees nothing stops shrinking the retention below this.
constexpr double kTrimFloor = 0.5;

// What fitting aims at: a sixteenth under the budget, so that the walk over
// every group is paid once per many new lines under a sustained flood.
int64_t FitTarget(int64_t budget) { return budget - budget / 16; }

}  // namespace

void Evaluator::SetMaxEventsTotal(int64_t n) {
  if (n < 1) return;
  options_.max_events_total = n;
  if (events_ > n) Fit();
}

void Evaluator::Fit() {
  const int64_t target = FitTarget(options_.max_events_total);
  while (events_ > target && retention_ > kMinRetention) {
    retention_ *= kShrink;
    const int64_t freed = Trim();
    if (freed == 0 && retention_ < kTrimFloor) break;
  }
  if (events_ > target) DropLargest(target);
}

int64_t Evaluator::Trim() {
  int64_t freed = 0;
  for (auto& rp : rules_) {
    Rule& r = *rp;
    const int64_t h = Horizon(r);
    for (auto it = r.groups.begin(); it != r.groups.end();) {
      Group& g = it->second;
      const auto n = static_cast<int64_t>(g.DropBefore(g.max_t - h));
      r.stats.expired += n;
      freed += n;
      if (g.empty()) {
        it = r.groups.erase(it);
      } else {
        ++it;
      }
    }
  }
  events_ -= freed;
  return freed;
}

int64_t Evaluator::DropLargest(int64_t target) {
  struct Item {
    size_t size;
    Rule* r;
    const netaddr::Prefix* key;
    Group* g;
    bool operator<(const Item& o) const { return size < o.size; }
  };
  std::priority_queue<Item> heap;
  for (auto& rp : rules_) {
    for (auto& [key, g] : rp->groups) {
      if (!g.empty()) heap.push(Item{g.size(), rp.get(), &key, &g});
    }
  }
  int64_t shed = 0;
  while (events_ > target && !heap.empty()) {
    Item top = heap.top();
    heap.pop();
    const auto n = static_cast<int64_t>(top.g->DropFront(top.size / 4 + 1));
    top.r->stats.shed += n;
    events_ -= n;
    shed += n;
    if (!top.g->empty()) {
      heap.push(Item{top.g->size(), top.r, top.key, top.g});
    } else {
      // An emptied group goes as Trim's do: kept, it would hold its key and
      // table slot with no line, and a flood of distinct offenders would
      // fill memory with them while the lines stay under the budget.
      // Erasing it leaves the heap's pointers to other groups valid; the key
      // is copied first, as it lives in the erased node.
      const netaddr::Prefix key = *top.key;
      top.r->groups.erase(key);
    }
  }
  return shed;
}

void Evaluator::Relax() {
  if (retention_ < 1.0 && 4 * events_ <= 3 * options_.max_events_total) {
    retention_ = std::min(1.0, retention_ * kGrow);
  }
}

void Evaluator::EvictStalest(Rule& r) {
  const size_t m = std::max<size_t>(1, r.groups.size() / 16);
  // Each key's text is made once: made in the comparisons, it was made
  // again for every step of the sort among groups of one newest time (a
  // flood of one second), which cost more than all the rest of a replay.
  struct Stale {
    int64_t max_t;
    std::string text;
    netaddr::Prefix key;
  };
  std::vector<Stale> order;
  order.reserve(r.groups.size());
  for (const auto& [key, g] : r.groups) order.push_back(Stale{g.max_t, r.key.Text(key), key});
  auto stalest = [](const Stale& a, const Stale& b) {
    if (a.max_t != b.max_t) return a.max_t < b.max_t;
    return a.text < b.text;
  };
  std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(m), order.end(), stalest);
  for (size_t i = 0; i < m; ++i) {
    auto it = r.groups.find(order[i].key);
    const auto lines = static_cast<int64_t>(it->second.size());
    r.stats.evicted += lines;
    events_ -= lines;
    r.groups.erase(it);
  }
  r.stats.group_evictions += static_cast<int64_t>(m);
}

}  // namespace korvantile::eval
