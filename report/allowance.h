// Allowance keeps the report sender within the reporting service's daily
// quota: it counts the reports accepted since the day began, stops at the
// configured daily limit, follows the figures the service returns with each
// answer, and once the service says nothing remains lets one report through
// per probe interval to learn whether the quota came back. A day is a UTC
// day unless the service names another reset time. Nothing is stored: a
// restart begins a fresh count.
//
// Not safe for concurrent use: its one owner (the sender) calls it under
// its own lock.
#pragma once

#include <chrono>
#include <cstdint>

#include "report/reset.h"

namespace korvantile::report {

class Allowance {
 public:
  // limit: reports a day (0 or less: none by count, and without auto
  // nothing at all); auto_limit: follow the service's own figure; probe:
  // the wait between probes while spent (0 or less: 300 s).
  Allowance(int64_t limit, bool auto_limit, std::chrono::seconds probe = std::chrono::seconds(0))
      : limit_(limit), auto_(auto_limit), probe_(probe) {}

  // A limit by count, or the service's figure, is in force.
  bool Configured() const { return auto_ || limit_ > 0; }
  // Whether one more report may be tried now.
  bool Allow(Time now);
  // One report was accepted.
  void Sent(Time now);
  // An answer's figures: remaining (below 0: not said), the service's limit
  // (below 1: not said) and its reset time (zero or past: ignored).
  void Observe(Time now, int64_t remaining, int64_t limit, Time reset_at);
  // The service said the quota is spent.
  void Exhausted(Time now, Time reset_at);
  // When the current day ends.
  Time ResetsAt(Time now);

  int64_t limit() const { return limit_; }
  int64_t sent() const { return sent_; }
  int64_t remaining() const { return remaining_; }

 private:
  void Rollover(Time now);
  bool Spent() const { return (limit_ > 0 && sent_ >= limit_) || (told_ && remaining_ < 1); }

  int64_t limit_;
  bool auto_;
  std::chrono::seconds probe_;
  int64_t sent_ = 0;
  Time last_probe_{};
  Time reset_at_{};
  int64_t remaining_ = 0;
  bool told_ = false;
};

}  // namespace korvantile::report
