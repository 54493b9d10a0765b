// Keeper holds the newest hits of a replay within a cap: while it has room
// every hit is kept; once full, a hit newer than the oldest one kept takes
// that one's place and every offer past the cap counts as dropped. Among
// hits of the same time as the oldest kept, the one offered first stays.
//
// Hits are offered in the run's order, numbered (Found::seq) as they come.
// Below the cap they are kept as the runs they were offered in (a matched
// batch's vector is kept whole, never copied hit by hit). Once the cap is
// reached they are ordered by time, then by sequence number, in a min-heap
// whose top is the oldest hit kept; an offer then costs a logarithmic number
// of steps.
//
// Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/replay/match_pool.h"

namespace korvantile::replay {

// The cap when the caller names none.
inline constexpr int64_t kDefaultMaxEvents = 500000;

class Keeper {
 public:
  // A cap of zero or less means kDefaultMaxEvents.
  explicit Keeper(int64_t max);

  void Add(Found hit);
  // Offers every hit of run, in order.
  void AddRun(std::vector<Found> run);

  // Whether n hits more would all be kept, nothing dropped for the cap.
  bool Fits(size_t n) const { return !full_ && size_ + n < max_; }
  int64_t dropped() const { return dropped_; }
  bool empty() const { return size_ == 0; }
  // The time of the oldest hit kept; the keeper must not be empty.
  int64_t oldest() const;
  // Hands the kept hits over in order of time and sequence number, as runs
  // to be taken one after the other, and leaves none.
  std::vector<std::vector<Found>> Take();
  // Frees every kept hit unordered (a run that judged them where they lie
  // needs them no more), and leaves none.
  void Clear();

 private:
  // Turns the runs into the heap, once the cap is reached.
  void MakeHeap();

  size_t max_;
  size_t size_ = 0;                       // hits kept
  std::vector<std::vector<Found>> runs_;  // below the cap: in the order offered
  bool own_run_ = false;                  // the last run is the keeper's, taking Add's hits
  std::vector<Found> heap_;               // once full: a heap under Later, the oldest on top
  bool full_ = false;
  int64_t dropped_ = 0;
};

}  // namespace korvantile::replay
