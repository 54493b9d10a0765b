// The body of one journal unit's reader task: runs the journal reader for
// the unit, hands every entry to the unit's queue and, whenever the reader
// stops, logs ERROR "journald reader stopped, restarting" (unit, err,
// backoff) and starts it again after a growing wait, continuing after the
// last entry it queued. It never gives up while the task runs.
//
// The wait goes 1, 2, 4, 8, 16 s and then stays at 32 s; a reader that ran
// at least kSteadyRun before it stopped was working, so its wait starts
// again at 1 s: one early burst of failures does not slow every later
// restart for good.
//
// The queue applies back-pressure: while it is full the entry callback
// waits, and so does journalctl behind it. How journalctl runs, how a wait
// is made and the clock that measures a run are given by JournalSource, so
// tests can replace them.
//
// Threads: ReadJournal blocks the task that calls it until the stop token
// is asked to stop; it shares only the queue (which has its own lock) and
// the logger with other tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/journal/entry.h"
#include "internal/journal/reader.h"
#include "internal/log/log.h"
#include "internal/queue/queue.h"

namespace korvantile::agent {

// Entries one unit's queue holds before its reader waits.
inline constexpr size_t kJournalQueueSize = 1024;

// How a reader task reaches the journal and the time.
struct JournalSource {
  // Follows a unit after a cursor; returns only with an error.
  using RunFn = std::function<errors::Status(std::stop_token, const std::string& unit,
                                             const std::string& cursor, const journal::EntryFn&)>;
  // Waits the given nanoseconds; false when stop was asked for first.
  using SleepFn = std::function<bool(std::stop_token, int64_t nanos)>;

  // journalctl found when the source is made (Following).
  RunFn run = Following(std::make_shared<const journal::Journalctl>());
  SleepFn sleep = SleepFor;
  const clock::Clock* clock = &clock::SystemClock();

  // Follows through journalctl, which the function keeps.
  static RunFn Following(std::shared_ptr<const journal::Journalctl> journalctl);

  // The real wait: returns early, with false, when stop is asked for.
  static bool SleepFor(std::stop_token stop, int64_t nanos);
};

// The restart waits of one reader.
class JournalBackoff {
 public:
  static constexpr int64_t kFirst = 1'000'000'000;
  // The wait doubles while it is below this, so it ends at 32 s.
  static constexpr int64_t kGrowBelow = 30'000'000'000;
  // A run at least this long counts as working: the wait starts over.
  static constexpr int64_t kSteadyRun = 60'000'000'000;

  // The wait after a run that lasted ran_nanos.
  int64_t After(int64_t ran_nanos);

 private:
  int64_t next_ = kFirst;
};

// Reads the unit from after cursor (empty: from now on) into entries until
// stop is asked for; wake, when given, is called after each entry queued.
void ReadJournal(std::stop_token stop, const std::string& unit, std::string cursor,
                 queue::Queue<journal::Entry>& entries, const JournalSource& source,
                 const log::Logger& log, const std::function<void()>& wake = {});

}  // namespace korvantile::agent
