// PassTrace records what the main loop's passes spend on each step while a
// trace is being taken, and gives the trace in the Chrome trace-event JSON
// format (complete events, "ph": "X", times in microseconds) that a
// browser's trace viewer opens.
//
// Recording costs one atomic load per step while no trace is being taken.
// A trace holds at most kMaxEvents events; later ones are counted, not kept.
//
// Thread safety: Record runs on the main loop, Take on the profiler's task;
// mu_ guards the events, the flag is atomic. One Take at a time (the
// profiler serves one profile at a time).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"

namespace korvantile::agent {

class PassTrace {
 public:
  static constexpr size_t kMaxEvents = 200000;

  explicit PassTrace(const clock::Clock& clock = clock::SystemClock()) : clock_(clock) {}

  bool on() const { return on_.load(std::memory_order_relaxed); }
  const clock::Clock& clock() const { return clock_; }
  // Records one span of the named step (monotonic nanoseconds).
  void Record(std::string_view name, int64_t start, int64_t end);
  // Records for span (or until stop), then gives the trace as JSON.
  std::string Take(std::chrono::nanoseconds span, std::stop_token stop);

 private:
  struct Event {
    std::string_view name;  // a step name, static text
    int64_t start = 0;
    int64_t end = 0;
  };

  const clock::Clock& clock_;
  std::atomic<bool> on_{false};
  std::mutex mu_;
  std::vector<Event> events_;  // guarded by mu_
  int64_t dropped_ = 0;        // guarded by mu_
};

// Records the span from its making to its end as the named step when a
// trace is being taken; name must be a static text.
class TraceSpan {
 public:
  TraceSpan(PassTrace* trace, std::string_view name)
      : trace_(trace != nullptr && trace->on() ? trace : nullptr),
        name_(name),
        start_(trace_ != nullptr ? trace_->clock().MonotonicNanos() : 0) {}
  ~TraceSpan() {
    if (trace_ != nullptr) trace_->Record(name_, start_, trace_->clock().MonotonicNanos());
  }
  TraceSpan(const TraceSpan&) = delete;
  TraceSpan& operator=(const TraceSpan&) = delete;

 private:
  PassTrace* trace_;
  std::string_view name_;
  int64_t start_;
};

}  // namespace korvantile::agent
