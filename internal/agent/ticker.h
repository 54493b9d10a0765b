// Ticker gives the main loop's tick times on a fixed grid (monotonic
// nanoseconds) without letting ticks pile up: a tick that comes due while a
// pass runs waits, the ones after it are dropped, and the next after that
// keeps to the grid.
//
// A plain value owned by the main loop.
#pragma once

#include <cstdint>

namespace korvantile::agent {

class Ticker {
 public:
  Ticker(int64_t start, int64_t period)
      : period_(period > 0 ? period : 1), next_(start + period_) {}

  // When the next tick is due.
  int64_t Due() const { return next_; }
  // Takes the due tick at now (now >= Due()); the next is the first grid
  // point after now.
  void Take(int64_t now) {
    next_ += period_;
    if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
  }

 private:
  int64_t period_;
  int64_t next_;
};

}  // namespace korvantile::agent
