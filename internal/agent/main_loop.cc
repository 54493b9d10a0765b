// The main loop: the wait, one pass in its fixed order, and the stop
// sequence.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "internal/agent/agent.h"
#include "internal/agent/config_swap.h"
#include "internal/agent/control_handler.h"
#include "internal/agent/feeds.h"
#include "internal/agent/hits_file.h"
#include "internal/agent/ticker.h"
#include "internal/duration/duration.h"

namespace korvantile::agent {
namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Agent::Serve(std::stop_token stop) {
  Ticker ticker(SteadyNanos(), opts_.poll_interval_nanos);
  // When the last pass began, or the inputs' news was last looked at,
  // steady nanoseconds: a wake waits kWakeGapNanos from there.
  int64_t last_look = 0;
  while (true) {
    int64_t due = ticker.Due();
    if (wake_.Pending()) due = std::min(due, last_look + kWakeGapNanos);
    const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due));
    if (std::optional<Request> request = run_.TakeUntil(until, stop)) {
      (*request)();
      continue;
    }
    if (stop.stop_requested()) break;
    const int64_t now = SteadyNanos();
    if (now >= ticker.Due()) {
      ticker.Take(now);
      (void)wake_.Take();  // the pass reads whatever woke the loop
    } else if (!wake_.Pending() || now < last_look + kWakeGapNanos) {
      continue;
    } else {
      (void)wake_.Take();
      last_look = now;
      if (!inputs_->Woken()) continue;  // news beside the followed files: no pass
    }
    last_look = now;
    const int64_t lines = metrics_.lines_read;
    RunPass();
    if (lost_) break;
    // A pass the followers' bounds cut short left lines behind: the next
    // reads them after the gap, not at the next tick.
    if (metrics_.lines_read != lines && inputs_->Backlog() > 0) wake_.Signal();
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
  // The enforcement judges the kernel by the file and what the file lacks
  // yet: it forgets the latter only once the file holds all of it.
  if (SayLost()) enforcement_->Lost();
  if (st && store_->Carried().writes == 0) enforcement_->Stored();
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

bool Agent::SayLost() {
  const store::Store::Kept lost = store_->TakeLost();
  if (lost.writes == 0) return false;
  log_.Error(
      "decisions dropped, never stored — more than the memory kept for the state file, or "
      "refused by it for good when written again; their bans stay in the kernel until their "
      "time-outs",
      {{"bans", lost.sanctions},
       {"writes", lost.writes},
       {"kept", HumanBytes(static_cast<uint64_t>(store_->HoldLimit()))}});
  return true;
}

void Agent::RunPass() {
  PassTrace* trace = opts_.trace;
  TraceSpan pass(trace, "pass");
  // A flood logs a line per ban: the pass's lines go out in few writes.
  const Output::Gathering gathering(opts_.output);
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
    enforcement_->Pass(now);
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

void Agent::FlushEnforcer() { (void)enforcement_->FlushAhead(); }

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

void Agent::EnforcementHost::Restored(const store::Sanction& s) {
  // A ban the live path put in place meanwhile is never replaced by an
  // older one.
  if (!agent_.decider_->Knows(s.value)) agent_.decider_->Note(s);
}

void Agent::EnforcementHost::Completed() { agent_.decider_->SetComplete(); }

std::optional<store::Sanction> Agent::EnforcementHost::ActiveFor(const std::string& value,
                                                                 int64_t now) {
  return agent_.decider_->ActiveFor(value, now);
}

errors::Status Agent::EnforcementHost::Rebuild(const enforce::RebuildFn& rebuild) {
  lists_carried_ = false;
  if (agent_.feeds_) {
    if (std::optional<errors::Status> st = agent_.feeds_->Rebuild(rebuild)) {
      lists_carried_ = st->has_value();
      return *st;
    }
  }
  return rebuild({});
}

void Agent::EnforcementHost::TableRemade() {
  if (std::exchange(lists_carried_, false)) {
    // The rebuild put the lists back: a run adds what did not fit in it,
    // and leaves the others as they are.
    agent_.LoadFeeds();
    return;
  }
  // The published lists' task is stopped first: its manager's memory of
  // what the kernel holds is void.
  agent_.feeds_.reset();
  agent_.feeds_ =
      std::make_unique<Feeds>(agent_.applier_, agent_.log_, ReceivedDirFor(agent_.opts_.state_path));
  agent_.LoadFeeds();
}

void Agent::EnforcementHost::CountError() { ++agent_.metrics_.errors; }

void Agent::CheckClockStep(int64_t now) {
  const int64_t step = enforcement_->ClockStep(now, clock_.MonotonicNanos());
  if (step == 0) return;
  for (int64_t* at : {&last_commit_, &last_hits_save_, &last_housekeeping_, &last_rescan_}) {
    *at += step;
  }
}

void Agent::CommitRule(int64_t now) {
  // A piece the last flush left applying is taken in once nft is done.
  const bool landed = enforcement_->Flying();
  (void)enforcement_->Land();
  // A keep half full is written before it reaches its bound.
  const bool keep_filling =
      store_->HoldLimit() > 0 && store_->HeldBytes() * 2 >= store_->HoldLimit();
  if (!batch_.ShouldCommit(store_->Writes(), now - last_commit_,
                           enforcement_->Pending() > 0 || keep_filling)) {
    if (landed && !enforcement_->Flying()) enforcement_->Say();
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
  enforcement_->Say();
}

void Agent::Housekeeping(int64_t now) {
  CheckLock();
  if (lost_) return;
  CheckStateFile(now);
  SayCheckpoints();
  enforcement_->Housekeeping(now);
  CheckHealth(now, now - last_housekeeping_, metrics_.lines_read - lines_at_housekeeping_);
  last_housekeeping_ = now;
  lines_at_housekeeping_ = metrics_.lines_read;
  if (opts_.output != nullptr) {
    if (auto st = opts_.output->CheckRotation(); !st) {
      log_.Error("could not reopen the log file", {{"err", st.error()}});
    }
  }
}

void Agent::SayCheckpoints() {
  const store::Checkpointer::Failed failed = store_->CheckpointFailures();
  if (failed.count <= checkpoint_failures_) return;
  metrics_.errors += failed.count - checkpoint_failures_;
  if (checkpoint_failures_ == 0 && failed.first) {
    log_.Error("copying the write-ahead log into the state file failed — tried again after "
               "later commits",
               {{"err", *failed.first}});
  }
  checkpoint_failures_ = failed.count;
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
  const bool whole = enforcement_->Stop();
  const int64_t now = clock_.NowUnixNanos();
  CheckHealth(now, now - last_housekeeping_, metrics_.lines_read - lines_at_housekeeping_);
  hits_saver_->Finish();
  if (!hits_kept_) SaveHits(hits_path_, *evaluator_, log_);
  if (whole) {
    log_.Info("agent stopping — enforcement stays with the kernel, the hits are on disk");
  } else {
    log_.Info("agent stopping — the hits are on disk; the bans the kernel lacks wait for the next "
              "start");
  }
}

}  // namespace korvantile::agent
