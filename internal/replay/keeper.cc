#include "internal/replay/keeper.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace korvantile::replay {
namespace {

// The heap order: "a comes after b", so that the oldest hit is the top.
bool Later(const Found& a, const Found& b) {
  if (a.time != b.time) return a.time > b.time;
  return a.seq > b.seq;
}

bool Earlier(const Found& a, const Found& b) { return Later(b, a); }

}  // namespace

Keeper::Keeper(int64_t max) : max_(static_cast<size_t>(max > 0 ? max : kDefaultMaxEvents)) {}

void Keeper::Add(Found hit) {
  if (!full_) {
    if (!own_run_) {
      runs_.emplace_back();
      own_run_ = true;
    }
    runs_.back().push_back(std::move(hit));
    // The heap is built once, when the cap is first reached: until then
    // nothing is dropped and the order does not matter.
    if (++size_ == max_) MakeHeap();
    return;
  }
  ++dropped_;
  if (hit.time <= heap_.front().time) return;
  std::pop_heap(heap_.begin(), heap_.end(), Later);
  heap_.back() = std::move(hit);
  std::push_heap(heap_.begin(), heap_.end(), Later);
}

void Keeper::AddRun(std::vector<Found> run) {
  if (run.empty()) return;
  if (full_ || size_ + run.size() >= max_) {
    for (Found& hit : run) Add(std::move(hit));
    return;
  }
  size_ += run.size();
  runs_.push_back(std::move(run));
  own_run_ = false;
}

void Keeper::MakeHeap() {
  heap_.reserve(max_);
  for (std::vector<Found>& run : runs_) {
    std::move(run.begin(), run.end(), std::back_inserter(heap_));
    std::vector<Found>().swap(run);
  }
  runs_.clear();
  own_run_ = false;
  std::make_heap(heap_.begin(), heap_.end(), Later);
  full_ = true;
}

int64_t Keeper::oldest() const {
  if (full_) return heap_.front().time;
  int64_t t = runs_.front().front().time;
  for (const std::vector<Found>& run : runs_) {
    for (const Found& hit : run) t = std::min(t, hit.time);
  }
  return t;
}

void Keeper::Clear() {
  std::vector<std::vector<Found>>().swap(runs_);
  std::vector<Found>().swap(heap_);
  size_ = 0;
  full_ = false;
  own_run_ = false;
}

std::vector<std::vector<Found>> Keeper::Take() {
  std::vector<std::vector<Found>> out;
  if (full_) {
    std::sort(heap_.begin(), heap_.end(), Earlier);
    out.push_back(std::exchange(heap_, {}));
  } else {
    // Lines of one log mostly come in order already: then the runs are
    // handed over as they are, else gathered and sorted.
    bool sorted = true;
    const Found* last = nullptr;
    for (const std::vector<Found>& run : runs_) {
      for (const Found& hit : run) {
        if (last != nullptr && Earlier(hit, *last)) sorted = false;
        last = &hit;
      }
    }
    out = std::exchange(runs_, {});
    if (!sorted) {
      std::vector<Found> all;
      all.reserve(size_);
      for (std::vector<Found>& run : out) {
        std::move(run.begin(), run.end(), std::back_inserter(all));
        std::vector<Found>().swap(run);
      }
      std::sort(all.begin(), all.end(), Earlier);
      out.clear();
      out.push_back(std::move(all));
    }
  }
  size_ = 0;
  full_ = false;
  own_run_ = false;
  return out;
}

}  // namespace korvantile::replay
