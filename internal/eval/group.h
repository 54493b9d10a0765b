// Group is one offender under one internal rule: its remembered lines
// sorted by time, then sequence number, the newest time ever filed, the
// points this offender needs and how many lines have a positive weight.
//
// A recognised line is kept once however many internal rules count it: a
// Line record holds its time, sequence number, parser and text (see Line),
// and every entry that counts it refers to it. An Entry is a small plain
// value; the Group owns the references of the entries it holds.
//
// The entries live in one array with a moving start, so dropping the oldest
// lines (every new line may drop one) costs nothing per line: the array is
// compacted only when more than half of it is dropped space. A group of one
// entry (most offenders) holds it in place, without an allocation of its
// own. A late line is inserted in place by binary search.
//
// Owned by its rule; not safe for concurrent use (the reference counts are
// plain integers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "internal/eval/block_pool.h"
#include "internal/parse/fields.h"

namespace korvantile::eval {

// What the lines of one parser share, kept by the evaluator once per parser
// name: the interned name and, when the parser's captures can be derived
// from the raw line alone, light fields of its newest line (the model),
// whose expression derives them again. `decided` once it is known which.
struct LineSource {
  const std::string* parser = nullptr;
  std::optional<parse::Fields> model;
  bool decided = false;
  // Where the records of its lines come from; null: the thread's pool. The
  // same for every source of one evaluator, for its whole life.
  BlockArena* arena = nullptr;
};

// One line counted by the evaluator, shared by the entries of every
// internal rule that counts it, with its time and sequence number; not
// changed once made but for its count of references, freed with the last.
// Of three kinds:
// - derived: the raw line and its target follow the record, and the
//   captures are derived again by the expression of its source's model;
// - own: the record holds light fields of its own, which hold the line (a
//   parser whose captures cannot be derived from the raw line alone, or a
//   restored line no parser recognised);
// - bare: no text (a line of negative weight).
class Line {
 public:
  static Line* Bare(int64_t t, uint64_t seq);
  // A derived line of a source with a model.
  static Line* Derived(int64_t t, uint64_t seq, const LineSource* source, std::string_view raw,
                       std::string_view target);
  static Line* Own(int64_t t, uint64_t seq, const LineSource* source, parse::Fields fields);

  friend Line* Ref(Line* l) {
    ++l->refs_;
    return l;
  }
  friend void Unref(Line* l) {
    if (l != nullptr && --l->refs_ == 0) Free(l);
  }

  int64_t t() const { return t_; }
  uint64_t seq() const { return seq_; }
  // The interned parser name; null for a bare line.
  const std::string* parser() const { return source_ != nullptr ? source_->parser : nullptr; }
  bool bare() const { return kind_ == Kind::kBare; }
  std::string_view raw() const;
  std::string_view target() const;
  // Light fields of the line, as the evaluator was given them.
  parse::Fields Fields() const;
  // The fields the record holds: those of an own line, else null.
  const parse::Fields* OwnFields() const { return kind_ == Kind::kOwn ? &own() : nullptr; }

 private:
  enum class Kind : uint8_t { kBare, kDerived, kOwn };
  Line(Kind kind, int64_t t, uint64_t seq, const LineSource* source)
      : kind_(kind),
        in_arena_(source != nullptr && source->arena != nullptr),
        t_(t),
        seq_(seq),
        source_(source) {}
  // A record's bytes, from its source's arena when it has one.
  static void* Take(const LineSource* source, size_t n);
  static void Free(Line* l);
  const char* text() const { return reinterpret_cast<const char*>(this + 1); }
  const parse::Fields& own() const { return *reinterpret_cast<const parse::Fields*>(this + 1); }

  uint32_t refs_ = 1;
  uint32_t raw_size_ = 0;
  uint32_t target_size_ = 0;
  Kind kind_;
  // Its bytes are its source's arena's. Kept in the record, so that freeing
  // a line reads its source only then: a snapshot copy may free its lines
  // after the evaluator, and the sources with it, are gone.
  bool in_arena_;
  int64_t t_;
  uint64_t seq_;
  const LineSource* source_;
};
// The text or the fields follow the record, which is a few words: a million
// tracked offenders hold a million of them.
static_assert(sizeof(Line) == 40 && sizeof(Line) % alignof(parse::Fields) == 0);

// One line in one group. The line is a counted reference.
struct Entry {
  Line* line = nullptr;
  // The distinct value (empty without distinct): text the line holds, so it
  // lives as long as the line.
  const char* val_data = nullptr;
  uint32_t val_size : 31 = 0;
  // The line came older than what its group had seen (out of order).
  uint32_t late : 1 = 0;
  int32_t weight = 0;

  int64_t t() const { return line->t(); }
  uint64_t seq() const { return line->seq(); }
  std::string_view val() const { return {val_data, val_size}; }
  void SetVal(std::string_view v) {
    val_data = v.data();
    val_size = static_cast<uint32_t>(v.size());
  }
};
static_assert(std::is_trivially_copyable_v<Entry>);

// Points a restored entry's distinct value (of the field `distinct`; none
// when empty) at bytes equal to val that its line holds: in its raw text,
// its target, or the field derived again. False when the line holds no
// such bytes (a bare line of positive weight, or a value not its own).
bool HoldVal(Entry* e, std::string_view distinct, std::string_view val);

// Entries taken out of a group, with their references; released when it goes.
class Taken {
 public:
  Taken() = default;
  ~Taken() { Clear(); }
  Taken(Taken&& o) noexcept : v_(std::move(o.v_)) { o.v_.clear(); }
  Taken& operator=(Taken&& o) noexcept {
    if (this != &o) {
      Clear();
      v_ = std::move(o.v_);
      o.v_.clear();
    }
    return *this;
  }
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;

  bool empty() const { return v_.empty(); }
  size_t size() const { return v_.size(); }
  // Lets the entries go, keeping the room for the next ones.
  void Clear() {
    for (const Entry& e : v_) Unref(e.line);
    v_.clear();
  }
  const Entry& back() const { return v_.back(); }
  std::vector<Entry>::const_iterator begin() const { return v_.begin(); }
  std::vector<Entry>::const_iterator end() const { return v_.end(); }

 private:
  friend class Group;
  std::vector<Entry> v_;
};

// What a window of one rule needs: its length, whether it counts distinct
// values, and the points.
struct WindowRule {
  int64_t window = 0;
  bool distinct = false;
};

class Group {
 public:
  Group() = default;
  // A group moved from (a table's rebuild leaves one per group) holds
  // nothing to let go.
  ~Group() {
    if (cap_ != 0 || end_ != head_) Release();
  }
  Group(Group&& o) noexcept;
  Group& operator=(Group&& o) noexcept;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  size_t size() const { return end_ - head_; }
  bool empty() const { return size() == 0; }
  const Entry& operator[](size_t i) const { return data()[head_ + i]; }

  // The first entry with t >= time, and the first with t > time.
  size_t LowerBound(int64_t time) const;
  size_t UpperBound(int64_t time) const;

  // Files the entry after every entry of equal time and sequence number;
  // the group takes over the entry's reference to its line.
  void Insert(const Entry& e);
  // Drops the n oldest entries; gives the number dropped.
  size_t DropFront(size_t n);
  // Every line filed (most often its oldest is still within the window) is
  // checked against the oldest first, without a search.
  size_t DropBefore(int64_t time) {
    if (empty() || (*this)[0].t() >= time) return 0;
    return DropFront(LowerBound(time));
  }

  // The earliest end T in [from, to] of a window that holds `need` points
  // (distinct values for a distinct rule), trying the ends at stored lines.
  std::optional<int64_t> Scan(int64_t from, int64_t to, const WindowRule& r, int64_t need,
                              std::unordered_map<std::string_view, int>* seen) const;
  // Removes the lines of the window ending at T into *out (which is emptied
  // first, keeping its room) when they hold enough; lines of negative
  // weight up to T + lateness take points back.
  void ConsumeAt(int64_t end, const WindowRule& r, int64_t need, int64_t lateness,
                 std::unordered_map<std::string_view, int>* seen, Taken* out);
  // Whether every line of the window ending at T arrived in order.
  bool ArrivedInOrder(int64_t end, int64_t window) const;
  // The points of the entries at or after `start`: distinct values once
  // each for a distinct rule, negative weights only when counted; floored
  // at 0, with the first and last time counted.
  struct Tally {
    int64_t n = 0;
    int64_t first = 0;
    int64_t last = 0;
  };
  Tally TallyFrom(int64_t start, bool distinct, bool negative,
                  std::unordered_map<std::string_view, int>* seen) const;

  // The need to show before the offender's next line: a count below 0 is a
  // restored need whose counting scale is asked at that line.
  int64_t KnownNeed(int64_t fallback) const {
    return count >= 1 ? count : count < 0 ? -count : fallback;
  }

  // The entries of positive weight.
  int32_t accused() const { return accused_; }

  int64_t max_t = 0;
  int64_t count = 0;  // below 0: restored, -count saved, scale not yet asked

 private:
  const Entry* data() const { return cap_ == 0 ? &store_.one : store_.many; }
  Entry* data() { return cap_ == 0 ? &store_.one : store_.many; }
  size_t capacity() const { return cap_ == 0 ? 1 : cap_; }
  // Moves the entries to the start of an array of at least n (n >= size()).
  void Relocate(size_t n);
  void Release();

  // The one entry in place (cap_ == 0), or the array of cap_ entries.
  union Store {
    Store() : one() {}
    Entry one;
    Entry* many;
  } store_;
  int32_t accused_ = 0;
  uint32_t head_ = 0;
  uint32_t end_ = 0;
  uint32_t cap_ = 0;
};
// A group and its key fill a table node of 96 bytes with the allocator's word.
static_assert(sizeof(Group) == 56);

}  // namespace korvantile::eval
