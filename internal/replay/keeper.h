// Keeper holds the newest hits of a replay within a cap: while it has room
// every event is kept; once full, an event newer than the oldest one kept
// takes that one's place and every offer past the cap counts as dropped.
// Among events of the same time as the oldest kept, the one offered first
// stays. Once the cap is reached, events are ordered by time, then by
// sequence number, in a min-heap whose top is the oldest event kept; an offer
// then costs a logarithmic number of steps, and one below the cap a single
// append.
//
// Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <deque>

#include "internal/eval/event.h"

namespace korvantile::replay {

// The cap when the caller names none.
inline constexpr int64_t kDefaultMaxEvents = 500000;

class Keeper {
 public:
  // A cap of zero or less means kDefaultMaxEvents.
  explicit Keeper(int64_t max);

  void Add(eval::Event ev);

  int64_t dropped() const { return dropped_; }
  bool empty() const { return events_.empty(); }
  // The time of the oldest event kept; the keeper must not be empty.
  int64_t oldest() const;
  // Hands the kept events over, in no particular order, and leaves none.
  std::deque<eval::Event> Take();

 private:
  size_t max_;
  // Once full, a heap under Later: the oldest on top. A deque grows by
  // blocks, never by copying all it holds into a buffer twice as large.
  std::deque<eval::Event> events_;
  int64_t dropped_ = 0;
};

}  // namespace korvantile::replay
