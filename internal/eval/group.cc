#include "internal/eval/group.h"

#include <algorithm>

namespace korvantile::eval {

size_t Group::LowerBound(int64_t time) const {
  auto it = std::partition_point(v_.begin() + static_cast<ptrdiff_t>(head_), v_.end(),
                                 [time](const Entry& e) { return e.t < time; });
  return static_cast<size_t>(it - v_.begin()) - head_;
}

size_t Group::UpperBound(int64_t time) const {
  auto it = std::partition_point(v_.begin() + static_cast<ptrdiff_t>(head_), v_.end(),
                                 [time](const Entry& e) { return e.t <= time; });
  return static_cast<size_t>(it - v_.begin()) - head_;
}

void Group::Insert(Entry e) {
  if (e.weight > 0) ++accused;
  if (v_.empty() || v_.back().t < e.t || (v_.back().t == e.t && v_.back().seq <= e.seq) ||
      head_ == v_.size()) {
    v_.push_back(std::move(e));
    return;
  }
  auto it = std::partition_point(
      v_.begin() + static_cast<ptrdiff_t>(head_), v_.end(),
      [&e](const Entry& x) { return x.t < e.t || (x.t == e.t && x.seq <= e.seq); });
  v_.insert(it, std::move(e));
}

size_t Group::DropFront(size_t n) {
  n = std::min(n, size());
  for (size_t i = 0; i < n; ++i) {
    Entry& e = v_[head_ + i];
    if (e.weight > 0) --accused;
    e = Entry{};  // frees the line now
  }
  head_ += n;
  if (head_ == v_.size()) {
    v_.clear();
    head_ = 0;
    if (v_.capacity() > 64) v_.shrink_to_fit();
  } else if (head_ > v_.size() / 2) {
    v_.erase(v_.begin(), v_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
    if (v_.capacity() > 4 * v_.size() + 16) v_.shrink_to_fit();
  }
  return n;
}

std::optional<int64_t> Group::Scan(int64_t from, int64_t to, const WindowRule& r, int64_t need,
                                   std::unordered_map<std::string_view, int>* seen) const {
  const size_t n = size();
  size_t i = LowerBound(from - r.window);
  int64_t sum = 0;
  int64_t distinct = 0;
  if (r.distinct) seen->clear();
  for (size_t j = i; j < n; ++j) {
    const Entry& ej = (*this)[j];
    if (ej.t > to) return std::nullopt;
    while (i < j && (*this)[i].t < ej.t - r.window) {
      const Entry& ei = (*this)[i];
      sum -= ei.weight;
      if (r.distinct && --(*seen)[ei.val] == 0) --distinct;
      ++i;
    }
    sum += ej.weight;
    if (r.distinct && ++(*seen)[ej.val] == 1) ++distinct;
    if (ej.t >= from && (r.distinct ? distinct >= need : sum >= need)) return ej.t;
  }
  return std::nullopt;
}

std::vector<Entry> Group::ConsumeAt(int64_t end, const WindowRule& r, int64_t need,
                                    int64_t lateness,
                                    std::unordered_map<std::string_view, int>* seen) {
  const size_t lo = LowerBound(end - r.window);
  const size_t hi = UpperBound(end);
  if (lo >= hi) return {};
  int64_t sum = 0;
  for (size_t k = lo; k < hi; ++k) sum += (*this)[k].weight;
  if (lateness > 0) {
    for (size_t k = hi; k < size() && (*this)[k].t <= end + lateness; ++k) {
      if ((*this)[k].weight < 0) sum += (*this)[k].weight;
    }
  }
  bool enough = sum >= need;
  if (r.distinct) {
    seen->clear();
    for (size_t k = lo; k < hi; ++k) (*seen)[(*this)[k].val] = 1;
    enough = static_cast<int64_t>(seen->size()) >= need;
  }
  if (!enough) return {};
  std::vector<Entry> out;
  out.reserve(hi - lo);
  auto first = v_.begin() + static_cast<ptrdiff_t>(head_ + lo);
  auto last = v_.begin() + static_cast<ptrdiff_t>(head_ + hi);
  for (auto it = first; it != last; ++it) {
    if (it->weight > 0) --accused;
    out.push_back(std::move(*it));
  }
  v_.erase(first, last);
  if (head_ == v_.size()) {
    v_.clear();
    head_ = 0;
  }
  return out;
}

Group::Tally Group::TallyFrom(int64_t start, bool distinct, bool negative,
                              std::unordered_map<std::string_view, int>* seen) const {
  Tally out;
  if (distinct) seen->clear();
  bool any = false;
  for (size_t k = LowerBound(start); k < size(); ++k) {
    const Entry& e = (*this)[k];
    if (e.weight > 0) {
      if (distinct) {
        if (!seen->emplace(e.val, 1).second) continue;
        out.n += 1;
      } else {
        out.n += e.weight;
      }
      if (!any) out.first = e.t;
      out.last = std::max(out.last, e.t);
      any = true;
    } else if (negative) {
      out.n += e.weight;
    }
  }
  if (out.n < 0) out.n = 0;
  return out;
}

}  // namespace korvantile::eval
