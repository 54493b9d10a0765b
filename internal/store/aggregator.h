// Aggregator keeps the counts the agent's heartbeat carries (Aggregates,
// without the report counts, which it leaves at 0) up to date without
// counting the whole history each time: about once an hour it computes them
// in full (anchoring) and in between brings them forward from the rows that
// changed since its last computation (stepping), so a step costs what
// changed, not the size of the table.
//
// A step does not see a sanction that changes after it was counted (an
// extension, a start in the future at its arrival); the hourly anchor
// corrects that, and a step that would drive a count below zero anchors at
// once instead.
//
// Threads: an Aggregator and its view belong to the one task that runs
// Next; computations must not overlap.
#pragma once

#include <cstdint>

#include "internal/errors/error.h"
#include "internal/store/health.h"
#include "internal/store/store.h"
#include "internal/store/time.h"

namespace korvantile::store {

class Aggregator {
 public:
  // The counts of one computation; full when it anchored.
  struct Outcome {
    Aggregates aggregates;
    bool full = false;
  };

  // Reads through `view`, which must outlive the Aggregator; mark it
  // detect-only first on a machine that observes.
  explicit Aggregator(Store& view) : s_(view) {}

  // Brings the counts up to now. A failed computation changes nothing and
  // returns its error; the counts of the last good one stay readable
  // through Last().
  errors::Result<Outcome> Next(Time now);
  const Aggregates& Last() const { return agg_; }

  // Takes up counts another Aggregator computed (its Last(), as a heartbeat
  // carries it, with what they were taken over): Forward then brings them
  // up to now. Counts that say nothing of what they were taken over
  // (counted_at 0) leave nothing to go on, and Forward anchors.
  void Resume(const Aggregates& counted);
  // Brings the counts up to now by one step whatever their age, so that it
  // costs what changed since they were taken, not the size of the table;
  // anchors instead when the step would go below zero, or when a ban
  // counted in force was lifted since with an end before the counts (the
  // step goes by end, and the lift's end is its moment).
  errors::Result<Outcome> Forward(Time now);

  // The fixed error of a step that would leave a count below zero; Next
  // anchors instead and never returns it.
  static const errors::Error& NegativeDelta();
  static bool IsNegativeDelta(const errors::Error& err);

 private:
  // Computes the counts at now, anchoring when full; behind: first look
  // for lifts the step cannot see (see Forward).
  errors::Result<Outcome> Compute(Time now, bool full, bool behind = false);
  errors::Status Anchor(Time now);
  errors::Status Step(Time now);
  // The counts of a computation at now, with what they were taken over.
  Outcome Counted(Time now, int64_t change, bool full);
  // Whether a row the counts took in force was lifted since, with an end
  // before them.
  errors::Result<bool> LiftedBehind();

  Store& s_;
  Time at_{};        // the last computation; zero before the first
  Time anchored_{};  // the last full computation
  int64_t max_id_ = 0;
  int64_t change_ = 0;  // the latest row change the counts saw (updated_at)
  Aggregates agg_;
  int64_t today_ = 0;      // local midnight of the last computation's day
  int64_t today_utc_ = 0;  // UTC midnight of the same
};

}  // namespace korvantile::store
