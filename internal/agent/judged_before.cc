#include "internal/agent/judged_before.h"

#include <algorithm>
#include <utility>

#include "internal/store/sanction_value.h"

namespace korvantile::agent {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// The last nanosecond of a stored second; 0 for the zero time.
int64_t EndOfSecond(store::Time t) {
  const int64_t s = store::UnixSeconds(t);
  return s > 0 ? (s + 1) * kSecond - 1 : 0;
}

// The time of the verdict's oldest line (its evidence comes oldest first).
int64_t OldestLine(const replay::Verdict& v) {
  return v.trigger.evidence.empty() ? v.at : v.trigger.evidence.front().unix_nanos;
}

}  // namespace

bool JudgedBefore::operator()(const replay::Verdict& v) {
  auto value = store::ParseValue(v.offender);
  if (!value) return false;
  History& h = HistoryOf(value->ToString());
  if (h.unread) return true;
  const int64_t oldest = OldestLine(v);
  if (oldest <= h.lifted_until) return true;
  for (Ban& ban : h.bans) {
    if (oldest > ban.judged_until) continue;
    if (ban.origin == v.rule) return true;
    // A ban in force answers the triggers of other rules on the same row,
    // its origin passing to the one that lengthened it: their lines are in
    // its evidence.
    if (ban.enforced && SharesEvidence(ban, v)) return true;
  }
  return false;
}

JudgedBefore::History& JudgedBefore::HistoryOf(const std::string& value) {
  if (by_value_.size() >= max_histories_ && !by_value_.contains(value)) by_value_.clear();
  auto [it, fresh] = by_value_.try_emplace(value);
  History& h = it->second;
  if (!fresh) return h;
  auto rows = store_.SanctionsForValue(value);
  if (!rows) {
    h.unread = true;
    Unread(std::move(rows.error()));
    return h;
  }
  for (store::Sanction& s : *rows) {
    if (!s.lifted_by.empty() && s.enforced) {
      h.lifted_until = std::max(h.lifted_until, EndOfSecond(s.end));
    }
    const int64_t until = EndOfSecond(std::max(s.start, s.last_hit));
    h.bans.push_back(Ban{s.id, std::move(s.origin), s.enforced, until, std::nullopt});
  }
  return h;
}

bool JudgedBefore::SharesEvidence(Ban& ban, const replay::Verdict& v) {
  if (!ban.evidence) {
    auto lines = store_.EvidenceFor(ban.id);
    if (!lines) {
      // Unknown: the lines are left alone, as those of an unread history.
      Unread(std::move(lines.error()));
      return true;
    }
    ban.evidence = std::move(*lines);
  }
  for (const eval::Event& line : v.trigger.evidence) {
    const int64_t second = line.unix_nanos / kSecond;
    for (const store::EvidenceLine& kept : *ban.evidence) {
      // A stored line may be cut short; its start and second identify it.
      if (store::UnixSeconds(kept.at) == second && !kept.raw.empty() &&
          line.raw.starts_with(kept.raw)) {
        return true;
      }
    }
  }
  return false;
}

void JudgedBefore::Unread(errors::Error err) {
  if (unread_++ == 0) first_error_ = std::move(err);
}

}  // namespace korvantile::agent
