/*
 * Turns samples of a counter into growth per minute: Add appends and prunes, At searches by time,
 * and Load divides the differences.
 */
#include "internal/agent/load_window.h"

#include <algorithm>

namespace korvantile::agent {
namespace {

constexpr int64_t kMinuteNanos = 60'000'000'000;
constexpr int64_t kWindowMinutes[] = {1, 5, 15};

}  // namespace

void LoadWindow::Add(int64_t now, int64_t value) {
  samples_.push_back({now, value});
  const int64_t cutoff = now - kSpanNanos;
  while (samples_.size() > 1 && samples_[1].at < cutoff) samples_.pop_front();
}

int64_t LoadWindow::At(int64_t instant) const {
  if (samples_.empty()) return 0;
  // The binary search relies on Add being called with times that never go back.
  auto first = std::lower_bound(samples_.begin(), samples_.end(), instant,
                                [](const Sample& s, int64_t t) { return s.at < t; });
  return first == samples_.end() ? samples_.back().value : first->value;
}

store::LoadAvg LoadWindow::Load(int64_t now, int64_t current) const {
  store::LoadAvg load{};
  for (size_t i = 0; i < load.size(); ++i) {
    const int64_t minutes = kWindowMinutes[i];
    // With current 130 and a value of 30 five minutes ago, the second entry is (130 - 30) / 5 =
    // 20.
    load[i] = static_cast<double>(current - At(now - minutes * kMinuteNanos)) /
              static_cast<double>(minutes);
  }
  return load;
}

}  // namespace korvantile::agent
