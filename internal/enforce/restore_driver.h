// RestoreDriver runs the restore of the bans in force from its owner's loop:
// the start-up one, after the table was made anew empty, and a repair's
// refill (of every ban, or of the bans of the sets the kernel lost). It
// starts the Restorer's tasks, takes what they produced at each Step (never
// waiting), and ends the restore:
//
// - A restored ban whose value the live path touched meanwhile (the
//   TouchedSet, open while a restore runs) is left to the live path; the
//   others are handed to the owner (RestoreOwner::Restored).
// - Elements nft refused after the restorer's own tries go to the
//   enforcer's retry queue (Enforcer::Refused), counted as refused.
// - Every kRestoreProgressEvery it logs "restoring enforcement" with the
//   bans restored so far; a failed read of the store is logged and counted
//   as an error, and ends the restore with what was read before it.
// - At the end the owner is told its memory of the bans is whole
//   (Completed), the ban in force now of every value touched meanwhile is
//   re-asserted (the live path's word is the newest), and the repair is
//   told what the restore did; a refill's end is the repair's to say, the
//   start-up restore's end is logged here ("enforcement restored", with
//   where its time went).
//
// A restore started while one runs replaces it: the old one is asked to
// stop and let go of without waiting (its applier may be in an nft run);
// it is joined once it has ended, at a later Step, or when the driver goes.
// The watch is told when a restore begins and when the last one ends.
//
// Finish, at stop, steps until the restore ends, at most a given time, and
// says so when it did not end.
//
// Threads: one user, the owner's task; the restorer's tasks read the store
// view and the touched set (which has its own lock) and apply to a copy of
// the table. The store view, the table, the enforcer, the touched set, the
// clock, the owner and the repair are not owned and must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/enforce/enforcer.h"
#include "internal/enforce/kernel_repair.h"
#include "internal/enforce/kernel_watch.h"
#include "internal/enforce/restore.h"
#include "internal/enforce/touched_set.h"
#include "internal/log/log.h"
#include "internal/nft/table.h"
#include "internal/store/store.h"

namespace korvantile::enforce {

// Bans in force read per page: one nft run of a fraction of a second.
inline constexpr int kRestorePageSize = 5000;
// Between two "restoring enforcement" progress lines.
inline constexpr int64_t kRestoreProgressEvery = 15'000'000'000;
// How long a stop waits for a restore under way to put the rest of the
// stored bans into the kernel: well within the 90 s a service manager gives
// a stop by default, beside the commit, the flush and the hits save.
inline constexpr std::chrono::seconds kRestoreAtStop{45};
// How often that wait takes what the restore produced.
inline constexpr std::chrono::milliseconds kRestoreAtStopPoll{20};

// What the restore asks of its owner, which keeps the memory of the bans
// in force that decides new ones (the decider).
class RestoreOwner {
 public:
  virtual ~RestoreOwner() = default;
  // A ban the restore put back, of a value the live path left alone.
  virtual void Restored(const store::Sanction& s) = 0;
  // The restore ended: every ban in force was handed over.
  virtual void Completed() = 0;
  // The ban in force at now (wall nanoseconds) of a value the live path
  // touched while the restore ran, if any.
  virtual std::optional<store::Sanction> ActiveFor(const std::string& value, int64_t now) = 0;
  // A fault for the owner's count of errors.
  virtual void CountError() = 0;
};

class RestoreDriver {
 public:
  RestoreDriver(store::Store& store, nft::Table& table, Enforcer& enforcer, TouchedSet& touched,
                const clock::Clock& clock, log::Logger log, RestoreOwner& owner)
      : store_(store),
        table_(table),
        enforcer_(enforcer),
        touched_(touched),
        clock_(clock),
        log_(std::move(log)),
        owner_(owner) {}

  // The repair told when a restore ends, and the watch told when one
  // begins and ends (null: none).
  void SetRepair(KernelRepair* repair) { repair_ = repair; }
  void SetWatch(Watch* watch) { watch_ = watch; }
  // Starts a restore of every ban in force at now (wall nanoseconds), of
  // those that belong in `sets` alone when given, replacing one under way;
  // the live path's touches are recorded again until it ends.
  void Start(int64_t now, std::set<std::string> sets = {});
  // Takes what the restore produced; ends it once it finished.
  void Step(int64_t now);
  // Steps until the restore ends, at most `within`; whether it ended (none
  // under way: at once). One that did not end is logged.
  bool Finish(std::chrono::milliseconds within = kRestoreAtStop);
  // The wall clock was stepped by `step` nanoseconds: the restore's times
  // move with it.
  void Shift(int64_t step);

  // Whether no restore is under way.
  bool Done() const { return restorer_ == nullptr; }
  // Bans the restore under way (or the last one) handed over.
  int64_t Restored() const { return restored_; }

 private:
  void End(int64_t now);

  store::Store& store_;
  nft::Table& table_;
  Enforcer& enforcer_;
  TouchedSet& touched_;
  const clock::Clock& clock_;
  const log::Logger log_;
  RestoreOwner& owner_;
  KernelRepair* repair_ = nullptr;
  Watch* watch_ = nullptr;

  // The restore under way; null: none.
  std::unique_ptr<Restorer> restorer_;
  // Restores replaced, asked to stop, not ended yet.
  std::vector<std::unique_ptr<Restorer>> retired_;
  int64_t restored_ = 0;
  int64_t started_ = 0;        // wall nanoseconds
  int64_t last_progress_ = 0;  // wall nanoseconds
};

}  // namespace korvantile::enforce
