#include "internal/eval/sweep_levels.h"

#include <algorithm>

namespace korvantile::eval {

void SweepLevels::Fit(size_t n, uint64_t layout) {
  if (level_.size() == n && layout_ == layout) return;
  level_.assign(n, 0);
  layout_ = layout;
}

uint8_t SweepLevels::LevelOf(int64_t t) const {
  if (!based_ || t <= base_) return 0;
  const uint64_t steps = (static_cast<uint64_t>(t) - static_cast<uint64_t>(base_)) / kLevelStep;
  return static_cast<uint8_t>(std::min<uint64_t>(steps, kTop));
}

void SweepLevels::Note(size_t n, size_t b, int64_t t, uint64_t layout) {
  Fit(n, layout);
  if (!based_) {
    // The first group: the base a little before it, for the lines just older.
    base_ = t - kAdvanceAt / 2 * kLevelStep;
    based_ = true;
  }
  level_[b] = std::min(level_[b], LevelOf(t));
}

void SweepLevels::Advance(size_t n, int64_t cut, uint64_t layout) {
  Fit(n, layout);
  if (!based_ || cut <= base_ || (cut - base_) / kLevelStep < kAdvanceAt) return;
  // The cut a step above the new base: what is due still reads as due.
  const int64_t by = (cut - base_) / kLevelStep - 1;
  base_ += by * kLevelStep;
  for (uint8_t& l : level_) {
    if (l != kEmpty) l = static_cast<uint8_t>(l > by ? l - by : 0);
  }
}

int64_t SweepLevels::BoundOf(uint8_t level) const {
  if (level == kEmpty) return INT64_MAX;
  if (level == 0) return INT64_MIN;
  return base_ + level * kLevelStep;
}

uint8_t SweepLevels::Below(int64_t cut) const {
  if (!based_) return kEmpty;
  if (cut <= base_) return 1;
  // base + level steps < cut: the level is below the steps to the cut, rounded up.
  const uint64_t above = static_cast<uint64_t>(cut) - static_cast<uint64_t>(base_);
  return static_cast<uint8_t>(std::min<uint64_t>((above + kLevelStep - 1) / kLevelStep, kEmpty));
}

size_t SweepLevels::NextDue(size_t from, size_t to, int64_t cut, int64_t* oldest) const {
  const uint8_t below = Below(cut);
  uint8_t least = kEmpty;
  size_t b = from;
  for (; b < to && level_[b] >= below; ++b) least = std::min(least, level_[b]);
  *oldest = std::min(*oldest, BoundOf(least));
  return b;
}

void SweepLevels::Set(size_t b, int64_t oldest) {
  level_[b] = oldest == INT64_MAX ? kEmpty : LevelOf(oldest);
}

}  // namespace korvantile::eval
