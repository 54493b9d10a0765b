// Short text forms of byte counts, durations and errors for the agent's log
// attributes, and the limiter that lets a repeated warning through at most
// once per hour per key, with the warning built on it (a failing flush of
// enforcement).
//
// Thread safety: the text forms are pure; OncePerHour guards its table with
// its own lock and may be used from any task.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/clock/clock.h"
#include "internal/duration/duration.h"
#include "internal/errors/error.h"
#include "internal/log/log.h"

namespace korvantile::agent {

// "1.5GB", "12.0MB", "1.5KB" (one decimal, powers of 1024), or "1023B".
std::string HumanBytes(uint64_t bytes);
// "1m30s" from a minute, "59s" from a second, "250ms" below.
inline std::string CompactDur(int64_t nanos) { return duration::Compact(nanos); }
// The text up to its first newline, or all of it.
std::string_view FirstLine(std::string_view text);

// Says yes to a key at most once per hour.
class OncePerHour {
 public:
  // When the table holds more than this many keys as a new one is recorded,
  // it is emptied first: the table stays small whatever the keys are.
  static constexpr size_t kMaxKeys = 64;

  explicit OncePerHour(const clock::Clock& clock) : clock_(clock) {}

  // True when key was not said in the last hour (and records now for it).
  bool Say(const std::string& key);

  // Logs ERROR "applying enforcement failed" with err unless the same error
  // text was logged less than an hour ago.
  void SayEnforceFailed(const log::Logger& logger, const errors::Error& err);

 private:
  const clock::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> said_;  // key -> monotonic nanos; guarded by mu_
};

}  // namespace korvantile::agent
