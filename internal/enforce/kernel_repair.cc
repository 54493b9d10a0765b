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

// Whether what the watch found lost takes every ban with it: the table gone
// or made anew (a chain made anew too, as the watch cannot tell it from a
// table another hand rebuilt).
bool TakesEveryBan(const std::string& lost) {
  return lost == "the table is gone" || lost.find("made anew") != std::string::npos;
}

// The set a finding names gone ("set banned6 is gone"), if any.
std::set<std::string> SetsGone(const std::string& lost) {
  if (!lost.starts_with("set ")) return {};
  return {lost.substr(4, lost.find(' ', 4) - 4)};
}

}  // namespace

void KernelRepair::Step(int64_t now) {
  if (watch_ == nullptr) return;
  if (!mend_failing_.empty() && now >= mend_retry_at_) {
    Mend(mend_failing_, now, true, {});
    return;
  }
  // What the enforcer has not settled in the kernel is no measure of a
  // loss; the watch's next audit leaves it out.
  // What the enforcer has not settled, and the newest ban it could have:
  // one stored later may not be among them (a flush stops at its budget).
  auto known_through = store_.LastSanctionID();
  const std::vector<std::string> unsettled = enforcer_.UnsettledKeys();
  std::optional<KernelFinding> found = watch_->Take(unsettled, known_through ? *known_through : 0);
  if (!found || !mend_failing_.empty()) return;
  if (!found->gone.empty()) {
    // Looked up in the kernel and the record already: put back at once,
    // but for an element with a change of the enforcer's own staged since
    // (a removal and its addition that one flush split), which writes it.
    // Only that element's key: a change to another element of the same
    // address writes nothing of this one.
    const std::unordered_set<std::string> keys(unsettled.begin(), unsettled.end());
    const Moment at = MomentOf(now);
    std::erase_if(found->gone, [&](const store::Sanction& s) {
      return keys.contains(Key(ElementOf(s, at)));
    });
    const std::string said = fmt::format(
        "the kernel's news named ban elements in force taken out of it: {}", found->gone.size());
    if (const int64_t put_back = PutBack(found->gone, nullptr, now); put_back > 0) {
      log_.Warn("the kernel lost the agent's bans — put back from the state file",
                {{"found", said}, {"bans", put_back}});
    }
  }
  if (!found->lost.empty()) {
    const bool whole = TakesEveryBan(found->lost);
    std::set<std::string> sets = SetsGone(found->lost);
    Mend(std::move(found->lost), now, whole, std::move(sets));
    return;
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
  // What one audit found, the next confirms (a change under way reaches
  // the kernel by then), and it runs at once.
  watch_->AuditSoon();
  if (!before) return;
  PutBackMissing(*before, *found, now);
  RemoveStrays(*before, *found, now);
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
  if (watch_ != nullptr) watch_->AuditSoon();
  return true;
}

void KernelRepair::PutBackMissing(const KernelFinding& before, const KernelFinding& found,
                                  int64_t now) {
  if (found.missing == 0 || before.missing == 0) return;
  const std::string said = fmt::format(
      "{} of the {} ban elements in force were missing from the kernel", found.missing,
      found.expected);
  if (found.missing > static_cast<int64_t>(found.missing_bans.size())) {
    // Too many to name: the sets short in both audits are refilled.
    std::set<std::string> sets;
    for (const std::string& set : found.short_sets) {
      if (before.short_sets.contains(set)) sets.insert(set);
    }
    if (!sets.empty()) Refill(said, now, std::move(sets));
    return;
  }
  std::unordered_set<int64_t> seen_before;
  for (const store::Sanction& s : before.missing_bans) seen_before.insert(s.id);
  const int64_t put_back = PutBack(found.missing_bans, &seen_before, now);
  if (put_back == 0) return;
  log_.Warn("the kernel lost the agent's bans — put back from the state file",
            {{"found", said}, {"bans", put_back}});
  last_audit_.reset();
  watch_->AuditSoon();
}

int64_t KernelRepair::PutBack(const std::vector<store::Sanction>& bans,
                              const std::unordered_set<int64_t>* seen_before, int64_t now) {
  const Moment at = MomentOf(now);
  const store::Time now_s = store::FromUnixSeconds(now / kSecond);
  int64_t put_back = 0;
  for (const store::Sanction& s : bans) {
    if ((seen_before != nullptr && !seen_before->contains(s.id)) || enforcer_.RemovalWaits(s.value)) {
      continue;
    }
    // Still in force in the record now, as it was: a lift since is final.
    auto canonical = store::Canonical(s.value);
    if (!canonical) continue;
    auto active = store_.ActiveSanctionsFor(canonical->ToString(), now_s);
    if (!active) continue;
    const bool held = std::any_of(active->begin(), active->end(), [&](const store::Sanction& a) {
      return a.id == s.id && a.end == s.end && a.ports == s.ports;
    });
    if (!held) continue;
    enforcer_.Reassert(s, at, /*replace=*/false);
    ++put_back;
  }
  return put_back;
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
  std::unordered_set<std::string> unsettled;
  for (const std::string& key : enforcer_.UnsettledKeys()) {
    if (auto p = netaddr::Prefix::Parse(std::string_view(key).substr(0, key.find(',')))) {
      unsettled.insert(WrittenValue(*p));
    }
  }
  const store::Time since = store::FromUnixSeconds((now - kAuditSlack) / kSecond);
  int64_t removed = 0;
  std::string first;
  for (const Stray& s : found.stray_elements) {
    if (!seen_before.contains(s.set + '\n' + s.text) ||
        unsettled.contains(WrittenValue(s.element.prefix))) {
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
      held = held || !rows;
      for (const store::Sanction& row : rows ? *rows : std::vector<store::Sanction>{}) {
        held = held || (row.enforced && row.end >= since);
      }
    }
    if (held) continue;
    enforcer_.RemoveStray(s.element, at);
    if (removed++ == 0) first = s.set + " " + s.text;
  }
  if (removed == 0) return;
  log_.Warn("the kernel held ban elements the record does not hold in force — removed",
            {{"elements", removed}, {"first", first}});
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
