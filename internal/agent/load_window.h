// LoadWindow keeps the recent samples of one ever-growing counter (lines
// read, hits, bans) and gives its growth per minute over the last 1, 5 and
// 15 minutes, the way a load average reads.
//
// It holds every sample of the last 15 minutes plus the newest one older
// than that, so a rate always has a sample at or before its window's start
// once the agent has run that long. Before a window has passed since the
// first sample, its rate is taken against the first sample but still
// divided by the whole window, so it reads low rather than high.
//
// Thread safety: none; it belongs to the main loop's housekeeping.
#pragma once

#include <cstdint>
#include <deque>

#include "internal/store/health.h"

namespace korvantile::agent {

class LoadWindow {
 public:
  // The longest window: older samples are dropped but for the newest of them.
  static constexpr int64_t kSpanNanos = 15 * 60 * 1'000'000'000ll;

  // Appends the counter's value at now (Unix nanoseconds).
  void Add(int64_t now, int64_t value);
  // The value of the first sample taken at or after the instant; the newest
  // value when every sample is older; 0 with none.
  int64_t At(int64_t instant) const;
  // The growth per minute over 1, 5 and 15 minutes up to now, with current
  // the counter's value now.
  store::LoadAvg Load(int64_t now, int64_t current) const;

 private:
  struct Sample {
    int64_t at = 0;
    int64_t value = 0;
  };
  std::deque<Sample> samples_;  // in time order
};

}  // namespace korvantile::agent
