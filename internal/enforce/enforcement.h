// Enforcement is the agent's data plane under one owner: the table in the
// kernel, the enforcer that writes it, the restore of the bans in force (at
// the start and for the repair's refills), the watch of the kernel's table
// and its repair, and the re-assertion of every ban after a step of the
// wall clock. The agent makes it over its state file and its applier,
// prepares and starts it, hands it the bans it decides (through the
// enforcer) and what became of each commit (Stored, Lost): the record the
// kernel is judged against is the file and what the enforcer holds that
// the file does not hold yet.
//
// Each pass of the agent's loop calls Pass (the restore's pages, a page of
// the re-assertion), the flushes (FlushAhead, Land) and, every
// housekeeping, Housekeeping (the repair, the dropping passes said). A
// flush that failed is counted (EnforcementHost::CountError) and said (a
// hung nft plainly, any other failure once an hour by its text); a table
// gone under a flush is mended at once. Say logs what nftables refused and
// what became of it.
//
// A step of the wall clock (ClockStep, called every pass with the wall and
// monotonic times) larger than kClockStepAbove shifts the restore's times
// and re-asserts every ban in force with its time left, then takes out the
// elements of those the new time ended; smaller ones add up as drift the
// watch allows for. It returns the step taken, for the owner's own timers.
//
// Stop flushes whole, lets a restore under way end (at most kRestoreAtStop)
// and says what nftables still refuses.
//
// Threads: one user, the agent's main loop; the restore's, the watch's and
// the enforcer's own tasks are started and stopped here. The store, the
// applier, the reader, the clock and the host are not owned and must
// outlive it; the watch and the restore end when it does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "internal/clock/clock.h"
#include "internal/enforce/enforcer.h"
#include "internal/enforce/kernel_repair.h"
#include "internal/enforce/kernel_watch.h"
#include "internal/enforce/restore_driver.h"
#include "internal/enforce/touched_set.h"
#include "internal/log/log.h"
#include "internal/nft/applier.h"
#include "internal/nft/reader.h"
#include "internal/nft/table.h"
#include "internal/store/store.h"

namespace korvantile::enforce {

// A step of the wall clock larger than this re-asserts every ban.
inline constexpr int64_t kClockStepAbove = 2'000'000'000;

// What the enforcement asks of the agent: the decider's part of a restore
// (RestoreOwner), what the table keeps beside the bans (the published
// lists), and the count of errors.
class EnforcementHost : public RestoreOwner {
 public:
  // Runs `rebuild` once with the script that puts back what else the
  // owner keeps in the table, as RepairHost::Rebuild.
  virtual errors::Status Rebuild(const RebuildFn& rebuild) { return rebuild({}); }
  // The table was made anew: what else the owner keeps in it that the
  // rebuild did not carry goes back in.
  virtual void TableRemade() {}
};

struct EnforcementOptions {
  store::Store* store = nullptr;
  nft::Applier* applier = nullptr;
  // What the watch reads the kernel's table through; null: no watch (the
  // applier is a stand-in for nft, whose kernel nobody can read).
  nft::Reader* reader = nullptr;
  const clock::Clock* clock = nullptr;
  log::Logger log;
  EnforcementHost* host = nullptr;
  // Nothing is enforced (detect-only): no kernel is touched, and a step of
  // the clock is only said.
  bool detect_only = false;
};

class Enforcement {
 public:
  explicit Enforcement(EnforcementOptions options);
  ~Enforcement();
  Enforcement(const Enforcement&) = delete;
  Enforcement& operator=(const Enforcement&) = delete;

  // Finds what the kernel's nftables takes (warning of what it lacks) and
  // makes the table anew ("preparing the data plane: ..." when that
  // fails). Not for detect-only.
  errors::Status Prepare();
  // Starts the restore of every ban in force at now, with the watch and
  // the repair of the kernel's table. Not for detect-only.
  void Start(int64_t now);

  Enforcer& enforcer() { return enforcer_; }
  nft::Table& table() { return table_; }
  TouchedSet& touched() { return touched_; }

  // The record's news: a commit stored everything the enforcer wrote; a
  // write was lost for good (Enforcer::Stored, Lost).
  void Stored() { enforcer_.Stored(); }
  void Lost() { enforcer_.Lost(); }

  // The pass's part: the restore's pages taken, a page of the re-assertion.
  void Pass(int64_t now);
  // The pass's flush, a flood's last piece applied on a task of its own
  // (Enforcer::FlushAhead); the piece left applying taken in (Land).
  // Whether it failed is counted and said; false when it failed.
  bool FlushAhead();
  bool Land();
  // Whether a piece is applying; what waits for a flush.
  bool Flying() const { return enforcer_.Flying(); }
  std::size_t Pending() const { return enforcer_.Pending(); }
  // Says what nftables refused and what became of it since the last call.
  void Say();
  // Every housekeeping: the repair, the dropping passes said.
  void Housekeeping(int64_t now);
  // Called every pass: a step of the wall clock (now) against the
  // monotonic one (mono) taken or added to the drift; the step taken, in
  // nanoseconds, or 0.
  int64_t ClockStep(int64_t now, int64_t mono);
  // At stop: flushes whole, lets a restore under way end; whether every
  // ban in force is in the kernel (the restore ended, none refused).
  bool Stop();

  // For the health row.
  bool RestoreDone() const { return restore_.Done(); }
  bool Reasserting() const { return reassertion_.has_value(); }
  int64_t KernelHeld() const { return repair_ ? repair_->Held() : -1; }
  int64_t RecordHeld() const { return repair_ ? repair_->Expected() : -1; }
  int64_t Audits() const { return repair_ ? repair_->Audits() : 0; }
  bool TableLost() const { return repair_ && repair_->TableLost(); }

 private:
  // The repair's owner: this object, with the agent's parts from the host.
  class Parts : public RepairHost {
   public:
    explicit Parts(Enforcement& e) : e_(e) {}
    bool Restoring() const override { return !e_.restore_.Done(); }
    bool Reasserting() const override { return e_.reassertion_.has_value(); }
    void Refill(int64_t now, std::set<std::string> sets) override {
      e_.restore_.Start(now, std::move(sets));
    }
    errors::Status Rebuild(const RebuildFn& rebuild) override { return e_.host_.Rebuild(rebuild); }
    void TableRemade() override { e_.host_.TableRemade(); }
    void Flush() override;
    void CountError() override { e_.host_.CountError(); }

   private:
    Enforcement& e_;
  };

  // A flush's outcome: a table gone under it is mended; a failure counted
  // and said. Whether it held.
  bool Flushed(const errors::Status& st);
  void SayFlushFailed(const errors::Error& err);
  void StepReassertion(int64_t now);

  store::Store& store_;
  nft::Applier* const applier_;
  nft::Reader* const reader_;
  const clock::Clock& clock_;
  const log::Logger log_;
  EnforcementHost& host_;
  const bool detect_only_;

  Parts parts_{*this};
  nft::Table table_;
  Enforcer enforcer_;
  TouchedSet touched_;
  // Declared after what it uses: its tasks are stopped before those go.
  RestoreDriver restore_;
  // The watch (on a machine whose kernel can be read) and the repair, made
  // by Start; the repair holds the watch, which ends first.
  std::unique_ptr<KernelWatch> watch_;
  std::unique_ptr<KernelRepair> repair_;

  // Flush failures said in the last hour, by their text (monotonic nanos).
  std::unordered_map<std::string, int64_t> said_;
  int64_t drop_passes_ = 0;  // the table's dropping passes, as last said

  // The wall clock minus the monotonic one at the last pass, and at the
  // last step taken (what smaller steps drifted from).
  std::optional<int64_t> clock_offset_;
  int64_t clock_base_ = 0;
  // The re-assertion after a step of the wall clock, while under way.
  struct Reassertion {
    std::string found;          // what the step was, for the log line at its end
    store::Time before, after;  // the old time and the new one
    bool withdrawing = false;   // the second walk, over the bans in force at before
    int64_t cursor = 0;         // the last sanction id read
    int64_t reasserted = 0, withdrawn = 0;
    int64_t began = 0;
  };
  std::optional<Reassertion> reassertion_;
};

}  // namespace korvantile::enforce
