// The decider's cache of active sanctions and the reports back from the
// caller (Commit, CommitRecord, Note).
#include <utility>

#include "internal/sanction/decider.h"
#include "internal/sanction/time_math.h"

namespace korvantile::sanction {

Decider::ActiveSanction Decider::ActiveSanction::Of(const store::Sanction& s, int64_t span_ns) {
  return ActiveSanction{.id = s.id,
                        .value = s.value,
                        .ports = s.ports,
                        .origin = s.origin,
                        .threshold = s.threshold,
                        .need = s.need,
                        .prior = s.prior,
                        .hits = s.hits,
                        .start = s.start,
                        .end = s.end,
                        .last_hit = s.last_hit,
                        .enforced = s.enforced,
                        .span_ns = span_ns};
}

store::Sanction Decider::ActiveSanction::Held() const {
  store::Sanction s;
  s.id = id;
  s.value = value;
  s.ports = ports;
  s.origin = origin;
  s.threshold = threshold;
  s.need = need;
  s.prior = prior;
  s.hits = hits;
  s.start = start;
  s.end = end;
  s.last_hit = last_hit;
  s.enforced = enforced;
  return s;
}

void Decider::Erase(TextMap<ActiveSanction>::iterator it) {
  ListOf(it->second).erase(it->second.el);
  active_.erase(it);
}

void Decider::Remember(std::string key, ActiveSanction e, bool pin) {
  if (auto it = active_.find(key); it != active_.end()) Erase(it);
  e.pinned = pin && (max_active_ <= 0 || static_cast<int64_t>(pinned_.size()) < max_active_);
  auto it = active_.emplace(std::move(key), std::move(e)).first;
  std::list<const std::string*>& list = ListOf(it->second);
  list.push_back(&it->first);
  it->second.el = std::prev(list.end());
  TrimActive();
}

void Decider::Stored() {
  for (const std::string* key : pinned_) active_.find(*key)->second.pinned = false;
  recent_.splice(recent_.end(), pinned_);
  TrimActive();
}

void Decider::TrimActive() {
  if (max_active_ <= 0) return;
  while (static_cast<int64_t>(active_.size()) > max_active_ && !recent_.empty()) {
    auto it = active_.find(*recent_.front());
    recent_.pop_front();
    if (it != active_.end()) active_.erase(it);
    complete_ = false;
  }
}

errors::Result<Decider::ActiveSanction*> Decider::LookupActive(std::string_view key,
                                                               int64_t now_ns) {
  if (auto it = active_.find(key); it != active_.end()) {
    if (SecondAfter(store::UnixSeconds(it->second.end), now_ns)) {
      std::list<const std::string*>& list = ListOf(it->second);
      list.splice(list.end(), list, it->second.el);
      return &it->second;
    }
    Erase(it);
    return nullptr;
  }
  if (history_ == nullptr || complete_) return nullptr;
  auto found = history_->ActiveSanctionFor(key, store::FromUnixSeconds(FloorSeconds(now_ns)));
  if (!found) return std::unexpected(found.error());
  if (!*found) return nullptr;
  ++misses_;
  Note(**found);
  auto it = active_.find(key);
  return it != active_.end() ? &it->second : nullptr;
}

Decider::ActiveSanction* Decider::LookupActiveOrNone(std::string_view key, int64_t now_ns) {
  auto a = LookupActive(key, now_ns);
  return a ? *a : nullptr;
}

void Decider::Commit(const Decision& d) {
  if (!d.sanction) return;
  if (d.action != kEnforce && d.action != kAbsorbed && d.action != kExpanded) return;
  Remember(d.sanction->value.ToString(), ActiveSanction::Of(*d.sanction, d.duration_ns),
           /*pin=*/true);
  NoteBanned(d.sanction->value, store::UnixSeconds(d.sanction->start));
}

void Decider::CommitRecord(std::string_view key, int64_t id) {
  if (auto it = recorded_.find(key); it != recorded_.end()) it->second.id = id;
}

void Decider::Note(const store::Sanction& s) {
  const int64_t span_s = store::UnixSeconds(s.end) - store::UnixSeconds(s.start);
  // A span too long for nanoseconds (an end far in the future) is kept at
  // the longest one that fits.
  const int64_t span_ns =
      span_s > INT64_MAX / kNanosPerSecond ? INT64_MAX : span_s * kNanosPerSecond;
  Remember(s.value.ToString(), ActiveSanction::Of(s, span_ns), /*pin=*/false);
  NoteBanned(s.value, store::UnixSeconds(s.start));
}

bool Decider::Knows(const netaddr::Prefix& p) const { return active_.contains(p.ToString()); }

std::optional<store::Sanction> Decider::ActiveFor(std::string_view value, int64_t now_ns) {
  if (ActiveSanction* a = LookupActiveOrNone(value, now_ns)) return a->Held();
  return std::nullopt;
}

bool Decider::BannedKey(std::string_view key, int64_t now_ns) {
  if (key.find('/') != std::string_view::npos) return LookupActiveOrNone(key, now_ns) != nullptr;
  key_buf_.assign(key);
  key_buf_.append(key.find(':') != std::string_view::npos ? "/128" : "/32");
  if (auto it = active_.find(std::string_view(key_buf_)); it != active_.end()) {
    if (SecondAfter(store::UnixSeconds(it->second.end), now_ns)) {
      std::list<const std::string*>& list = ListOf(it->second);
      list.splice(list.end(), list, it->second.el);
      return true;
    }
    Erase(it);
    return false;
  }
  if (history_ == nullptr || complete_) return false;
  return LookupActiveOrNone(key_buf_, now_ns) != nullptr;
}

void Decider::Forget(std::string_view value) {
  if (auto it = active_.find(value); it != active_.end()) Erase(it);
}

void Decider::SetMaxActive(int64_t n) {
  max_active_ = n;
  TrimActive();
}

void Decider::SetComplete() {
  complete_ = max_active_ <= 0 || static_cast<int64_t>(active_.size()) < max_active_;
}

void Decider::Inherit(Decider* old) {
  if (old == nullptr) return;
  active_ = std::move(old->active_);
  recent_ = std::move(old->recent_);
  pinned_ = std::move(old->pinned_);
  complete_ = old->complete_;
  misses_ = old->misses_;
  TrimActive();
}

}  // namespace korvantile::sanction
