/*
 * Reads the system's two clocks as nanosecond counts and derives whole seconds from the wall
 * reading.
 */
#include "internal/clock/clock.h"

#include <ctime>

namespace korvantile::clock {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t Read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

class System final : public Clock {
 public:
  int64_t NowUnixNanos() const override { return Read(CLOCK_REALTIME); }
  int64_t MonotonicNanos() const override { return Read(CLOCK_MONOTONIC); }
};

}  // namespace

int64_t Clock::NowUnixSeconds() const {
  const int64_t nanos = NowUnixNanos();
  int64_t seconds = nanos / kNanosPerSecond;
  // Division truncates toward zero, so a negative remainder needs one step down: -1 ns divides to
  // 0 and becomes -1.
  if (nanos % kNanosPerSecond < 0) --seconds;
  return seconds;
}

const Clock& SystemClock() {
  static const System kSystem;
  return kSystem;
}

}  // namespace korvantile::clock
