/*
 * Moves wall time by any amount, monotonic time only forwards.
 */
#include "internal/clock/fake_clock.h"

namespace korvantile::clock {

void FakeClock::Advance(int64_t nanos) {
  wall_.fetch_add(nanos);
  if (nanos > 0) monotonic_.fetch_add(nanos);
}

}  // namespace korvantile::clock
