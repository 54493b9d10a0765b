// The decider's cache of active sanctions and the reports back from the
// caller (Commit, CommitRecord, Note).
#include <utility>

#include "internal/sanction/decider.h"
#include "internal/sanction/time_math.h"

namespace korvantile::sanction {

namespace {

// Distinct port lists held before the shared lists are rebuilt from the
// entries: far more than the rules and their unions give.
constexpr size_t kMaxPortLists = 1024;

// Lives outside ports_, so entries pointing to it are unaffected when ports_ is rebuilt or moved.
const std::vector<uint16_t> kAllPorts;

}  // namespace

// The front is the entry unused for longest. n must be in no order, as its links are overwritten.
void Decider::UseOrder::PushBack(ActiveNode* n) {
  n->second.prev = back;
  n->second.next = nullptr;
  (back != nullptr ? back->second.next : front) = n;
  back = n;
}

// n must be in this order: with both links null it counts as the sole node, and front and back are
// cleared.
void Decider::UseOrder::Remove(ActiveNode* n) {
  (n->second.prev != nullptr ? n->second.prev->second.next : front) = n->second.next;
  (n->second.next != nullptr ? n->second.next->second.prev : back) = n->second.prev;
  n->second.prev = n->second.next = nullptr;
}

// Appends the other order in constant time and leaves it empty.
void Decider::UseOrder::Take(UseOrder& other) {
  if (other.front == nullptr) return;
  if (back == nullptr) {
    front = other.front;
  } else {
    back->second.next = other.front;
    other.front->second.prev = back;
  }
  back = other.back;
  other.front = other.back = nullptr;
}

// Equal lists share one copy, and set elements do not move, so the pointers last. A rebuild points
// the entries in active_ at the new copies before the old ones go; an ActiveSanction not yet in
// active_ is not updated, so it must be stored before the next call.
const std::vector<uint16_t>* Decider::PortsOf(const std::vector<uint16_t>& ports) {
  if (ports.empty()) return &kAllPorts;
  if (auto it = ports_.find(ports); it != ports_.end()) return &*it;
  if (ports_.size() >= kMaxPortLists) {
    std::set<std::vector<uint16_t>> used;
    for (auto& [key, e] : active_) {
      if (!e.ports->empty()) e.ports = &*used.insert(*e.ports).first;
    }
    ports_ = std::move(used);
  }
  return &*ports_.insert(ports).first;
}

Decider::ActiveSanction Decider::EntryOf(const store::Sanction& s, int64_t span_ns) {
  return ActiveSanction{.id = s.id,
                        .value = s.value,
                        .ports = PortsOf(s.ports),
                        .origin = s.origin,
                        .start = s.start,
                        .end = s.end,
                        .span_ns = span_ns,
                        .enforced = s.enforced};
}

store::Sanction Decider::ActiveSanction::Held() const {
  store::Sanction s;
  s.id = id;
  s.value = value;
  s.ports = *ports;
  s.origin = origin;
  s.start = start;
  s.end = end;
  s.enforced = enforced;
  return s;
}

void Decider::Erase(TextMap<ActiveSanction>::iterator it) {
  OrderOf(it->second).Remove(&*it);
  if (it->second.pinned) --pinned_count_;
  active_.erase(it);
}

void Decider::Touch(ActiveNode& n) {
  UseOrder& order = OrderOf(n.second);
  order.Remove(&n);
  order.PushBack(&n);
}

// Replaces an entry with the same key, giving up its pin before the pins are counted. The new
// entry may be gone on return: with a maximum of 2 and two pinned entries, a third goes in
// unpinned and is trimmed at once.
void Decider::Remember(std::string key, ActiveSanction e, bool pin) {
  if (auto it = active_.find(key); it != active_.end()) Erase(it);
  e.pinned = pin && (max_active_ <= 0 || pinned_count_ < max_active_);
  if (e.pinned) ++pinned_count_;
  auto it = active_.emplace(std::move(key), std::move(e)).first;
  OrderOf(it->second).PushBack(&*it);
  TrimActive();
}

// Flags and count are cleared together, or a later Erase would take the count below zero. The
// entries join recent_ as its newest and can be trimmed from then on.
void Decider::Stored() {
  for (ActiveNode* n = pinned_.front; n != nullptr; n = n->second.next) n->second.pinned = false;
  pinned_count_ = 0;
  recent_.Take(pinned_);
  TrimActive();
}

// Only recent_ is trimmed, so pinned entries can keep the cache above a lowered maximum.
void Decider::TrimActive() {
  if (max_active_ <= 0) return;
  while (static_cast<int64_t>(active_.size()) > max_active_ && recent_.front != nullptr) {
    ActiveNode* oldest = recent_.front;
    recent_.Remove(oldest);
    active_.erase(oldest->first);
    // From here on a missing key no longer proves that there is no sanction, so lookups must ask
    // history_.
    complete_ = false;
  }
}

// Null means none; an error comes only from history_. An entry found to have ended is erased and
// answered with null, without asking history_. The pointer is good only until the entry is erased
// or trimmed.
errors::Result<Decider::ActiveSanction*> Decider::LookupActive(std::string_view key,
                                                               int64_t now_ns) {
  if (auto it = active_.find(key); it != active_.end()) {
    if (SecondAfter(store::UnixSeconds(it->second.end), now_ns)) {
      Touch(*it);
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
  // Searched again because Note may trim the entry it has just added.
  auto it = active_.find(key);
  return it != active_.end() ? &it->second : nullptr;
}

Decider::ActiveSanction* Decider::LookupActiveOrNone(std::string_view key, int64_t now_ns) {
  auto a = LookupActive(key, now_ns);
  return a ? *a : nullptr;
}

// Pinned, so that trimming cannot drop the entry before Stored is called, as long as the pins are
// below the maximum.
void Decider::Commit(const Decision& d) {
  if (!d.sanction) return;
  if (d.action != kEnforce && d.action != kAbsorbed && d.action != kExpanded) return;
  Remember(d.sanction->value.ToString(), EntryOf(*d.sanction, d.duration_ns), /*pin=*/true);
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
  Remember(s.value.ToString(), EntryOf(s, span_ns), /*pin=*/false);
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
      Touch(*it);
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

// A full cache cannot show whether something was left out: with a maximum of 100, 99 entries count
// as complete and 100 do not.
void Decider::SetComplete() {
  complete_ = max_active_ <= 0 || static_cast<int64_t>(active_.size()) < max_active_;
}

void Decider::Inherit(Decider* old) {
  if (old == nullptr) return;
  // Moved whole, the map's entries and the shared port lists stay where
  // they are, and so do the links between them.
  active_ = std::move(old->active_);
  ports_ = std::move(old->ports_);
  // The orders are plain pointers, so they are reset in old, which no longer owns the nodes.
  recent_ = std::exchange(old->recent_, {});
  pinned_ = std::exchange(old->pinned_, {});
  pinned_count_ = std::exchange(old->pinned_count_, 0);
  complete_ = old->complete_;
  misses_ = old->misses_;
  // Comes after complete_ is copied, so that trimming to this object's own maximum can clear it.
  TrimActive();
}

}  // namespace korvantile::sanction
