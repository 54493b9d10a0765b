// Group is one offender under one internal rule: its remembered lines
// sorted by time, then sequence number, the newest time ever filed, the
// points this offender needs and how many lines have a positive weight.
//
// The lines live in one vector with a moving start, so dropping the oldest
// lines (every new line may drop one) costs nothing per line: the vector is
// compacted only when more than half of it is dropped space. A late line is
// inserted in place by binary search.
//
// Owned by its rule; not safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/parse/fields.h"

namespace korvantile::eval {

struct Entry {
  int64_t t = 0;
  uint64_t seq = 0;
  int64_t weight = 0;
  std::string val;                      // the distinct value; empty without distinct
  const std::string* parser = nullptr;  // interned; null for negative weights
  parse::Fields fields;                 // light; holds the raw line; empty for negative weights
};

// What a window of one rule needs: its length, whether it counts distinct
// values, and the points.
struct WindowRule {
  int64_t window = 0;
  bool distinct = false;
};

class Group {
 public:
  size_t size() const { return v_.size() - head_; }
  bool empty() const { return size() == 0; }
  const Entry& operator[](size_t i) const { return v_[head_ + i]; }

  // The first entry with t >= time, and the first with t > time.
  size_t LowerBound(int64_t time) const;
  size_t UpperBound(int64_t time) const;

  // Files the entry after every entry of equal time and sequence number.
  void Insert(Entry e);
  // Drops the n oldest entries; gives the number dropped.
  size_t DropFront(size_t n);
  size_t DropBefore(int64_t time) { return DropFront(LowerBound(time)); }

  // The earliest end T in [from, to] of a window that holds `need` points
  // (distinct values for a distinct rule), trying the ends at stored lines.
  std::optional<int64_t> Scan(int64_t from, int64_t to, const WindowRule& r, int64_t need,
                              std::unordered_map<std::string_view, int>* seen) const;
  // Removes and gives the lines of the window ending at T when they hold
  // enough; lines of negative weight up to T + lateness take points back.
  std::vector<Entry> ConsumeAt(int64_t end, const WindowRule& r, int64_t need, int64_t lateness,
                               std::unordered_map<std::string_view, int>* seen);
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

  int64_t max_t = 0;
  int64_t count = 0;  // below 0: restored, -count saved, scale not yet asked
  int64_t accused = 0;

 private:
  std::vector<Entry> v_;
  size_t head_ = 0;
};

}  // namespace korvantile::eval
