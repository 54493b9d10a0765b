// The main loop: the wait, one pass in its fixed order, and the stop
// sequence.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unordered_set>

#include "internal/agent/agent.h"
#include "internal/agent/config_swap.h"
#include "internal/agent/control_handler.h"
#include "internal/agent/feeds.h"
#include "internal/agent/hits_file.h"
#include "internal/agent/ticker.h"
#include "internal/duration/duration.h"
#include "internal/store/sanction_value.h"

namespace korvantile::agent {
namespace {

enforce::Moment MomentOf(int64_t nanos) { return enforce::Moment(std::chrono::nanoseconds(nanos)); }

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "198.51.100.7/32, 203.0.113.9/32,22", with "…" when more were lost.
std::string LostKeys(const enforce::Losses::Kind& kind) {
  std::string out;
  for (const std::string& key : kind.keys) out += (out.empty() ? "" : ", ") + key;
  if (kind.count > static_cast<int64_t>(kind.keys.size())) out += ", …";
  return out;
}

// Follows the ban lines of bans nftables did not take with what became of
// them.
void SayLosses(const log::Logger& log, const enforce::Losses& lost) {
  if (lost.refused.count > 0) {
    log.Warn("nftables refused bans — recorded, not yet enforced; tried again until they are in "
             "or their bans end",
             {{"bans", lost.refused.count}, {"values", LostKeys(lost.refused)}});
  }
  if (lost.unremoved.count > 0) {
    log.Warn("lifts nftables refused — the kernel still holds these bans; tried again until it "
             "takes them or the bans time out",
             {{"bans", lost.unremoved.count}, {"values", LostKeys(lost.unremoved)}});
  }
  if (lost.late.count > 0) {
    log.Info("nftables took what it had refused — the kernel now holds what the record says",
             {{"changes", lost.late.count}, {"values", LostKeys(lost.late)}});
  }
  if (lost.lapsed.count > 0) {
    log.Error("bans ended before nftables took them — recorded, never enforced",
              {{"bans", lost.lapsed.count}, {"values", LostKeys(lost.lapsed)}});
  }
  if (lost.abandoned.count > 0) {
    log.Error("bans given up — the retry queue is full; recorded, never enforced",
              {{"bans", lost.abandoned.count}, {"values", LostKeys(lost.abandoned)}});
  }
}

// A failed flush: a hung nft said plainly, any other failure once an hour.
void SayFlushFailed(const log::Logger& log, OncePerHour& once, const errors::Error& err,
                    std::size_t waiting) {
  if (nft::IsTimeout(err)) {
    log.Warn("nft did not answer in time — ended it; the batch will be retried",
             {{"err", err}, {"waiting", waiting}});
    return;
  }
  once.SayEnforceFailed(log, err);
}

}  // namespace

void Agent::Serve(std::stop_token stop) {
  Ticker ticker(SteadyNanos(), opts_.poll_interval_nanos);
  while (true) {
    const auto due = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ticker.Due()));
    if (std::optional<Request> request = run_.TakeUntil(due, stop)) {
      (*request)();
      continue;
    }
    if (stop.stop_requested()) break;
    const int64_t now = SteadyNanos();
    if (now < ticker.Due()) continue;
    ticker.Take(now);
    RunPass();
    if (lost_) break;
  }
  StopControl();
  StopReplay();
  // The state file and the kernel's table are another agent's now.
  if (!lost_) StopSequence();
}

void Agent::StopControl() {
  run_.Close();
  while (std::optional<Request> request = run_.TryTake()) (*request)();
  if (control_) control_->Stop();
  link_task_.request_stop();
}

errors::Status Agent::CommitBatch(int64_t now, bool last) {
  const store::Store::Kept carried = store_->Carried();
  errors::Status st = store_->Commit();
  if (!st) {
    ++metrics_.errors;
    retry_kept_at_ = now + kRetryKeptEvery;
    if (!last) SayNotStored(now, st.error());
  } else {
    decider_->Stored();
    if (carried.writes > 0) SayStored(now, carried);
    kept_since_ = said_kept_at_ = 0;
  }
  SayLost();
  return st;
}

void Agent::SayNotStored(int64_t now, const errors::Error& err) {
  const store::Store::Kept kept = store_->Carried();
  if (kept_since_ == 0) kept_since_ = now;
  if (said_kept_at_ != 0 && now - said_kept_at_ < kSayKeptEvery) return;
  said_kept_at_ = now;
  log_.Error("committing decisions failed", {{"err", err}});
  if (kept.writes == 0) return;
  log_.Warn("decisions not stored yet, will retry — the kernel enforces their bans meanwhile",
            {{"bans", kept.sanctions},
             {"writes", kept.writes},
             {"waiting", CompactDur(now - kept_since_)}});
}

void Agent::SayStored(int64_t now, store::Store::Kept stored) {
  log_.Info("decisions stored — the state file took what was kept for it",
            {{"bans", stored.sanctions},
             {"writes", stored.writes},
             {"waited", CompactDur(now - kept_since_)}});
}

void Agent::SayLost() {
  const store::Store::Kept lost = store_->TakeLost();
  if (lost.writes == 0) return;
  log_.Error(
      "decisions dropped, never stored — more than the memory kept for the state file, or "
      "refused by it for good when written again; their bans stay in the kernel until their "
      "time-outs",
      {{"bans", lost.sanctions},
       {"writes", lost.writes},
       {"kept", HumanBytes(static_cast<uint64_t>(store_->HoldLimit()))}});
}

void Agent::RunPass() {
  PassTrace* trace = opts_.trace;
  TraceSpan pass(trace, "pass");
  const int64_t now = clock_.NowUnixNanos();
  CheckClockStep(now);
  if (now - last_rescan_ >= opts_.rescan_every_nanos) {
    TraceSpan span(trace, "rescan");
    last_rescan_ = now;
    inputs_->Rescan(*cfg_);
  }
  {
    TraceSpan span(trace, "open batch");
    OpenBatch(now);
  }
  {
    TraceSpan span(trace, "inputs");
    ReadInputs(now);
  }
  {
    TraceSpan span(trace, "outcomes");
    TakeOutcomes(now);
  }
  {
    TraceSpan span(trace, "tick evaluator");
    TickEvaluator(now);
  }
  {
    TraceSpan span(trace, "requests");
    RunRequests();
  }
  {
    TraceSpan span(trace, "restore");
    StepRestore(now);
    StepReassertion(now);
  }
  {
    TraceSpan span(trace, "commit");
    CommitRule(now);
  }
  {
    TraceSpan span(trace, "save hits");
    if (now - last_hits_save_ >= kHitsSaveEvery && !hits_kept_ && !hits_saver_->Busy()) {
      last_hits_save_ = now;
      hits_saver_->Start(*evaluator_);
    }
    hits_saver_->Step(*evaluator_);
  }
  if (now - last_housekeeping_ >= kHousekeepingEvery) {
    TraceSpan span(trace, "housekeeping");
    Housekeeping(now);
  }
}

void Agent::OpenBatch(int64_t now) {
  // Kept writes wait for their next try; the pass's own join them.
  if (store_->Carried().writes > 0 && now < retry_kept_at_) return;
  const bool was_open = store_->InBatch();
  if (auto st = store_->Begin(); !st) {
    batch_opened_ = 0;
    retry_kept_at_ = now + kRetryKeptEvery;
    ++metrics_.errors;
    if (store_->Carried().writes > 0) {
      SayNotStored(now, st.error());
    } else {
      log_.Error("opening the batch failed", {{"err", st.error()}});
    }
    return;
  }
  if (!was_open || batch_opened_ == 0) batch_opened_ = clock_.MonotonicNanos();
}

void Agent::RollBatch(int64_t now) {
  if (!store_->InBatch() || batch_opened_ == 0 ||
      clock_.MonotonicNanos() - batch_opened_ < kMaxBatchHoldNanos) {
    return;
  }
  last_commit_ = now;
  (void)CommitBatch(now);  // counts and logs its failure, keeping the writes
  batch_opened_ = 0;
  FlushEnforcer();
  OpenBatch(now);
}

void Agent::FlushEnforcer() {
  if (auto st = enforcer_->Flush(); !st) {
    ++metrics_.errors;
    SayFlushFailed(log_, once_, st.error(), enforcer_->Unenforced() + enforcer_->Unremoved());
  }
}

void Agent::ReadInputs(int64_t now) {
  attribution_.Prune(now / 1'000'000'000);
  inputs_->PollAttribution(false);
  const Inputs::Judge judge{*engine_, *evaluator_,
                            [this](std::vector<eval::Trigger> triggers, int64_t at) {
                              HandleTriggers(std::move(triggers), at);
                            }};
  inputs_->ReadFiles(now, judge);
  inputs_->DrainJournals(now, judge);
}

void Agent::TickEvaluator(int64_t now) { HandleTriggers(evaluator_->Tick(now), now); }

void Agent::RunRequests() {
  for (int i = 0; i < kRequestsPerPass; ++i) {
    std::optional<Request> request = run_.TryTake();
    if (!request) return;
    (*request)();
  }
}

void Agent::PollAttributionNow() { inputs_->PollAttribution(true); }

void Agent::NoteRestored(const store::Sanction& s) {
  // The live path's word on a value it touched meanwhile is newer than the
  // page read before it: a value lifted since is not noted as banned again.
  if (touched_.IsTouched(s.value)) return;
  if (!decider_->Knows(s.value)) decider_->Note(s);
}

void Agent::StartRestoreAt(int64_t now, std::set<std::string> sets) {
  restorer_.reset();
  touched_.Open();
  restore_done_ = false;
  restored_ = 0;
  restore_started_ = last_progress_ = now;
  // A copy of the agent's table: what overflow sets either makes, both know.
  restorer_ =
      enforce::StartRestore(*store_, *table_, MomentOf(now), kRestorePageSize,
                            [t = &touched_](const netaddr::Prefix& p) { return t->IsTouched(p); },
                            std::move(sets));
}

void Agent::WatchKernel(int64_t now) {
  if (!watch_) return;
  if (!mend_failing_.empty() && now >= mend_retry_at_) {
    MendKernel(mend_failing_, now, true, {});
    return;
  }
  // What the enforcer has not settled in the kernel is no measure of a
  // loss; the watch's next audit leaves it out.
  std::optional<enforce::KernelFinding> found = watch_->Take(enforcer_->UnsettledKeys());
  if (!found || !mend_failing_.empty()) return;
  if (!found->lost.empty()) {
    const bool whole = found->lost == "the table is gone" || found->lost.find("made anew") != std::string::npos;
    std::set<std::string> sets;
    if (found->lost.starts_with("set ")) sets.insert(found->lost.substr(4, found->lost.find(' ', 4) - 4));
    MendKernel(std::move(found->lost), now, whole, std::move(sets));
    return;
  }
  if (found->held < 0) return;
  kernel_held_ = found->expected - found->missing;
  kernel_expected_ = found->expected;
  ++kernel_audits_;
  // A restore or a re-assertion under way puts everything back; the watch
  // judges after it.
  if (!restore_done_ || reassertion_) {
    last_audit_.reset();
    return;
  }
  std::optional<enforce::KernelFinding> before = std::exchange(last_audit_, *found);
  if (found->missing + found->strays == 0) return;
  // What one audit found, the next confirms (a change under way reaches
  // the kernel by then), and it runs at once.
  watch_->AuditSoon();
  if (!before) return;
  PutBackMissing(*before, *found, now);
  RemoveStrays(*before, *found, now);
}

void Agent::PutBackMissing(const enforce::KernelFinding& before,
                           const enforce::KernelFinding& found, int64_t now) {
  if (found.missing == 0 || before.missing == 0) return;
  const std::string said = fmt::format("{} of the {} ban elements in force were missing from the kernel",
                                       found.missing, found.expected);
  if (found.missing > static_cast<int64_t>(found.missing_bans.size())) {
    // Too many to name: the sets short in both audits are refilled.
    std::set<std::string> sets;
    for (const std::string& set : found.short_sets) {
      if (before.short_sets.contains(set)) sets.insert(set);
    }
    if (!sets.empty()) StartRefill(said, now, std::move(sets));
    return;
  }
  std::unordered_set<int64_t> seen_before;
  for (const store::Sanction& s : before.missing_bans) seen_before.insert(s.id);
  const enforce::Moment at = MomentOf(now);
  const store::Time now_s = store::FromUnixSeconds(now / duration::kSecond);
  int64_t put_back = 0;
  for (const store::Sanction& s : found.missing_bans) {
    if (!seen_before.contains(s.id) || enforcer_->RemovalWaits(s.value)) continue;
    // Still in force in the record now, as it was: a lift since is final.
    auto canonical = store::Canonical(s.value);
    if (!canonical) continue;
    auto active = store_->ActiveSanctionsFor(canonical->ToString(), now_s);
    if (!active) continue;
    const bool held = std::any_of(active->begin(), active->end(), [&](const store::Sanction& a) {
      return a.id == s.id && a.end == s.end && a.ports == s.ports;
    });
    if (!held) continue;
    enforcer_->Reassert(s, at, /*replace=*/false);
    ++put_back;
  }
  if (put_back == 0) return;
  log_.Warn("the kernel lost the agent's bans — put back from the state file",
            {{"found", said}, {"bans", put_back}});
  last_audit_.reset();
  watch_->AuditSoon();
}

void Agent::RemoveStrays(const enforce::KernelFinding& before, const enforce::KernelFinding& found,
                         int64_t now) {
  if (found.strays == 0 || before.strays == 0) return;
  std::unordered_set<std::string> seen_before;
  for (const enforce::Stray& s : before.stray_elements) seen_before.insert(s.set + '\n' + s.text);
  const enforce::Moment at = MomentOf(now);
  const store::Time since =
      store::FromUnixSeconds((now - enforce::kAuditSlack) / duration::kSecond);
  int64_t removed = 0;
  std::string first;
  for (const enforce::Stray& s : found.stray_elements) {
    if (!seen_before.contains(s.set + '\n' + s.text)) continue;
    // Any ban of the value in force (or ended a moment ago) keeps it: only
    // what the record does not hold at all is taken out.
    auto canonical = store::Canonical(s.element.prefix);
    if (!canonical) continue;
    std::vector<std::string> texts = {canonical->ToString()};
    if (canonical->addr().Is4()) {
      auto mapped = netaddr::Addr::Parse("::ffff:" + canonical->addr().ToString());
      if (mapped) texts.push_back(netaddr::Prefix::Make(*mapped, canonical->bits() + 96).ToString());
    }
    bool held = false;
    for (const std::string& text : texts) {
      auto active = store_->ActiveSanctionsFor(text, since);
      held = held || !active || !active->empty();
    }
    if (held) continue;
    enforcer_->RemoveStray(s.element, at);
    if (removed++ == 0) first = s.set + " " + s.text;
  }
  if (removed == 0) return;
  log_.Warn("the kernel held ban elements the record does not hold in force — removed",
            {{"elements", removed}, {"first", first}});
  last_audit_.reset();
  watch_->AuditSoon();
}

void Agent::MendKernel(std::string found, int64_t now, bool whole, std::set<std::string> sets) {
  last_audit_.reset();
  // Told before and after: a check that ran across the mend is no measure.
  if (watch_) watch_->Rebuilt();
  errors::Status st = table_->Mend();
  if (!st) {
    // A stale layout under the table's name: only a rebuild mends it, and
    // every ban goes back into it.
    if (auto rebuilt = enforcer_->Restart(); rebuilt) {
      st = rebuilt;
      whole = true;
    }
  }
  if (watch_) watch_->Rebuilt();
  if (!st) {
    ++metrics_.errors;
    if (mend_failing_.empty()) {
      log_.Error("mending the table failed — the kernel lacks the agent's bans; trying again",
                 {{"found", found}, {"err", st.error()}});
      mend_failing_ = std::move(found);
    }
    mend_wait_ = std::min(kMendRetryCap, std::max<int64_t>(2 * mend_wait_, kHousekeepingEvery));
    mend_retry_at_ = now + mend_wait_;
    return;
  }
  if (!mend_failing_.empty()) {
    log_.Warn("the table is mended — nft takes it again", {{"found", mend_failing_}});
    found = std::exchange(mend_failing_, {});
    whole = true;
  }
  mend_wait_ = 0;
  // What the kernel refused for want of the table goes in now.
  enforcer_->RetryNow();
  if (auto flushed = enforcer_->Flush(); !flushed) {
    ++metrics_.errors;
    SayFlushFailed(log_, once_, flushed.error(), enforcer_->Unenforced() + enforcer_->Unremoved());
  }
  if (whole) {
    // The published lists' task is stopped first: its manager's memory of
    // what the kernel holds is void.
    feeds_.reset();
    feeds_ = std::make_unique<Feeds>(applier_, log_, ReceivedDirFor(opts_.state_path));
    LoadFeeds();
    kernel_held_ = 0;
    StartRefill(std::move(found), now, {});
  } else if (!sets.empty()) {
    StartRefill(std::move(found), now, std::move(sets));
  } else {
    log_.Warn("the kernel lost part of the agent's table — mended in place, every ban kept",
              {{"found", found}});
  }
}

void Agent::StartRefill(std::string found, int64_t now, std::set<std::string> sets) {
  // A restore under way may have put pages into what was lost: it starts
  // again, whole.
  if (!restore_done_) sets.clear();
  std::string named;
  for (const std::string& set : sets) named += (named.empty() ? "" : ",") + set;
  log_.Warn("the kernel lost the agent's bans — putting them back from the state file",
            {{"found", found}, {"sets", named.empty() ? std::string("all") : named}});
  StartRestoreAt(now, std::move(sets));
  repair_found_ = std::move(found);
}

void Agent::CheckClockStep(int64_t now) {
  const int64_t offset = now - clock_.MonotonicNanos();
  const std::optional<int64_t> before = std::exchange(clock_offset_, offset);
  if (!before) {
    clock_base_ = offset;
    return;
  }
  if (std::abs(offset - *before) <= kClockStepAbove) {
    // Steps too small to take add up: the kernel's time-outs run on while
    // the record's ends move with the wall clock.
    if (watch_) watch_->SetDrift(offset - clock_base_);
    return;
  }
  clock_base_ = offset;
  if (watch_) watch_->SetDrift(0);
  const int64_t step = offset - *before;
  for (int64_t* at : {&last_commit_, &last_hits_save_, &last_housekeeping_, &last_rescan_,
                      &last_progress_, &restore_started_}) {
    *at += step;
  }
  const int64_t seconds = (std::abs(step) + duration::kSecond / 2) / duration::kSecond;
  const std::string found =
      fmt::format("the wall clock was stepped {} by {}", step > 0 ? "forward" : "back",
                  duration::Format(seconds * duration::kSecond));
  if (detect_only_) {
    log_.Warn(found + " — nothing is enforced here, the record follows the new time");
    return;
  }
  // A second step while the first is put right: the bans of the first old
  // time are looked at again too. A restore under way goes on beside it:
  // its plain additions never shorten what the re-assertion wrote.
  const store::Time old_time = reassertion_
                                   ? reassertion_->before
                                   : store::FromUnixSeconds((now - step) / duration::kSecond);
  reassertion_ = Reassertion{.found = found,
                             .before = old_time,
                             .after = store::FromUnixSeconds(now / duration::kSecond),
                             .began = now};
}

void Agent::StepReassertion(int64_t now) {
  if (!reassertion_) return;
  Reassertion& r = *reassertion_;
  const enforce::Moment at = MomentOf(now);
  const store::Time now_s = store::FromUnixSeconds(now / duration::kSecond);
  auto page = store_->ActiveSanctionsAfterPool(r.withdrawing ? r.before : r.after, r.cursor,
                                               kRestorePageSize);
  errors::Status st;
  if (!page) st = errors::Fail(std::move(page.error()));
  for (std::size_t i = 0; st && page && i < page->size(); ++i) {
    const store::Sanction& s = (*page)[i];
    if (!r.withdrawing) {
      enforcer_->Reassert(s, at);
      ++r.reasserted;
    } else if (enforce::Moment(s.end) <= at) {
      // In force at the old time, ended at the new one: nobody lifted it, so
      // its element would stay for the rest of its old time-out.
      st = enforcer_->Withdraw(s, at);
      ++r.withdrawn;
    } else if (s.start > now_s) {
      // Decided after the new time (the clock was stepped back): still the
      // offender's ban, kept in the kernel to its end. Withdrawn, it would
      // let a banned attacker in and later read as bans the kernel lost.
      enforcer_->Reassert(s, at);
      ++r.reasserted;
    }
  }
  if (!st) {
    // The page is read again at the next pass; the kernel keeps every
    // element meanwhile.
    ++metrics_.errors;
    log_.Error("putting the bans to the new time failed — tried again", {{"err", st.error()}});
    return;
  }
  if (!page->empty()) {
    r.cursor = page->back().id;
    return;
  }
  if (!r.withdrawing) {
    r.withdrawing = true;
    r.cursor = 0;
    return;
  }
  log_.Warn(
      "the wall clock was stepped — every ban in force re-asserted with its remaining time, "
      "the elements of those it ended taken out",
      {{"found", r.found},
       {"bans", r.reasserted},
       {"withdrawn", r.withdrawn},
       {"took", CompactDur(now - r.began)}});
  reassertion_.reset();
}

void Agent::StepRestore(int64_t now) {
  if (restore_done_) return;
  const enforce::Restorer::StepResult step = restorer_->Step(
      [this](const store::Sanction& s) { NoteRestored(s); },
      [this](const std::vector<nft::Element>& refused) {
        enforcer_->Refused(refused, restorer_->start());
      });
  restored_ += step.count;
  if (step.error) {
    ++metrics_.errors;
    log_.Error("reading sanctions to restore failed", {{"err", *step.error}});
  }
  if (!step.finished) {
    if (now - last_progress_ >= kRestoreProgressEvery) {
      last_progress_ = now;
      log_.Info("restoring enforcement",
                {{"bans", restored_}, {"elapsed", CompactDur(now - restore_started_)}});
    }
    return;
  }
  decider_->SetComplete();
  for (const std::string& value : touched_.Take()) {
    if (auto active = decider_->ActiveFor(value, now)) enforcer_->Reassert(*active, MomentOf(now));
  }
  const enforce::Restorer::Times times = restorer_->Profile();
  if (!repair_found_.empty()) {
    // Says only what was done: bans nft refused (queued for their retries)
    // are not back.
    const int64_t refused = restorer_->Failures();
    log_.Warn(refused > 0 ? "the kernel lost the agent's bans — put back from the state file but "
                            "those nft refused, which wait for their retries"
                          : "the kernel lost the agent's bans — put back from the state file",
              {{"found", std::exchange(repair_found_, {})},
               {"bans", restored_},
               {"refused", refused},
               {"took", CompactDur(now - restore_started_)}});
    if (watch_) watch_->AuditSoon();
  } else {
    log_.Info("enforcement restored", {{"bans", restored_},
                                       {"refused", restorer_->Failures()},
                                       {"took", CompactDur(now - restore_started_)},
                                       {"store", CompactDur(times.read.count())},
                                       {"nft", CompactDur(times.nft.count())},
                                       {"waited_for_loop", CompactDur(times.wait.count())}});
  }
  restore_done_ = true;
  restorer_.reset();
}

void Agent::CommitRule(int64_t now) {
  // A keep half full is written before it reaches its bound.
  const bool keep_filling =
      store_->HoldLimit() > 0 && store_->HeldBytes() * 2 >= store_->HoldLimit();
  if (!batch_.ShouldCommit(store_->Writes(), now - last_commit_,
                           enforcer_->Pending() > 0 || keep_filling)) {
    return;
  }
  last_commit_ = now;
  // Without a batch, kept writes wait for their next try; the kernel does
  // not wait for the state file.
  const bool waiting = !store_->InBatch() && store_->Carried().writes > 0;
  bool stored = false;
  if (!waiting) {
    const int64_t began = clock_.MonotonicNanos();
    stored = CommitBatch(now).has_value();
    if (stored) batch_.Committed(clock_.MonotonicNanos() - began);
  }
  FlushEnforcer();
  if (stored) {
    if (metrics_.bans != bans_at_commit_) {
      senders_.report_wake();
      senders_.hook_wake();
      (void)link_wake_.TryPush('w');
    } else if (metrics_.hits != hits_at_commit_) {
      (void)link_wake_.TryPush('w');
    }
    bans_at_commit_ = metrics_.bans;
    hits_at_commit_ = metrics_.hits;
  }
  if (!enforcer_->LastRefusal().empty()) {
    log_.Warn("nftables refused a batch — taken apart and retried",
              {{"bisections", enforcer_->Bisections()},
               {"removes_dropped", enforcer_->RemovesDropped()},
               {"said", FirstLine(enforcer_->LastRefusal())}});
    enforcer_->ClearLastRefusal();
  }
  SayLosses(log_, enforcer_->TakeLosses());
}

void Agent::Housekeeping(int64_t now) {
  CheckLock();
  if (lost_) return;
  CheckStateFile(now);
  WatchKernel(now);
  CheckHealth(now, now - last_housekeeping_, metrics_.lines_read - lines_at_housekeeping_);
  last_housekeeping_ = now;
  lines_at_housekeeping_ = metrics_.lines_read;
  if (opts_.output != nullptr) {
    if (auto st = opts_.output->CheckRotation(); !st) {
      log_.Error("could not reopen the log file", {{"err", st.error()}});
    }
  }
}

bool Agent::FinishRestore() {
  if (restore_done_) return true;
  const auto deadline = std::chrono::steady_clock::now() + kRestoreAtStop;
  while (true) {
    StepRestore(clock_.NowUnixNanos());
    if (restore_done_) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kRestoreAtStopPoll);
  }
}

void Agent::StopSequence() {
  // A last try for what is kept: a batch that writes it, then the commit.
  if (store_->Carried().writes > 0) (void)store_->Begin();
  if (auto st = CommitBatch(clock_.NowUnixNanos(), /*last=*/true); !st) {
    const store::Store::Kept kept = store_->Carried();
    if (kept.writes > 0) {
      log_.Error(
          "decisions never stored — lost with this stop; their bans stay in the kernel until "
          "their time-outs",
          {{"bans", kept.sanctions}, {"writes", kept.writes}, {"err", st.error()}});
    } else {
      log_.Error("committing decisions failed", {{"err", st.error()}});
    }
  }
  if (auto st = enforcer_->Flush(); !st) {
    log_.Error("applying enforcement failed", {{"err", st.error()}});
  }
  // The table was rebuilt empty at start: the bans the restore has not put
  // back yet would be missing from the kernel until the next start.
  const bool restored = FinishRestore();
  if (!restored) {
    log_.Warn("the restore of stored bans did not end in time — the rest reach the kernel at the "
              "next start",
              {{"restored", restored_}, {"waited", CompactDur(kRestoreAtStop.count() * 1'000'000'000)}});
  }
  // Refused pages and reasserted bans of the restore's end.
  if (enforcer_->Pending() > 0 || enforcer_->Unenforced() > 0) {
    if (auto st = enforcer_->Flush(); !st) {
      log_.Error("applying enforcement failed", {{"err", st.error()}});
    }
  }
  SayLosses(log_, enforcer_->TakeLosses());
  const size_t unenforced = enforcer_->Unenforced();
  if (unenforced > 0) {
    log_.Warn("bans nftables still refuses at stop — recorded, not enforced; the next start tries "
              "them again",
              {{"bans", unenforced}});
  }
  if (const size_t unremoved = enforcer_->Unremoved(); unremoved > 0) {
    log_.Warn("lifts nftables still refuses at stop — the kernel keeps these bans until their "
              "time-outs",
              {{"bans", unremoved}});
  }
  const int64_t now = clock_.NowUnixNanos();
  CheckHealth(now, now - last_housekeeping_, metrics_.lines_read - lines_at_housekeeping_);
  hits_saver_->Finish();
  if (!hits_kept_) SaveHits(hits_path_, *evaluator_, log_);
  if (restored && unenforced == 0) {
    log_.Info("agent stopping — enforcement stays with the kernel, the hits are on disk");
  } else {
    log_.Info("agent stopping — the hits are on disk; the bans the kernel lacks wait for the next "
              "start");
  }
}

}  // namespace korvantile::agent
