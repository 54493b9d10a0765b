/*
 * Collects timed events for a chosen span and returns them as trace-event JSON. Take empties the
 * buffer and switches recording on, waits, then switches it off and takes the events out; Record
 * adds to the buffer only in between. Both hold mu_ while they touch the buffer, the drop count or
 * the switch.
 */
#include "internal/agent/pass_trace.h"

#include <unistd.h>

#include <condition_variable>

#include <nlohmann/json.hpp>

namespace korvantile::agent {

void PassTrace::Record(std::string_view name, int64_t start, int64_t end) {
  std::lock_guard lock(mu_);
  if (!on_.load(std::memory_order_relaxed)) return;
  // A full buffer keeps the earliest events and only counts later ones.
  if (events_.size() >= kMaxEvents) {
    ++dropped_;
    return;
  }
  events_.push_back({name, start, end});
}

std::string PassTrace::Take(std::chrono::nanoseconds span, std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    events_.clear();
    dropped_ = 0;
    on_.store(true);
  }
  {
    std::mutex wait_mu;
    std::condition_variable_any cv;
    std::unique_lock lock(wait_mu);
    // The predicate is always false, so a spurious wakeup cannot end the wait; only the span or a
    // stop request does. mu_ is free meanwhile, which lets Record run.
    cv.wait_for(lock, stop, span, [] { return false; });
  }
  std::vector<Event> events;
  int64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    on_.store(false);
    events.swap(events_);
    dropped = dropped_;
  }
  nlohmann::json list = nlohmann::json::array();
  const int pid = ::getpid();
  for (const Event& e : events) {
    list.push_back({{"name", e.name},
                    {"cat", "main loop"},
                    {"ph", "X"},
                    {"ts", static_cast<double>(e.start) / 1000.0},
                    {"dur", static_cast<double>(e.end - e.start) / 1000.0},
                    {"pid", pid},
                    {"tid", 1}});
  }
  nlohmann::json out = {{"traceEvents", std::move(list)},
                        {"displayTimeUnit", "ms"},
                        {"otherData", {{"dropped_events", dropped}}}};
  return out.dump();
}

}  // namespace korvantile::agent
