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
  ++version_;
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
    for (auto it = r.groups.begin(); it != r.groups.end();) {
      Group& g = it->group;
      freed += DropAged(r, g);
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

int64_t Evaluator::DropAged(Rule& r, Group& g) {
  // What the whole horizon lets go is no loss; what only the shortened one
  // does is evidence the budget took from the rule.
  const int64_t whole = r.window + options_.lateness_nanos;
  const auto aged = static_cast<int64_t>(g.DropBefore(g.max_t - whole));
  if (retention_ >= 1.0) return aged;
  const auto expired = static_cast<int64_t>(g.DropBefore(g.max_t - Horizon(r)));
  r.stats.expired += expired;
  return aged + expired;
}

void Evaluator::SizeFor(int64_t count,
                        const std::map<std::string, int64_t, std::less<>>& per_parser, bool total,
                        bool groups) {
  if (total) {
    int64_t filings = 0;
    for (const auto& [parser, n] : per_parser) {
      auto it = by_match_.find(parser);
      if (it != by_match_.end()) filings += n * static_cast<int64_t>(it->second.size());
    }
    options_.max_events_total = std::max<int64_t>(1, filings);
  }
  if (groups) options_.max_groups = std::max<int64_t>(1, count);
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
      // is copied first, as it lives in the erased slot.
      const netaddr::Prefix key = *top.key;
      top.r->groups.Erase(key);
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
  // The m stalest: oldest newest line first, equal ones by key text in byte
  // order. The cut's time is found without any text; only the groups tied
  // at it are given theirs, and only when some of them stay.
  stale_.clear();
  for (const auto& [key, g] : r.groups) stale_.push_back(Stale{g.max_t, &key});
  const auto nth = stale_.begin() + static_cast<ptrdiff_t>(m - 1);
  std::nth_element(stale_.begin(), nth, stale_.end(),
                   [](const Stale& a, const Stale& b) { return a.max_t < b.max_t; });
  const int64_t cut = nth->max_t;
  size_t need = m;
  ties_.clear();
  for (const Stale& s : stale_) {
    if (s.max_t < cut) {
      --need;
    } else if (s.max_t == cut) {
      ties_.push_back(Tie{{}, s.key});
    }
  }
  if (need < ties_.size()) {
    for (Tie& t : ties_) t.text = r.key.Text(*t.key);
    std::nth_element(ties_.begin(), ties_.begin() + static_cast<ptrdiff_t>(need), ties_.end(),
                     [](const Tie& a, const Tie& b) { return a.text < b.text; });
  }
  auto evict = [&](const netaddr::Prefix* key) {
    const netaddr::Prefix k = *key;  // the key lives in the erased slot
    const auto lines = static_cast<int64_t>(r.groups.Find(k)->size());
    r.stats.evicted += lines;
    events_ -= lines;
    r.groups.Erase(k);
  };
  for (size_t i = 0; i < need; ++i) evict(ties_[i].key);
  for (const Stale& s : stale_) {
    if (s.max_t < cut) evict(s.key);
  }
  r.stats.group_evictions += static_cast<int64_t>(m);
}

}  // namespace korvantile::eval
