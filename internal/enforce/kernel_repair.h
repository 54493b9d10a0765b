// KernelRepair makes the kernel agree with the record again when the
// kernel watch finds that it does not, and never removes what is still
// right while it does. The record is everything the agent holds in force:
// the state file and what the enforcer holds for it (Enforcer::
// UnsettledKeys: staged, in flight, queued, not stored yet).
//
// - The table gone, made anew, or short of part of its shape (a set, the
//   inbound chain or its rules): the table is mended in place
//   (Table::Mend), which keeps every element the kernel still holds, then
//   what the loss took is put back by a refill (the owner's restore) of
//   every ban in force when the table was gone or made anew, or of the
//   sets that were gone. A layout under the table's name that the mend
//   cannot take (someone else's table, or an older layout of the agent's)
//   is deleted and the agent's made in one transaction with the first
//   kRebuildPage bans in force and what else the owner keeps in the table
//   (RepairHost::Rebuild: the published lists) (Table::EnsureWith), so the
//   kernel holds either the old table or the new one with them, never the
//   new one empty; the refill puts back the rest beside the owner's loop,
//   while new bans go straight in. A mend nft refuses is tried again with a
//   back-off (kMendRetryFirst, doubling to kMendRetryCap), logged once when
//   it begins failing and once when it holds. A piece of the enforcer's
//   left applying is taken in before any mend or rebuild.
// - Ban sets that lost elements nobody named (KernelFinding::emptied): a
//   refill of those sets at once, as adding what is there changes nothing.
// - Bans in force whose elements the kernel's news named as taken out and
//   the watch found missing by looking them up (KernelFinding::gone), or
//   that an audit found missing (the watch looked a sample up first): each
//   is added back alone at once, when the record still holds it in force
//   with no lift waiting; more than a finding names: the sets short are
//   refilled.
// - Elements the kernel holds in two audits in a row that no ban of their
//   value in the record gives (kept past a lift, or from a replaced table),
//   with no change of their value held in memory: each is removed alone.
// What is put back or removed is flushed at once and logged once nft took
// it. An audit taken while the owner restores or re-asserts every ban is no
// measure (they put everything back): the repair judges after them.
//
// It also keeps what the last audit found (Held, Expected, Audits), for the
// health row, and whether the table stands (TableLost).
//
// Faults it meets in the record (a read of the state file that failed) are
// counted as the owner's errors and logged once each kind.
//
// Threads: one user, the owner's task (the agent's main loop, at its
// housekeeping); no locks. The watch (null: nothing is watched, Step does
// nothing), the enforcer, the table, the store view and the host are not
// owned and must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/enforce/enforcer.h"
#include "internal/enforce/kernel_watch.h"
#include "internal/log/log.h"
#include "internal/nft/table.h"
#include "internal/store/store.h"

namespace korvantile::enforce {

// The first wait before a mend nft refused is tried again, and the longest.
inline constexpr int64_t kMendRetryFirst = 2'000'000'000;
inline constexpr int64_t kMendRetryCap = 60'000'000'000;
// The bans in force a rebuild puts into the table in its own transaction:
// a page of the restore's size, one nft run of a fraction of a second on
// the owner's loop (about 0.1 s at 5,000 elements here).
inline constexpr int kRebuildPage = 5000;

// A rebuild's one transaction, given the script that puts back what else
// the owner keeps in the table.
using RebuildFn = std::function<errors::Status(const std::string& kept)>;

// What the repair asks of its owner, which runs the restore and keeps the
// published lists.
class RepairHost {
 public:
  virtual ~RepairHost() = default;
  // Whether the restore of the bans in force (the start-up one or a
  // refill) is under way.
  virtual bool Restoring() const = 0;
  // Whether every ban is being re-asserted to a new time (a clock step).
  virtual bool Reasserting() const = 0;
  // Starts a restore of the bans in force at now, of those that belong in
  // `sets` alone when given, replacing one under way.
  virtual void Refill(int64_t now, std::set<std::string> sets) = 0;
  // Runs `rebuild` once with the script that puts back what else the
  // owner keeps in the table (the published lists, as far as a bounded
  // transaction holds them) and returns its result; by default nothing.
  virtual errors::Status Rebuild(const RebuildFn& rebuild) { return rebuild({}); }
  // The table was made anew: what else the owner keeps in it that the
  // rebuild did not carry (the published lists) goes back in.
  virtual void TableRemade() = 0;
  // Flushes the enforcer whole, waiting for nft, counting and logging a
  // failure as the owner does.
  virtual void Flush() = 0;
  // A fault for the owner's count of errors.
  virtual void CountError() = 0;
};

class KernelRepair {
 public:
  KernelRepair(Watch* watch, Enforcer& enforcer, nft::Table& table, store::Store& store,
               log::Logger log, RepairHost& host)
      : watch_(watch),
        enforcer_(enforcer),
        table_(table),
        store_(store),
        log_(std::move(log)),
        host_(host) {}

  // Takes what the watch found and repairs what it must; now: wall time in
  // nanoseconds. A mend that failed is tried again here once it is due.
  void Step(int64_t now);
  // nft refused a flush because the table or a set it writes to is gone
  // (nft::IsGone): the table is mended now, as for the watch's finding.
  void TableGone(int64_t now);
  // The owner's restore ended, having handed over `restored` bans and
  // `refused` elements nft refused (queued for their retries), in `took`.
  // When it was a repair's refill, says so and returns true; false for the
  // start-up restore, which the owner reports.
  bool RestoreEnded(int64_t restored, int64_t refused, const std::string& took);

  // From the last audit: the ban elements in force the kernel holds, and
  // those the record holds in force (-1: none yet); the audits taken.
  int64_t Held() const { return held_; }
  int64_t Expected() const { return expected_; }
  int64_t Audits() const { return audits_; }
  // Whether the table is gone and not mended yet.
  bool TableLost() const { return !mend_failing_.empty(); }

 private:
  // Mends the table (rebuilding a stale layout), then puts back what the
  // loss took: every ban when `whole`, else the bans of `sets`.
  void Mend(std::string found, int64_t now, bool whole, std::set<std::string> sets);
  // Deletes what stands under the table's name and makes the table anew
  // with the first kRebuildPage bans in force and what the host keeps in
  // it, in one transaction; without them when the kernel refuses one of
  // them (the refill finds which).
  errors::Status Rebuild(int64_t now);
  // Starts the owner's refill that repairs what `found` says.
  void Refill(std::string found, int64_t now, std::set<std::string> sets);
  // What an audit found missing, checked against the record now, put back
  // (or, when it names fewer than it counts, the sets short refilled).
  void PutBackMissing(const KernelFinding& found, int64_t now);
  // Stages each ban that the record holds in force now as it was, with no
  // removal of its value waiting; the keys of their elements.
  std::vector<std::string> PutBack(const std::vector<store::Sanction>& bans, int64_t now);
  // Flushes what was staged and says what of it nft took.
  void SayPutBack(const std::string& found, const std::vector<std::string>& keys);
  void RemoveStrays(const KernelFinding& before, const KernelFinding& found, int64_t now);
  // A fault of the record: counted, and logged the first time of its kind.
  void Fault(std::string_view what, const errors::Error& err);

  Watch* watch_;
  Enforcer& enforcer_;
  nft::Table& table_;
  store::Store& store_;
  const log::Logger log_;
  RepairHost& host_;

  int64_t held_ = -1;
  int64_t expected_ = -1;
  int64_t audits_ = 0;
  // The highest sanction id last read; kept when a read fails.
  int64_t known_through_ = 0;
  // The kinds of fault logged already.
  std::set<std::string, std::less<>> said_;
  // The refill under way puts back every ban.
  bool refill_whole_ = false;
  // The audit before the last one taken, which the next confirms.
  std::optional<KernelFinding> last_audit_;
  // Why the refill under way repairs the kernel; empty for none.
  std::string refill_found_;
  // A mend nft refused: what it was for, when it is tried again and the
  // back-off.
  std::string mend_failing_;
  int64_t mend_retry_at_ = 0;
  int64_t mend_wait_ = 0;
};

}  // namespace korvantile::enforce
