/*
 * Keeps, for one offender, the time-ordered entries that a rule counts, and makes and frees the
 * shared line records they point to. Insert takes over one reference per entry; DropFront and
 * Release give references back, and ConsumeAt hands them to a Taken, so each reference has one
 * holder. Scan proposes the end of a window that holds enough points, and ConsumeAt counts that
 * window again before it removes anything. Live entries run from head_ up to end_, and the indexes
 * passed between methods are relative to head_.
 */
#include "internal/eval/group.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "internal/eval/block_pool.h"

namespace korvantile::eval {
namespace {

// The first array a group outgrowing its entry in place takes.
constexpr size_t kFirstArray = 2;
// An emptied group keeps an array up to this size, for the lines to come.
constexpr size_t kKeptEmpty = 16;

// cap_ has to stay the exact count given here, since GiveBlock is told the byte size again.
Entry* Allocate(size_t n) { return static_cast<Entry*>(TakeBlock(n * sizeof(Entry))); }
void Deallocate(Entry* p, size_t n) { GiveBlock(p, n * sizeof(Entry)); }

}  // namespace

Line* Line::Bare(int64_t t, uint64_t seq) {
  return new (TakeBlock(sizeof(Line))) Line(Kind::kBare, t, seq, nullptr);
}

void* Line::Take(const LineSource* source, size_t n) {
  return source != nullptr && source->arena != nullptr ? source->arena->Take(n) : TakeBlock(n);
}

Line* Line::Derived(int64_t t, uint64_t seq, const LineSource* source, std::string_view raw,
                    std::string_view target) {
  // Record, raw text and target share one block: texts of 100 and 10 bytes take 40 + 110 = 150.
  // Free works out the same sum, so the two must change together.
  void* at = Take(source, sizeof(Line) + raw.size() + target.size());
  Line* l = new (at) Line(Kind::kDerived, t, seq, source);
  l->raw_size_ = static_cast<uint32_t>(raw.size());
  l->target_size_ = static_cast<uint32_t>(target.size());
  // std::copy, not memcpy: an empty view may have no address at all.
  std::copy(target.begin(), target.end(),
            std::copy(raw.begin(), raw.end(), reinterpret_cast<char*>(l + 1)));
  return l;
}

Line* Line::Own(int64_t t, uint64_t seq, const LineSource* source, parse::Fields fields) {
  void* at = Take(source, sizeof(Line) + sizeof(parse::Fields));
  Line* l = new (at) Line(Kind::kOwn, t, seq, source);
  new (l + 1) parse::Fields(std::move(fields));
  return l;
}

void Line::Free(Line* l) {
  size_t size = sizeof(Line);
  switch (l->kind_) {
    case Kind::kOwn:
      std::launder(reinterpret_cast<parse::Fields*>(l + 1))->~Fields();
      size += sizeof(parse::Fields);
      break;
    case Kind::kDerived:
      size += size_t{l->raw_size_} + l->target_size_;
      break;
    case Kind::kBare:
      break;
  }
  BlockArena* arena = l->in_arena_ ? l->source_->arena : nullptr;
  l->~Line();
  if (arena != nullptr) {
    arena->Give(static_cast<void*>(l), size);
  } else {
    GiveBlock(static_cast<void*>(l), size);
  }
}

std::string_view Line::raw() const {
  switch (kind_) {
    case Kind::kDerived:
      return {text(), raw_size_};
    case Kind::kOwn:
      return own().raw();
    case Kind::kBare:
      break;
  }
  return {};
}

std::string_view Line::target() const {
  switch (kind_) {
    case Kind::kDerived:
      return {text() + raw_size_, target_size_};
    case Kind::kOwn:
      return own().target();
    case Kind::kBare:
      break;
  }
  return {};
}

parse::Fields Line::Fields() const {
  switch (kind_) {
    case Kind::kDerived:
      if (auto f = source_->model->LightFor(raw(), target())) return std::move(*f);
      return parse::Fields::Unparsed(raw());
    case Kind::kOwn:
      return own();
    case Kind::kBare:
      break;
  }
  return {};
}

bool HoldVal(Entry* e, std::string_view distinct, std::string_view val) {
  e->SetVal({});
  if (distinct.empty()) return true;
  if (e->line->bare()) return e->weight < 0;
  if (val.empty()) return false;
  // Any equal bytes will do, so the first occurrence is taken: "bob" in "login bob" is held at
  // offset 6. The view must point into the line and not at the caller's val, which may not live as
  // long.
  for (std::string_view held : {e->line->raw(), e->line->target()}) {
    if (size_t at = held.find(val); at != std::string_view::npos) {
      e->SetVal(held.substr(at, val.size()));
      return true;
    }
  }
  // A value of the decoded text that the line's own fields keep.
  if (const parse::Fields* own = e->line->OwnFields()) {
    if (std::string_view derived = own->Get(distinct); derived == val) {
      e->SetVal(derived);
      return true;
    }
  }
  return false;
}

Group::Group(Group&& o) noexcept
    : max_t(o.max_t),
      count(o.count),
      store_(o.store_),
      accused_(o.accused_),
      head_(o.head_),
      end_(o.end_),
      cap_(o.cap_) {
  // The other group must forget its entries, or its destructor would release the same references a
  // second time.
  o.accused_ = 0;
  o.head_ = o.end_ = o.cap_ = 0;
}

Group& Group::operator=(Group&& o) noexcept {
  if (this == &o) return *this;
  Release();
  max_t = o.max_t;
  count = o.count;
  accused_ = o.accused_;
  store_ = o.store_;
  head_ = o.head_;
  end_ = o.end_;
  cap_ = o.cap_;
  o.accused_ = 0;
  o.head_ = o.end_ = o.cap_ = 0;
  return *this;
}

// accused_ is left as it was, so a caller that keeps the group must set it, as move assignment
// does.
void Group::Release() {
  Entry* d = data();
  for (uint32_t i = head_; i < end_; ++i) Unref(d[i].line);
  if (cap_ != 0) Deallocate(store_.many, cap_);
  head_ = end_ = cap_ = 0;
}

void Group::Relocate(size_t n) {
  const size_t live = size();
  const Entry* from = data() + head_;
  if (n <= 1) {
    // The entry is copied out first: it may lie in the array about to be freed, and store_.one
    // shares its bytes with the array pointer.
    Entry one = live == 1 ? *from : Entry{};
    if (cap_ != 0) Deallocate(store_.many, cap_);
    store_.one = one;
    cap_ = 0;
  } else if (n == cap_) {
    // The same room: the live entries move down within it.
    std::memmove(static_cast<void*>(store_.many), from, live * sizeof(Entry));
  } else {
    Entry* to = Allocate(n);
    // Copied before store_.many is set, because an entry held in place occupies those same bytes.
    std::memcpy(static_cast<void*>(to), from, live * sizeof(Entry));
    if (cap_ != 0) Deallocate(store_.many, cap_);
    store_.many = to;
    cap_ = static_cast<uint32_t>(n);
  }
  head_ = 0;
  end_ = static_cast<uint32_t>(live);
}

size_t Group::LowerBound(int64_t time) const {
  const Entry* d = data();
  const Entry* it = std::partition_point(d + head_, d + end_,
                                         [time](const Entry& e) { return e.t() < time; });
  return static_cast<size_t>(it - d) - head_;
}

size_t Group::UpperBound(int64_t time) const {
  const Entry* d = data();
  const Entry* it = std::partition_point(d + head_, d + end_,
                                         [time](const Entry& e) { return e.t() <= time; });
  return static_cast<size_t>(it - d) - head_;
}

void Group::Insert(const Entry& e) {
  if (e.weight > 0) ++accused_;
  if (end_ == capacity()) {
    if (head_ > 0 && cap_ != 0 && size() < cap_ / 2) {
      Relocate(cap_);
    } else {
      Relocate(std::max(kFirstArray, 2 * capacity()));
    }
  }
  Entry* d = data();
  const int64_t t = e.t();
  const uint64_t seq = e.seq();
  if (head_ == end_ || d[end_ - 1].t() < t || (d[end_ - 1].t() == t && d[end_ - 1].seq() <= seq)) {
    d[end_++] = e;
    return;
  }
  Entry* at = std::partition_point(d + head_, d + end_, [t, seq](const Entry& x) {
    return x.t() < t || (x.t() == t && x.seq() <= seq);
  });
  std::memmove(static_cast<void*>(at + 1), at, static_cast<size_t>(d + end_ - at) * sizeof(Entry));
  *at = e;
  ++end_;
}

size_t Group::DropFront(size_t n) {
  n = std::min(n, size());
  if (n == 0) return 0;
  Entry* d = data();
  for (size_t i = 0; i < n; ++i) {
    const Entry& e = d[head_ + i];
    if (e.weight > 0) --accused_;
    Unref(e.line);  // frees the line now when no other rule holds it
  }
  head_ += static_cast<uint32_t>(n);
  if (head_ == end_) {
    head_ = end_ = 0;
    if (cap_ > kKeptEmpty) Relocate(0);
  } else if (cap_ != 0 && head_ > end_ / 2) {
    const size_t live = size();
    // At least as many slots are dropped as are live here, so the drops pay for the move. With
    // cap_ 64, 10 live entries go to an array of 10 (64 > 56), while 12 slide down within the old
    // one (64 is not above 64).
    Relocate(cap_ > 4 * live + kKeptEmpty ? std::max<size_t>(live, 1) : cap_);
  }
  return n;
}

std::optional<int64_t> Group::Scan(int64_t from, int64_t to, const WindowRule& r, int64_t need,
                                   std::unordered_map<std::string_view, int>* seen) const {
  const size_t n = size();
  // A window includes both its ends. Starting one window before `from` fills the sum with older
  // lines that count but are not themselves tried as ends.
  size_t i = LowerBound(from - r.window);
  int64_t sum = 0;
  int64_t distinct = 0;
  // The keys are views into the lines' text, so none may remain from an earlier call, whose lines
  // may be freed by now.
  if (r.distinct) seen->clear();
  // With window 10, need 3 and weight 1 at times 0, 5, 12 and 14, the line at 0 leaves when 12 is
  // reached and the sum is 2; at 14 it is 3, so 14 is returned.
  for (size_t j = i; j < n; ++j) {
    const Entry& ej = (*this)[j];
    if (ej.t() > to) return std::nullopt;
    while (i < j && (*this)[i].t() < ej.t() - r.window) {
      const Entry& ei = (*this)[i];
      sum -= ei.weight;
      if (r.distinct && --(*seen)[ei.val()] == 0) --distinct;
      ++i;
    }
    sum += ej.weight;
    if (r.distinct && ++(*seen)[ej.val()] == 1) ++distinct;
    if (ej.t() >= from && (r.distinct ? distinct >= need : sum >= need)) return ej.t();
  }
  return std::nullopt;
}

void Group::ConsumeAt(int64_t end, const WindowRule& r, int64_t need, int64_t lateness,
                      std::unordered_map<std::string_view, int>* seen, Taken* out) {
  out->Clear();
  const size_t lo = LowerBound(end - r.window);
  const size_t hi = UpperBound(end);
  if (lo >= hi) return;
  int64_t sum = 0;
  for (size_t k = lo; k < hi; ++k) sum += (*this)[k].weight;
  if (lateness > 0) {
    // Beyond the end only lines that take points back count, and they stay in the group: a sum of
    // 3 with one -1 line in this span becomes 2, short of a need of 3, and nothing is taken.
    for (size_t k = hi; k < size() && (*this)[k].t() <= end + lateness; ++k) {
      if ((*this)[k].weight < 0) sum += (*this)[k].weight;
    }
  }
  bool enough = sum >= need;
  if (r.distinct) {
    seen->clear();
    for (size_t k = lo; k < hi; ++k) (*seen)[(*this)[k].val()] = 1;
    enough = static_cast<int64_t>(seen->size()) >= need;
  }
  if (!enough) return;
  Entry* d = data();
  Entry* first = d + head_ + lo;
  Entry* last = d + head_ + hi;
  // The references pass to out with the entries, so no count changes; the copy must come before
  // the memmove below overwrites the range.
  out->v_.assign(first, last);
  for (const Entry& e : out->v_) {
    if (e.weight > 0) --accused_;
  }
  std::memmove(static_cast<void*>(first), last, static_cast<size_t>(d + end_ - last) * sizeof(Entry));
  end_ -= static_cast<uint32_t>(hi - lo);
  if (head_ == end_) head_ = end_ = 0;
}

// A window without lines counts as in order.
bool Group::ArrivedInOrder(int64_t end, int64_t window) const {
  for (size_t k = LowerBound(end - window), hi = UpperBound(end); k < hi; ++k) {
    if ((*this)[k].late) return false;
  }
  return true;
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
        // A repeated value moves neither the count nor the times: values a, b, a at 1, 2, 3 give n
        // 2, first 1 and last 2.
        if (!seen->emplace(e.val(), 1).second) continue;
        out.n += 1;
      } else {
        out.n += e.weight;
      }
      if (!any) out.first = e.t();
      out.last = std::max(out.last, e.t());
      any = true;
    } else if (negative) {
      out.n += e.weight;
    }
  }
  if (out.n < 0) out.n = 0;
  return out;
}

}  // namespace korvantile::eval
