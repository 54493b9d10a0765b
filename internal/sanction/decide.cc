// Decide: one trigger in, one decision out, in a fixed order of checks.
#include <algorithm>
#include <utility>

#include "internal/sanction/decider.h"
#include "internal/sanction/time_math.h"
#include "internal/text/quote.h"

namespace korvantile::sanction {
namespace {

Decision Act(std::string_view action, std::string reason) {
  Decision d;
  d.action = std::string(action);
  d.reason = std::move(reason);
  return d;
}

bool IsRange(const netaddr::Prefix& p) { return p.bits() < p.addr().BitLen(); }

// The rule's ports are covered by a ban on `have` (empty: all ports).
bool Covered(const std::vector<uint16_t>& have, const std::vector<uint16_t>& want) {
  // An empty list stands for all ports on both sides, so the two checks must run in this order: an
  // all-ports ban covers anything, while a ban on port 22 alone does not cover a rule that wants
  // all ports.
  if (have.empty()) return true;
  if (want.empty()) return false;
  return std::all_of(want.begin(), want.end(), [&](uint16_t p) {
    return std::find(have.begin(), have.end(), p) != have.end();
  });
}

}  // namespace

// The order of checks decides which answer wins. Failures come back for an unreadable group, a
// null history or a failed read, and never as a decision to ban. A new ban is only proposed here:
// it enters the active cache when the caller passes the decision to Commit.
errors::Result<Decision> Decider::Decide(const eval::Trigger& t, int64_t now_ns) {
  auto rule = rules_.find(t.rule);
  if (rule == rules_.end()) return Act(kRecord, "rule has no ban outcome");
  const RuleInfo& info = rule->second;
  const config::Policy& policy = *info.policy;

  auto parsed = ParseGroup(t.group);
  if (!parsed) return errors::FailWrap(parsed.error(), "trigger group " + text::Quote(t.group));
  netaddr::Prefix p = *parsed;

  const netaddr::Addr a = p.addr().Unmap();
  if (a.IsLoopback() || a.IsUnspecified()) {
    return Act(kExempt, "loopback is the machine itself, never an offender");
  }
  for (const auto& s : self_) {
    if (s.Overlaps(p)) return Act(kExempt, "the machine's own address is never an offender");
  }

  std::string record_key;
  if (!t.enforce) {
    record_key = t.group + "|" + t.rule;
    if (auto it = recorded_.find(record_key); it != recorded_.end()) {
      if (SecondAfter(it->second.end_s, now_ns)) {
        Decision d = Act(kRecord, "an active record already answers this trigger");
        d.record_id = it->second.id;
        return d;
      }
      recorded_.erase(it);
    }
  }

  if (auto why = ExemptByEntries(info, t, p, now_ns)) return Act(kExempt, std::move(*why));
  if (ExemptAnswer o = OriginExempt(p.addr(), now_ns); o.exempt) {
    return Act(kExempt, std::move(o.reason));
  }

  const Trust trust = Trusted(p);
  // Only ranges are refused: a single address inside the same trusted origin goes on and can still
  // be banned.
  if (trust.never && IsRange(p)) return Act(kTrustRefused, "range ban inside a trusted origin");

  // Taken before any widening, so the active lookup, the count of earlier bans and the prior cache
  // all use the trigger's own prefix, even if the sanction ends up on a wider one.
  const std::string v = p.ToString();
  if (history_ == nullptr) {
    return errors::Fail("no record of sanctions to decide " + v + " with");
  }
  if (t.enforce) {
    auto active = LookupActive(v, now_ns);
    // Without knowing whether a ban is in force, a new one could stand
    // beside it: nothing is decided, the caller logs the error.
    if (!active) return errors::FailWrap(active.error(), "active sanction of " + v);
    if (*active != nullptr) return DecideOnActive(info, t, **active, now_ns);
  }

  // Without a decay the count reaches back to second 0, the whole history.
  const int64_t since_s = policy.decay.ns > 0 ? CeilSeconds(SubNanos(now_ns, policy.decay.ns)) : 0;
  auto prior = history_->SanctionCountSince(v, store::FromUnixSeconds(since_s));
  if (!prior) return std::unexpected(prior.error());

  const auto& rungs = policy.durations.items;
  // Earlier bans pick the rung, and the last rung repeats. With rungs of 10m and 1h, 0 earlier
  // bans give index 0, and 3 give min(3, 1) = 1, so 1h.
  const size_t index =
      rungs.empty()
          ? 0
          : static_cast<size_t>(std::min<int64_t>(*prior, static_cast<int64_t>(rungs.size()) - 1));
  int64_t duration = rungs.empty() ? 0 : rungs[index].ns;
  // A cap of 0 means no cap; a cap of 30m turns a 1h rung into 30m.
  if (trust.max_ban_ns > 0 && trust.max_ban_ns < duration) duration = trust.max_ban_ns;

  if (t.enforce) {
    if (prior_cache_.size() >= kPriorCacheMax) prior_cache_.clear();
    // Raises the cached count now, so that CountScale tightens the offender's next group without
    // waiting for the history to show this ban.
    prior_cache_[v] = PriorEntry{*prior + 1, clock_.NowUnixNanos() + kPriorCacheTTL};
  }
  if (widen_bits_ > 0) {
    if (auto wider = Widened(p, now_ns)) p = *wider;
  }

  store::Sanction s;
  s.value = p;
  if (!policy.ports.IsAll()) s.ports = info.ports;
  s.origin = t.rule;
  s.threshold = t.threshold.String();
  // Kept only when it differs from the threshold: need 8 at 5 points stays 8, need 5 becomes 0.
  s.need = t.need > 0 && t.need != t.threshold.points ? t.need : 0;
  s.prior = *prior;
  const int64_t start_ns = policy.duration_start == "evidence" ? t.unix_nanos : now_ns;
  const int64_t start_s = FloorSeconds(start_ns);
  s.start = store::FromUnixSeconds(start_s);
  s.end = store::FromUnixSeconds(AddSpan(start_s, duration));
  s.enforced = t.enforce;

  Decision d;
  d.duration_ns = duration;
  if (!SecondAfter(store::UnixSeconds(s.end), now_ns)) {
    d = Act(kExpired, "evidence-started duration already over");
    // Act returned a fresh Decision, so the duration set above must be set again.
    d.duration_ns = duration;
  } else if (t.enforce) {
    d.action = std::string(kEnforce);
    d.escalated = *prior > 0;
  } else {
    if (recorded_.size() >= kRecordedMax) recorded_.clear();
    // The id stays 0 until CommitRecord supplies it. Until this end passes, the same group and
    // rule are answered from here.
    recorded_[record_key] = RecordedEntry{store::UnixSeconds(s.end), 0};
    d = Act(kRecord, "rule is detect-only");
    d.duration_ns = duration;
    d.record_key = record_key;
  }
  d.sanction = std::move(s);
  return d;
}

std::optional<std::string> Decider::ExemptByEntries(const RuleInfo& info, const eval::Trigger& t,
                                                    const netaddr::Prefix& p,
                                                    int64_t now_ns) const {
  // A path-limited entry that does not spare the trigger leaves the search open, so a later entry
  // can still exempt it.
  for (const auto& e : exemptions_) {
    if (!InForce(e.until_s, now_ns) || !e.prefix.Overlaps(p)) continue;
    if (e.only_paths.empty()) return ExemptReason(e);
    // Limited to paths: the lines on those paths do not count.
    int64_t sum = 0;
    for (const auto& line : t.evidence) {
      if (PathExempt(e.only_paths, line.fields.Get("path"))) continue;
      // A parser the rule does not list weighs 1. At weight 2 and 5 points, three lines off the
      // exempt paths make 6 and the ban stands; two make 4 and the trigger is exempt.
      auto w = info.weights.find(line.parser);
      sum += w != info.weights.end() ? w->second : 1;
    }
    const int64_t need = t.threshold.points > 0 ? t.threshold.points : info.count;
    if (sum < need) return ExemptReason(e);
  }
  return std::nullopt;
}

// Changes the cached entry's span and origin in place, but puts new ports and a new end only into
// the returned copy, which takes effect through Commit.
Decision Decider::DecideOnActive(const RuleInfo& info, const eval::Trigger& t, ActiveSanction& a,
                                 int64_t now_ns) {
  const auto& rungs = info.policy->durations.items;
  int64_t span = a.span_ns;
  bool lengthened = false;
  if (!rungs.empty() && rungs.front().ns > span) {
    span = rungs.front().ns;
    a.span_ns = span;
    lengthened = true;
  }
  const bool covered = Covered(*a.ports, info.ports);
  store::Sanction c = a.Held();
  if (lengthened && !t.rule.empty()) {
    c.origin = t.rule;
    a.origin = t.rule;
  }
  const int64_t renewed = AddSpan(FloorSeconds(now_ns), span);
  const int64_t cached_end = store::UnixSeconds(a.end);
  auto take_origin = [&] {
    if (!t.rule.empty() && a.origin.starts_with("fleet:")) {
      c.origin = t.rule;
      a.origin = t.rule;
    }
  };
  Decision d;
  d.duration_ns = span;
  if (covered) {
    // An extension of a minute or less is dropped, so a steady stream of triggers does not rewrite
    // the ban each time. With a 10m span and an end at 10:10, a trigger at 10:01 moves nothing;
    // one at 10:02 moves the end to 10:12.
    if (renewed > cached_end && renewed - cached_end > 60) c.end = store::FromUnixSeconds(renewed);
    if (store::UnixSeconds(c.end) != cached_end) take_origin();
    d.action = std::string(kAbsorbed);
    d.reason = "active sanction already answers this trigger";
    d.changed = store::UnixSeconds(c.end) != cached_end;
  } else {
    if (info.ports.empty()) {
      c.ports.clear();
    } else {
      for (uint16_t port : info.ports) {
        if (std::find(c.ports.begin(), c.ports.end(), port) == c.ports.end()) {
          c.ports.push_back(port);
        }
      }
    }
    // The end only moves forward, so widening the ports cannot shorten a longer ban.
    if (renewed > store::UnixSeconds(c.end)) c.end = store::FromUnixSeconds(renewed);
    take_origin();
    d.action = std::string(kExpanded);
    d.reason =
        "offender also attacks the service of " + t.rule + " — ports widened, clock re-armed";
    d.changed = true;
  }
  // The cache's entry as it stands now, its origin taken over included.
  d.active = std::make_shared<const store::Sanction>(a.Held());
  d.sanction = std::move(c);
  return d;
}

}  // namespace korvantile::sanction
