/*
 * Keeps one unit's journal reader running. ReadJournal runs the source, measures the run, takes
 * the wait from JournalBackoff, logs, sleeps and runs the source again. The callback updates the
 * same cursor string that the next run starts after. A stop ends the loop before a run, right
 * after one, or through a sleep that returns false.
 */
#include "internal/agent/journal_task.h"

#include <condition_variable>
#include <mutex>

#include "internal/agent/text_forms.h"

namespace korvantile::agent {

// Nothing notifies cv and the predicate stays false, so only the time-out or the stop token ends
// the wait.
bool JournalSource::SleepFor(std::stop_token stop, int64_t nanos) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)cv.wait_for(lock, stop, std::chrono::nanoseconds(nanos), [] { return false; });
  return !stop.stop_requested();
}

JournalSource::RunFn JournalSource::Following(
    std::shared_ptr<const journal::Journalctl> journalctl) {
  return [journalctl = std::move(journalctl)](std::stop_token stop, const std::string& unit,
                                              const std::string& cursor,
                                              const journal::EntryFn& fn) {
    return journalctl->Run(std::move(stop), unit, cursor, fn);
  };
}

int64_t JournalBackoff::After(int64_t ran_nanos) {
  if (ran_nanos >= kSteadyRun) next_ = kFirst;
  const int64_t wait = next_;
  // Doubling follows the copy into wait: a steady run returns 1 s and leaves 2 s for the next
  // call.
  if (next_ < kGrowBelow) next_ *= 2;
  return wait;
}

void ReadJournal(std::stop_token stop, const std::string& unit, std::string cursor,
                 queue::Queue<journal::Entry>& entries, const JournalSource& source,
                 const log::Logger& log, const std::function<void()>& wake) {
  const journal::EntryFn queue_entry = [&](journal::Entry&& e) {
    // Copied first, because the Push below moves e away.
    cursor = e.cursor;
    if (entries.Push(std::move(e), stop) == queue::PushResult::kOk && wake) wake();
  };
  JournalBackoff backoff;
  while (!stop.stop_requested()) {
    const int64_t began = source.clock->MonotonicNanos();
    errors::Status st = source.run(stop, unit, cursor, queue_entry);
    // A run that ends because of a stop is neither logged nor waited for.
    if (stop.stop_requested()) return;
    const int64_t wait = backoff.After(source.clock->MonotonicNanos() - began);
    log.Error("journald reader stopped, restarting",
              {{"unit", unit},
               {"err", st ? errors::Error("journalctl returned without an error") : st.error()},
               {"backoff", CompactDur(wait)}});
    if (!source.sleep(stop, wait)) return;
  }
}

}  // namespace korvantile::agent
