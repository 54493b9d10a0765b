#include "internal/enforce/kernel_repair.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "internal/enforce/restore.h"
#include "internal/store/sanction_value.h"

namespace korvantile::enforce {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

Moment MomentOf(int64_t nanos) { return Moment(std::chrono::nanoseconds(nanos)); }

}  // namespace

void KernelRepair::Fault(std::string_view what, const errors::Error& err) {
  host_.CountError();
  if (said_.contains(what)) return;
  said_.emplace(what);
  log_.Error(std::string(what), {{"err", err}});
}

void KernelRepair::Step(int64_t now) {
  if (watch_ == nullptr) return;
  if (!mend_failing_.empty() && now >= mend_retry_at_) {
    Mend(mend_failing_, now, true, {});
    return;
  }
  // What the enforcer has not settled, and the newest ban it could have:
  // one stored later may not be among them (a flush stops at its budget).
  if (auto known = store_.LastSanctionID(); known) {
    known_through_ = *known;
  } else {
    Fault("reading the newest sanction failed — the kernel's watch judges by the last one read",
          known.error());
  }
  std::optional<KernelFinding> found = watch_->Take(enforcer_.UnsettledValues(), known_through_);
  if (!found || !mend_failing_.empty()) return;
  if (found->lost != Lost::kNone) {
    std::set<std::string> sets = found->emptied;
    if (found->lost == Lost::kSet) sets.insert(found->lost_set);
    Mend(Describe(*found), now, TakesEveryBan(found->lost), std::move(sets));
    return;
  }
  if (!found->emptied.empty()) {
    std::string named;
    for (const std::string& set : found->emptied) named += (named.empty() ? "" : ",") + set;
    Refill("ban sets lost elements nobody named: " + named, now, found->emptied);
  }
  if (!found->gone.empty()) {
    // Looked up in the kernel and the record already: put back at once,
    // but for an element with a change of the enforcer's own staged since
    // (a removal and its addition that one flush split), which writes it.
    // Only that element's key: a change to another element of the same
    // address writes nothing of this one.
    const std::vector<std::string> unsettled = enforcer_.UnsettledKeys();
    const std::unordered_set<std::string> keys(unsettled.begin(), unsettled.end());
    const Moment at = MomentOf(now);
    std::erase_if(found->gone, [&](const store::Sanction& s) {
      return keys.contains(Key(ElementOf(s, at)));
    });
    SayPutBack(fmt::format("the kernel's news named ban elements in force taken out of it: {}",
                           found->gone.size()),
               PutBack(found->gone, now));
  }
  if (found->held < 0) return;
  held_ = found->expected - found->missing;
  expected_ = found->expected;
  ++audits_;
  // A restore or a re-assertion under way puts everything back; the watch
  // judges after it.
  if (host_.Restoring() || host_.Reasserting()) {
    last_audit_.reset();
    return;
  }
  std::optional<KernelFinding> before = std::exchange(last_audit_, *found);
  if (found->missing + found->strays == 0) return;
  // The next audit runs at once: it confirms the strays, and sees what was
  // put back.
  watch_->AuditSoon();
  PutBackMissing(*found, now);
  if (before) RemoveStrays(*before, *found, now);
}

void KernelRepair::TableGone(int64_t now) {
  if (watch_ == nullptr || !mend_failing_.empty()) return;
  Mend("the table is gone", now, true, {});
}

bool KernelRepair::RestoreEnded(int64_t restored, int64_t refused, const std::string& took) {
  if (refill_found_.empty()) return false;
  // Says only what was done: bans nft refused (queued for their retries)
  // are not back.
  log_.Warn(refused > 0 ? "the kernel lost the agent's bans — put back from the state file but "
                          "those nft refused, which wait for their retries"
                        : "the kernel lost the agent's bans — put back from the state file",
            {{"found", std::exchange(refill_found_, {})},
             {"bans", restored},
             {"refused", refused},
             {"took", took}});
  // A whole refill put back every ban in force but those refused; the next
  // audit says what the kernel holds.
  if (std::exchange(refill_whole_, false) && expected_ >= 0) {
    held_ = std::max<int64_t>(0, expected_ - refused);
  }
  if (watch_ != nullptr) watch_->AuditSoon();
  return true;
}

void KernelRepair::PutBackMissing(const KernelFinding& found, int64_t now) {
  if (found.missing == 0) return;
  const std::string said = fmt::format(
      "{} of the {} ban elements in force were missing from the kernel", found.missing,
      found.expected);
  if (found.missing > static_cast<int64_t>(found.missing_bans.size())) {
    // Too many to name: the sets short are refilled.
    if (!found.short_sets.empty()) Refill(said, now, found.short_sets);
    return;
  }
  SayPutBack(said, PutBack(found.missing_bans, now));
}

std::vector<std::string> KernelRepair::PutBack(const std::vector<store::Sanction>& bans,
                                               int64_t now) {
  const Moment at = MomentOf(now);
  const store::Time now_s = store::FromUnixSeconds(now / kSecond);
  std::vector<std::string> keys;
  for (const store::Sanction& s : bans) {
    if (enforcer_.RemovalWaits(s.value)) continue;
    // Still in force in the record now, as it was: a lift since is final.
    auto canonical = store::Canonical(s.value);
    if (!canonical) continue;
    auto active = store_.ActiveSanctionsFor(canonical->ToString(), now_s);
    if (!active) {
      Fault("reading a ban to put back failed — the next finding names it again",
            active.error());
      continue;
    }
    const bool held = std::any_of(active->begin(), active->end(), [&](const store::Sanction& a) {
      return a.id == s.id && a.end == s.end && a.ports == s.ports;
    });
    if (!held) continue;
    enforcer_.Reassert(s, at, /*replace=*/false);
    keys.push_back(Key(ElementOf(s, at)));
  }
  return keys;
}

void KernelRepair::SayPutBack(const std::string& found, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  host_.Flush();
  const int64_t waiting = static_cast<int64_t>(
      std::count_if(keys.begin(), keys.end(), [&](const std::string& k) {
        return enforcer_.Unsettled(k);
      }));
  const int64_t back = static_cast<int64_t>(keys.size()) - waiting;
  if (waiting == 0) {
    log_.Warn("the kernel lost the agent's bans — put back from the state file",
              {{"found", found}, {"bans", back}});
  } else {
    log_.Warn("the kernel lost the agent's bans — put back from the state file but those nft "
              "refused, which wait for their retries",
              {{"found", found}, {"bans", back}, {"refused", waiting}});
  }
}

void KernelRepair::RemoveStrays(const KernelFinding& before, const KernelFinding& found,
                                int64_t now) {
  if (found.strays == 0 || before.strays == 0) return;
  const Moment at = MomentOf(now);
  // While changes the file lacks were forgotten, nothing is known a stray.
  if (!enforcer_.StraysJudged(at)) return;
  std::unordered_set<std::string> seen_before;
  for (const Stray& s : before.stray_elements) seen_before.insert(s.set + '\n' + s.text);
  // The values the enforcer holds a change of that the file may not show
  // yet (staged, in flight, queued, not stored): the agent's own.
  const std::vector<uint64_t> unsettled = enforcer_.UnsettledValues();
  const store::Time since = store::FromUnixSeconds((now - kAuditSlack) / kSecond);
  std::vector<std::string> keys;
  std::string first;
  for (const Stray& s : found.stray_elements) {
    if (!seen_before.contains(s.set + '\n' + s.text) ||
        std::binary_search(unsettled.begin(), unsettled.end(), WrittenHash(s.element.prefix))) {
      continue;
    }
    // Any ban of the value in force (or ended a moment ago) keeps it, also
    // one whose start lies ahead of the clock after it stepped back: only
    // what the record does not hold at all is taken out.
    const std::vector<std::string> texts = StoredValues(s.element.prefix);
    if (texts.empty()) continue;
    bool held = false;
    for (const std::string& text : texts) {
      auto rows = store_.SanctionsForValue(text);
      if (!rows) {
        Fault("reading the bans of an element failed — it stays in the kernel", rows.error());
      }
      held = held || !rows;
      for (const store::Sanction& row : rows ? *rows : std::vector<store::Sanction>{}) {
        held = held || (row.enforced && row.end >= since);
      }
    }
    if (held) continue;
    enforcer_.RemoveStray(s.element, at);
    keys.push_back(Key(s.element));
    if (first.empty()) first = s.set + " " + s.text;
  }
  if (keys.empty()) return;
  host_.Flush();
  const int64_t waiting = static_cast<int64_t>(std::count_if(
      keys.begin(), keys.end(), [&](const std::string& k) { return enforcer_.Unsettled(k); }));
  if (waiting < static_cast<int64_t>(keys.size())) {
    log_.Warn("the kernel held ban elements the record does not hold in force — removed",
              {{"elements", static_cast<int64_t>(keys.size()) - waiting}, {"first", first}});
  }
  last_audit_.reset();
  watch_->AuditSoon();
}

void KernelRepair::Mend(std::string found, int64_t now, bool whole, std::set<std::string> sets) {
  last_audit_.reset();
  // A piece left applying goes in first: it would note the overflow sets of
  // a table the rebuild replaced.
  enforcer_.LandNow();
  // Told before and after: a check that ran across the mend is no measure.
  watch_->Rebuilt();
  errors::Status st = table_.Mend();
  if (!st) {
    // A stale layout under the table's name: only a rebuild mends it, and
    // every ban goes back into it.
    if (auto rebuilt = Rebuild(now); rebuilt) {
      st = rebuilt;
      whole = true;
    }
  }
  watch_->Rebuilt();
  if (!st) {
    host_.CountError();
    if (mend_failing_.empty()) {
      log_.Error("mending the table failed — the kernel lacks the agent's bans; trying again",
                 {{"found", found}, {"err", st.error()}});
      mend_failing_ = std::move(found);
    }
    mend_wait_ = std::min(kMendRetryCap, std::max(2 * mend_wait_, kMendRetryFirst));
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
  enforcer_.RetryNow();
  host_.Flush();
  if (whole) {
    host_.TableRemade();
    held_ = 0;
    Refill(std::move(found), now, {});
  } else if (!sets.empty()) {
    Refill(std::move(found), now, std::move(sets));
  } else {
    log_.Warn("the kernel lost part of the agent's table — mended in place, every ban kept",
              {{"found", found}});
  }
}

errors::Status KernelRepair::Rebuild(int64_t now) {
  const Moment at = MomentOf(now);
  auto page =
      store_.ActiveSanctionsAfterPool(store::FromUnixSeconds(now / kSecond), 0, kRebuildPage);
  if (!page) {
    Fault("reading the bans to rebuild the table with failed — it is made without them and the "
          "refill puts them back",
          page.error());
  }
  ElementsByKey first;
  for (const store::Sanction& s : page ? *page : std::vector<store::Sanction>{}) {
    nft::Element e = ElementOf(s, at);
    if (e.ttl > std::chrono::nanoseconds(0)) first.Add(std::move(e));
  }
  const std::vector<nft::Element> elements = first.Take();
  bool plain = false;  // the table alone: no second try of the same
  errors::Status st = host_.Rebuild([&](const std::string& kept) {
    plain = elements.empty() && kept.empty();
    return plain ? enforcer_.Restart() : table_.EnsureWith(elements, kept);
  });
  if (st || plain) return st;
  return enforcer_.Restart();
}

void KernelRepair::Refill(std::string found, int64_t now, std::set<std::string> sets) {
  // A restore under way may have put pages into what was lost: it starts
  // again, whole.
  if (host_.Restoring()) sets.clear();
  refill_whole_ = sets.empty();
  std::string named;
  for (const std::string& set : sets) named += (named.empty() ? "" : ",") + set;
  log_.Warn("the kernel lost the agent's bans — putting them back from the state file",
            {{"found", found}, {"sets", named.empty() ? std::string("all") : named}});
  host_.Refill(now, std::move(sets));
  // What the state file does not hold yet, no refill reads: it goes back
  // from the enforcer's memory.
  enforcer_.ReassertUnstored(MomentOf(now));
  refill_found_ = std::move(found);
}

}  // namespace korvantile::enforce
