#include "internal/enforce/enforcement.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "internal/duration/duration.h"
#include "internal/nft/probe.h"

namespace korvantile::enforce {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
// A flush failure of the same text is said once within this.
constexpr int64_t kSayFailedEvery = 3600 * kSecond;
// The failure texts remembered; past it the memory starts again.
constexpr std::size_t kSaidMost = 64;

Moment MomentOf(int64_t nanos) { return Moment(std::chrono::nanoseconds(nanos)); }

// "198.51.100.7/32, 203.0.113.9/32,22", with "…" when more were lost.
std::string LostKeys(const Losses::Kind& kind) {
  std::string out;
  for (const std::string& key : kind.keys) out += (out.empty() ? "" : ", ") + key;
  if (kind.count > static_cast<int64_t>(kind.keys.size())) out += ", …";
  return out;
}

// Follows the ban lines of bans nftables did not take with what became of
// them.
void SayLosses(const log::Logger& log, const Losses& lost) {
  if (lost.refused.count > 0) {
    log.Warn(
        "nftables refused bans — recorded, not yet enforced; tried again until they are in "
        "or their bans end",
        {{"bans", lost.refused.count}, {"values", LostKeys(lost.refused)}});
  }
  if (lost.unremoved.count > 0) {
    log.Warn(
        "lifts nftables refused — the kernel still holds these bans; tried again until it "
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

std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

}  // namespace

Enforcement::Enforcement(EnforcementOptions o)
    : store_(*o.store),
      applier_(o.applier),
      reader_(o.reader),
      clock_(*o.clock),
      log_(std::move(o.log)),
      host_(*o.host),
      detect_only_(o.detect_only),
      table_(o.applier),
      enforcer_(o.store, &table_, o.clock),
      restore_(*o.store, table_, enforcer_, touched_, *o.clock, log_, *o.host) {}

// The members go in reverse: the repair, the watch (whose tasks read the
// state file's pool), then the restore's tasks, before what they use; the
// enforcer no longer tells the watch of its additions.
Enforcement::~Enforcement() { enforcer_.OnAdding({}); }

errors::Status Enforcement::Prepare() {
  auto caps = nft::Probe(*applier_);
  if (!caps) return errors::Fail(std::move(caps.error()));
  if (!caps->gc_interval) {
    log_.Warn(
        "this kernel does not take gc-interval on a set — enforcement works, but with many bans "
        "the kernel spends noticeably more processor reclaiming expired ones");
  }
  if (!caps->range_ports) {
    log_.Warn(
        "this kernel does not take sets of ranges with ports — a range ban limited to ports blocks "
        "the range on every port");
  }
  table_.SetCaps(*caps);
  if (auto st = enforcer_.Restart(); !st) {
    return errors::FailWrap(std::move(st.error()), "preparing the data plane");
  }
  return {};
}

void Enforcement::Start(int64_t now) {
  // The watch is told of the restore from its start: it audits and probes
  // once the sets are filled.
  if (reader_ != nullptr) {
    watch_ = std::make_unique<KernelWatch>(*reader_, store_, clock_, table_.caps());
  }
  if (watch_) {
    enforcer_.OnAdding([watch = watch_.get()](std::span<const nft::Element> added) {
      watch->Expect(added);
    });
  }
  repair_ = std::make_unique<KernelRepair>(watch_.get(), enforcer_, table_, store_, log_, parts_);
  restore_.SetRepair(repair_.get());
  restore_.SetWatch(watch_.get());
  restore_.Start(now);
}

void Enforcement::Pass(int64_t now) {
  restore_.Step(now);
  StepReassertion(now);
}

bool Enforcement::FlushAhead() { return Flushed(enforcer_.FlushAhead()); }

bool Enforcement::Land() { return Flushed(enforcer_.Land(false)); }

bool Enforcement::Flushed(const errors::Status& st) {
  // A table gone under the flush is mended at once and every ban put back:
  // its refusal was no refusal of the elements.
  if (enforcer_.TakeTableGone() && repair_) repair_->TableGone(clock_.NowUnixNanos());
  if (st) return true;
  host_.CountError();
  SayFlushFailed(st.error());
  return false;
}

void Enforcement::SayFlushFailed(const errors::Error& err) {
  if (nft::IsTimeout(err)) {
    log_.Warn("nft did not answer in time — ended it; the batch will be retried",
              {{"err", err}, {"waiting", enforcer_.Unenforced() + enforcer_.Unremoved()}});
    return;
  }
  const int64_t mono = clock_.MonotonicNanos();
  auto it = said_.find(err.message());
  if (it != said_.end() && mono - it->second < kSayFailedEvery) return;
  if (it == said_.end() && said_.size() >= kSaidMost) said_.clear();
  said_[err.message()] = mono;
  log_.Error("applying enforcement failed", {{"err", err}});
}

void Enforcement::Parts::Flush() {
  // Whole, so that what nft refused is known when the repair says what it
  // put back; a table gone meanwhile is taken at the next flush.
  const errors::Status st = e_.enforcer_.Flush(kWholeFlush);
  if (st) return;
  e_.host_.CountError();
  e_.SayFlushFailed(st.error());
}

void Enforcement::Say() {
  if (!enforcer_.LastRefusal().empty()) {
    log_.Warn("nftables refused a batch — taken apart and retried",
              {{"bisections", enforcer_.Bisections()},
               {"removes_dropped", enforcer_.RemovesDropped()},
               {"said", std::string(FirstLine(enforcer_.LastRefusal()))}});
    enforcer_.ClearLastRefusal();
  }
  SayLosses(log_, enforcer_.TakeLosses());
}

void Enforcement::Housekeeping(int64_t now) {
  if (const int64_t passes = table_.DropPasses(); passes > drop_passes_) {
    log_.Warn(
        "nftables refused changes to elements it lacked or held — their scripts ran again "
        "without them",
        {{"passes", passes - drop_passes_}, {"total", passes}});
    drop_passes_ = passes;
  }
  if (repair_) repair_->Step(now);
}

int64_t Enforcement::ClockStep(int64_t now, int64_t mono) {
  const int64_t offset = now - mono;
  const std::optional<int64_t> before = std::exchange(clock_offset_, offset);
  if (!before) {
    clock_base_ = offset;
    return 0;
  }
  if (std::abs(offset - *before) <= kClockStepAbove) {
    // Steps too small to take add up: the kernel's time-outs run on while
    // the record's ends move with the wall clock.
    if (watch_) watch_->SetDrift(offset - clock_base_);
    return 0;
  }
  clock_base_ = offset;
  if (watch_) watch_->SetDrift(0);
  const int64_t step = offset - *before;
  restore_.Shift(step);
  const int64_t seconds = (std::abs(step) + kSecond / 2) / kSecond;
  const std::string found =
      fmt::format("the wall clock was stepped {} by {}", step > 0 ? "forward" : "back",
                  duration::Format(seconds * kSecond));
  if (detect_only_) {
    log_.Warn(found + " — nothing is enforced here, the record follows the new time");
    return step;
  }
  // A second step while the first is put right: the bans of the first old
  // time are looked at again too. A restore under way goes on beside it:
  // its plain additions never shorten what the re-assertion wrote.
  const store::Time old_time =
      reassertion_ ? reassertion_->before : store::FromUnixSeconds((now - step) / kSecond);
  reassertion_ = Reassertion{.found = found,
                             .before = old_time,
                             .after = store::FromUnixSeconds(now / kSecond),
                             .began = now};
  return step;
}

void Enforcement::StepReassertion(int64_t now) {
  if (!reassertion_) return;
  Reassertion& r = *reassertion_;
  const Moment at = MomentOf(now);
  const store::Time now_s = store::FromUnixSeconds(now / kSecond);
  auto page = store_.ActiveSanctionsAfterPool(r.withdrawing ? r.before : r.after, r.cursor,
                                              kRestorePageSize);
  errors::Status st;
  if (!page) st = errors::Fail(std::move(page.error()));
  for (std::size_t i = 0; st && page && i < page->size(); ++i) {
    const store::Sanction& s = (*page)[i];
    if (!r.withdrawing) {
      enforcer_.Reassert(s, at);
      ++r.reasserted;
    } else if (Moment(s.end) <= at) {
      // In force at the old time, ended at the new one: nobody lifted it, so
      // its element would stay for the rest of its old time-out.
      st = enforcer_.Withdraw(s, at);
      ++r.withdrawn;
    } else if (s.start > now_s) {
      // Decided after the new time (the clock was stepped back): still the
      // offender's ban, kept in the kernel to its end. Withdrawn, it would
      // let a banned attacker in and later read as bans the kernel lost.
      enforcer_.Reassert(s, at);
      ++r.reasserted;
    }
  }
  if (!st) {
    // The page is read again at the next pass; the kernel keeps every
    // element meanwhile.
    host_.CountError();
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
       {"took", duration::Compact(now - r.began)}});
  reassertion_.reset();
}

bool Enforcement::Stop() {
  if (auto st = enforcer_.Flush(kWholeFlush); !st) {
    log_.Error("applying enforcement failed", {{"err", st.error()}});
  }
  // The table was made anew empty at the start: the bans the restore has
  // not put back yet would be missing from the kernel until the next start.
  const bool restored = restore_.Finish();
  // Refused pages and re-asserted bans of the restore's end.
  if (enforcer_.Pending() > 0 || enforcer_.Unenforced() > 0) {
    if (auto st = enforcer_.Flush(kWholeFlush); !st) {
      log_.Error("applying enforcement failed", {{"err", st.error()}});
    }
  }
  SayLosses(log_, enforcer_.TakeLosses());
  const std::size_t unenforced = enforcer_.Unenforced();
  if (unenforced > 0) {
    log_.Warn(
        "bans nftables still refuses at stop — recorded, not enforced; the next start tries "
        "them again",
        {{"bans", unenforced}});
  }
  if (const std::size_t unremoved = enforcer_.Unremoved(); unremoved > 0) {
    log_.Warn(
        "lifts nftables still refuses at stop — the kernel keeps these bans until their "
        "time-outs",
        {{"bans", unremoved}});
  }
  return restored && unenforced == 0;
}

}  // namespace korvantile::enforce
