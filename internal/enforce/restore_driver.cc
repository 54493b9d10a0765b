/*
 * Drives one restore at a time from the owner's loop, with restorer_ as the whole state: set while
 * a restore is under way, null when none is. Start sets it, each Step drains what the background
 * tasks produced, and the Step that sees the finish runs End, which clears it. Finish is the same
 * Step in a bounded loop. Wall time is passed in for ban times and log figures, while Finish
 * measures its own wait on the steady clock.
 */
#include "internal/enforce/restore_driver.h"

#include <thread>
#include <utility>

#include "internal/duration/duration.h"

namespace korvantile::enforce {
namespace {

Moment MomentOf(int64_t nanos) { return Moment(std::chrono::nanoseconds(nanos)); }

}  // namespace

void RestoreDriver::Start(int64_t now, std::set<std::string> sets) {
  if (restorer_) {
    restorer_->Stop();
    retired_.push_back(std::move(restorer_));
  }
  if (watch_ != nullptr) watch_->Restoring(true);
  // Opened before the tasks start, so that no page is read while touches go unrecorded.
  touched_.Open();
  restored_ = 0;
  started_ = last_progress_ = now;
  // A copy of the owner's table: what overflow sets either makes, both know.
  // What the state file does not hold yet is the enforcer's to put back:
  // the file's older word on those values is left alone.
  restorer_ = StartRestore(
      store_, table_, MomentOf(now), kRestorePageSize,
      [t = &touched_, unstored = enforcer_.UnstoredValues()](const netaddr::Prefix& p) {
        // The touched set is asked live through its pointer, while the unstored values are a
        // snapshot taken at Start. The empty check spares building a string for each ban.
        return t->IsTouched(p) || (!unstored.empty() && unstored.contains(p.ToString()));
      },
      std::move(sets));
}

void RestoreDriver::Step(int64_t now) {
  // Comes before the null check, so replaced restores are let go even when none is under way. Only
  // ended ones are destroyed, as destroying a running one would wait for its tasks.
  std::erase_if(retired_, [](const std::unique_ptr<Restorer>& r) { return r->Ended(); });
  if (!restorer_) return;
  const Restorer::StepResult step = restorer_->Step(
      [this](const store::Sanction& s) {
        // The live path's word on a value it touched meanwhile is newer
        // than the page read before it: a value lifted since is not noted
        // as banned again.
        if (!touched_.IsTouched(s.value)) owner_.Restored(s);
      },
      [this](const std::vector<nft::Element>& refused, Moment at) {
        enforcer_.Refused(refused, at);
      });
  restored_ += step.count;
  if (step.error) {
    owner_.CountError();
    log_.Error("reading sanctions to restore failed", {{"err", *step.error}});
  }
  if (step.finished) {
    End(now);
    return;
  }
  if (now - last_progress_ >= kRestoreProgressEvery) {
    last_progress_ = now;
    log_.Info("restoring enforcement",
              {{"bans", restored_}, {"elapsed", duration::Compact(now - started_)}});
  }
}

void RestoreDriver::End(int64_t now) {
  owner_.Completed();
  // A touched value with no ban in force now yields nothing and is not put back.
  for (const std::string& value : touched_.Take()) {
    if (auto active = owner_.ActiveFor(value, now)) enforcer_.Reassert(*active, MomentOf(now));
  }
  // Times and failures are read here because the restorer is gone after the reset below.
  const Restorer::Times times = restorer_->Profile();
  const int64_t refused = restorer_->Failures();
  const std::string took = duration::Compact(now - started_);
  if (repair_ == nullptr || !repair_->RestoreEnded(restored_, refused, took)) {
    log_.Info("enforcement restored", {{"bans", restored_},
                                       {"refused", refused},
                                       {"took", took},
                                       {"store", duration::Compact(times.read.count())},
                                       {"nft", duration::Compact(times.nft.count())},
                                       {"waited_for_loop", duration::Compact(times.wait.count())}});
  }
  restorer_.reset();
  if (watch_ != nullptr) watch_->Restoring(false);
}

bool RestoreDriver::Finish(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!Done()) {
    // Stepping comes before the deadline check, so even a zero wait takes what is ready, and a
    // restore ending in that step counts as ended. On a timeout restorer_ stays set, and a later
    // call can carry on.
    Step(clock_.NowUnixNanos());
    if (Done()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      log_.Warn(
          "the restore of stored bans did not end in time — the rest reach the kernel at "
          "the next start",
          {{"restored", restored_},
           {"waited", duration::Compact(
                          std::chrono::duration_cast<std::chrono::nanoseconds>(within).count())}});
      return false;
    }
    std::this_thread::sleep_for(kRestoreAtStopPoll);
  }
  return true;
}

// Both times move so that differences stay true: started at 0 s, clock stepped by 3600 s, now 3616
// s gives 16 s elapsed, not 3616 s.
void RestoreDriver::Shift(int64_t step) {
  started_ += step;
  last_progress_ += step;
}

}  // namespace korvantile::enforce
