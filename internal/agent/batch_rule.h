// The main loop's commit rule: when a pass commits its open batch, and how
// the batch size follows the time commits take.
//
// A batch stays open only while it holds fewer writes than the batch size,
// less than a second has passed since the last commit and enforcement has
// nothing staged; otherwise the pass commits. The size starts at 1000 and is
// always 1000 doubled or halved a whole number of times, between 125 and
// 128000: a commit slower than 25 ms doubles it (below 100000), one faster
// than 5 ms halves it (above 200). An idle agent still commits once a second,
// and its size falls to 125 within a few seconds.
//
// A plain value owned by the main loop.
#pragma once

#include <cstdint>

namespace korvantile::agent {

class BatchRule {
 public:
  static constexpr int64_t kStartSize = 1000;
  static constexpr int64_t kMinSize = 125;
  static constexpr int64_t kMaxSize = 128000;
  // A batch is never held open longer than this after the last commit.
  static constexpr int64_t kMaxOpenNanos = 1'000'000'000;
  // Commit times that move the size, and the sizes beyond which they stop.
  static constexpr int64_t kSlowCommitNanos = 25'000'000;
  static constexpr int64_t kFastCommitNanos = 5'000'000;
  static constexpr int64_t kGrowBelow = 100000;
  static constexpr int64_t kShrinkAbove = 200;

  int64_t size() const { return size_; }

  // Whether the pass must commit now.
  bool ShouldCommit(int64_t writes, int64_t since_last_commit_nanos,
                    bool enforcement_pending) const {
    return writes >= size_ || since_last_commit_nanos >= kMaxOpenNanos || enforcement_pending;
  }

  // Moves the size after a successful commit that took `took_nanos`.
  void Committed(int64_t took_nanos) {
    if (took_nanos > kSlowCommitNanos && size_ < kGrowBelow) {
      size_ *= 2;
    } else if (took_nanos < kFastCommitNanos && size_ > kShrinkAbove) {
      size_ /= 2;
    }
  }

 private:
  int64_t size_ = kStartSize;
};

}  // namespace korvantile::agent
