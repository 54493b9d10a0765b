// FakeClock is a Clock that tests move by hand.
//
// Contract: it starts at the wall time given and at monotonic time 0. Set
// moves the wall time only (monotonic time stays, as when an operator sets
// the system clock); Advance moves both by the same amount (negative amounts
// are refused for the monotonic part: it stays). Thread-safe: both readings
// are std::atomic, so readers on other threads see each update whole; a
// reader may see an Advance's wall part before its monotonic part.
#pragma once

#include <atomic>
#include <cstdint>

#include "internal/clock/clock.h"

namespace korvantile::clock {

class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t unix_nanos = 0) : wall_(unix_nanos) {}

  int64_t NowUnixNanos() const override { return wall_.load(); }
  int64_t MonotonicNanos() const override { return monotonic_.load(); }

  void Set(int64_t unix_nanos) { wall_.store(unix_nanos); }
  void Advance(int64_t nanos);

 private:
  std::atomic<int64_t> wall_;
  std::atomic<int64_t> monotonic_{0};
};

}  // namespace korvantile::clock
