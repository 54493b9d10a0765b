// Clock is the one source of time in the system: wall time for what is
// recorded and shown, a monotonic clock for measuring spans. Code takes a
// `const Clock&` so that tests can set the time (see FakeClock).
//
// Contract: NowUnixNanos is nanoseconds since the Unix epoch (may jump when
// the system clock is set); MonotonicNanos never goes backwards and has an
// arbitrary origin. Implementations are safe to call from any thread.
#pragma once

#include <cstdint>

namespace korvantile::clock {

class Clock {
 public:
  virtual ~Clock() = default;

  virtual int64_t NowUnixNanos() const = 0;
  virtual int64_t MonotonicNanos() const = 0;

  // Whole seconds since the epoch, rounded toward minus infinity.
  int64_t NowUnixSeconds() const;
};

// The real clock (CLOCK_REALTIME and CLOCK_MONOTONIC); lives for the whole
// program.
const Clock& SystemClock();

}  // namespace korvantile::clock
