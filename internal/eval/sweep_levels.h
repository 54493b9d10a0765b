// SweepLevels tells a sweep which buckets of a rule's group table may hold
// a group old enough to go, a byte per bucket: a lower bound of the newest
// line times of the bucket's groups, in steps of kLevelStep above a base
// that moves on with the sweeps. A sweep reads the bytes in order and looks
// into a bucket only when its bound lies before the cut, so offenders whose
// windows are not over cost an idle sweep a byte each instead of a walk
// over their groups, and the table holds one byte per bucket more.
//
// A bound is never above the truth: a group made lowers its bucket's, a
// group whose newest line moves on leaves it low (one needless look, after
// which the look sets it exact), and a rehash (the bucket count or the
// table's layout changed) marks every bucket for a look. Bounds beyond what a byte reaches (about
// two hours of steps) are held at its top, so such a bucket is looked into
// about once an hour, when the base has moved up to it.
//
// Plain data of its rule, used by the owner's task alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvantile::eval {

// The width of a level: the sweep's own period, so that a bucket whose
// bound shares the cut's step is looked into needlessly at most once more.
inline constexpr int64_t kLevelStep = 30'000'000'000;

class SweepLevels {
 public:
  // Notes a group with its newest line at t filed in bucket b of a table
  // of n buckets laid out as `layout` says (a count its rebuilds move on).
  void Note(size_t n, size_t b, int64_t t, uint64_t layout = 0);
  // Before a walk of a table of n buckets with this cut: the base moved up
  // when the cut has gone well past it.
  void Advance(size_t n, int64_t cut, uint64_t layout = 0);
  // Whether bucket b may hold a group whose newest line is before cut.
  bool Due(size_t b, int64_t cut) const { return level_[b] < Below(cut); }
  // The lower bound bucket b holds (INT64_MAX for an empty bucket).
  int64_t Bound(size_t b) const { return BoundOf(level_[b]); }
  // The first bucket of [from, to) that may hold a group whose newest line
  // is before cut (to when none), with *oldest lowered to the bounds of the
  // buckets passed on the way.
  size_t NextDue(size_t from, size_t to, int64_t cut, int64_t* oldest) const;
  // Bucket b after a look: the oldest newest line of the groups it kept,
  // INT64_MAX when none.
  void Set(size_t b, int64_t oldest);

 private:
  // 0: anything (before the base's first step); 1 to kTop: at or after
  // base + level steps; kEmpty: no group.
  static constexpr uint8_t kTop = 254;
  static constexpr uint8_t kEmpty = 255;
  // The base moves on once the cut is this many steps above it.
  static constexpr int64_t kAdvanceAt = 128;

  uint8_t LevelOf(int64_t t) const;
  int64_t BoundOf(uint8_t level) const;
  // The levels below this are due at cut.
  uint8_t Below(int64_t cut) const;
  // A table rehashed since the bytes were laid out: every bucket is looked at.
  void Fit(size_t n, uint64_t layout);

  std::vector<uint8_t> level_;
  uint64_t layout_ = 0;
  int64_t base_ = 0;
  bool based_ = false;
};

}  // namespace korvantile::eval
