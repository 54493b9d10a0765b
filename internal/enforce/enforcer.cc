#include "internal/enforce/enforcer.h"

#include <fmt/format.h>

#include "internal/store/sanction_value.h"

namespace korvantile::enforce {
namespace {

// Bisection stops splitting at this depth and sets the piece aside whole.
constexpr int kMaxDepth = 6;
// The most pieces one bisection tries (a full tree of depth 6).
constexpr int kMaxPieces = 127;

store::Time Seconds(Moment at) { return std::chrono::floor<std::chrono::seconds>(at); }

}  // namespace

std::string Key(const nft::Element& element) {
  std::string key = element.prefix.ToString();
  for (uint16_t port : element.ports) key += fmt::format(",{}", port);
  return key;
}

nft::Element ElementOf(const store::Sanction& sanction, Moment at) {
  return nft::Element{sanction.value, sanction.ports, Moment(sanction.end) - at};
}

void Enforcer::Staged::Put(const std::string& key, nft::Element element, bool fresh) {
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->element = std::move(element);
    it->second->fresh = it->second->fresh && fresh;
    return;
  }
  order_.push_back(Item{key, std::move(element), fresh});
  index_.emplace(key, std::prev(order_.end()));
}

bool Enforcer::Staged::Erase(const std::string& key, bool* fresh) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  if (fresh != nullptr) *fresh = it->second->fresh;
  order_.erase(it->second);
  index_.erase(it);
  return true;
}

void Enforcer::Staged::EraseValue(const netaddr::Prefix& value) {
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->element.prefix == value) {
      index_.erase(it->key);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::pair<std::string, nft::Element>> Enforcer::Staged::TakeAll() {
  std::vector<std::pair<std::string, nft::Element>> out;
  out.reserve(order_.size());
  for (Item& item : order_) out.emplace_back(std::move(item.key), std::move(item.element));
  order_.clear();
  index_.clear();
  return out;
}

void Enforcer::Staged::TrimTo(std::size_t limit,
                             const std::function<void(const std::string&)>& gone) {
  while (index_.size() > limit) {
    gone(order_.front().key);
    index_.erase(order_.front().key);
    order_.pop_front();
  }
}

void Losses::Kind::Note(const std::string& key) {
  ++count;
  if (keys.size() < kLossSample) keys.push_back(key);
}

void Enforcer::StageAdd(nft::Element element, bool fresh) {
  std::string key = Key(element);
  add_.Put(key, std::move(element), fresh);
}

void Enforcer::StageRemove(nft::Element element) {
  std::string key = Key(element);
  if (retry_.Erase(key)) attempts_.erase(key);
  // Only an addition of an element the kernel never had cancels outright;
  // after any other the kernel may hold the element, so it is removed.
  bool fresh = false;
  if (add_.Erase(key, &fresh) && fresh) return;
  element.ttl = {};
  remove_.Put(key, std::move(element));
}

void Enforcer::Abandon(const std::string& key) {
  attempts_.erase(key);
  ++abandoned_;
  losses_.abandoned.Note(key);
}

void Enforcer::KeepForRetry(const std::vector<nft::Element>& elements, bool first_try) {
  for (const auto& e : elements) {
    std::string key = Key(e);
    if (first_try && !attempts_.contains(key)) losses_.refused.Note(key);
    retry_.Put(key, e);
  }
  retry_.TrimTo(kMaxRetry, [this](const std::string& key) { Abandon(key); });
}

void Enforcer::Refused(const std::vector<nft::Element>& elements) {
  KeepForRetry(elements, false);
}

void Enforcer::Unstage(const netaddr::Prefix& value) {
  remove_.EraseValue(value);
  add_.EraseValue(value);
}

void Enforcer::PruneAttempts() {
  std::erase_if(attempts_, [&](const auto& entry) { return !retry_.Contains(entry.first); });
}

errors::Result<int64_t> Enforcer::Apply(store::Sanction sanction, Moment now) {
  if (!(Moment(sanction.end) > now)) {
    return errors::Fail(
        fmt::format("enforce: sanction on {} already expired", sanction.value.ToString()));
  }
  sanction.enforced = true;
  auto id = store_->AddSanction(sanction);
  if (!id) return errors::Fail(std::move(id.error()));
  StageAdd(ElementOf(sanction, now), true);
  return *id;
}

errors::Status Enforcer::Update(const store::Sanction& old, const store::Sanction& updated,
                                Moment now) {
  auto st = store_->UpdateSanction(updated.id, updated.end, updated.ports, updated.origin);
  if (!st) return st;
  StageRemove(ElementOf(old, now));
  StageAdd(ElementOf(updated, now));
  return {};
}

errors::Status Enforcer::Lift(const store::Sanction& sanction, Moment at,
                              std::string_view lifted_by, std::string_view reason) {
  auto st = store_->EndSanction(sanction.id, Seconds(at), lifted_by, reason);
  if (!st) return st;
  auto survivor = SurvivorOf(sanction, at);
  if (!survivor) return errors::Fail(std::move(survivor.error()));
  StageRemove(ElementOf(sanction, at));
  if (*survivor) StageAdd(ElementOf(**survivor, at));
  return {};
}

errors::Result<std::optional<store::Sanction>> Enforcer::SurvivorOf(const store::Sanction& lifted,
                                                                    Moment at) {
  auto canonical = store::Canonical(lifted.value);
  if (!canonical) return std::optional<store::Sanction>();
  std::vector<std::string> texts = {canonical->ToString()};
  if (canonical->addr().Is4()) {
    auto mapped = netaddr::Addr::Parse("::ffff:" + canonical->addr().ToString());
    if (mapped) texts.push_back(netaddr::Prefix::Make(*mapped, canonical->bits() + 96).ToString());
  }
  std::optional<store::Sanction> best;
  for (const auto& text : texts) {
    auto active = store_->ActiveSanctionsFor(text, Seconds(at));
    if (!active) return errors::Fail(std::move(active.error()));
    for (auto& s : *active) {
      // A sanction ending at the moment (another one lifted then) is no
      // survivor: its element would have no time left to live.
      if (s.id == lifted.id || s.ports != lifted.ports || !(Moment(s.end) > at)) continue;
      if (!best || s.end > best->end) best = std::move(s);
    }
  }
  return best;
}

void Enforcer::Reassert(const store::Sanction& sanction, Moment now) {
  if (Moment(sanction.end) > now) StageAdd(ElementOf(sanction, now));
}

void Enforcer::Restage(const store::Sanction& sanction, Moment now) {
  StageAdd(ElementOf(sanction, now));
}

std::optional<errors::Error> Enforcer::Bisect(const std::vector<nft::Element>& additions,
                                              std::vector<nft::Element>& aside) {
  struct Piece {
    std::size_t begin, end;
    int depth;
  };
  std::optional<errors::Error> first;
  std::vector<Piece> todo = {{0, additions.size(), 0}};  // a stack: first halves first
  int tried = 0;
  while (!todo.empty()) {
    Piece piece = todo.back();
    todo.pop_back();
    std::vector<nft::Element> elements(additions.begin() + static_cast<std::ptrdiff_t>(piece.begin),
                                       additions.begin() + static_cast<std::ptrdiff_t>(piece.end));
    if (tried >= kMaxPieces) {
      aside.insert(aside.end(), elements.begin(), elements.end());
      continue;
    }
    ++tried;
    auto st = table_->Replace({}, elements);
    if (st) continue;
    if (!first) first = st.error();
    std::size_t n = elements.size();
    if (n <= 1 || piece.depth >= kMaxDepth) {
      aside.insert(aside.end(), elements.begin(), elements.end());
      continue;
    }
    std::size_t mid = piece.begin + n / 2;
    todo.push_back({mid, piece.end, piece.depth + 1});
    todo.push_back({piece.begin, mid, piece.depth + 1});
  }
  return first;
}

errors::Status Enforcer::Flush() {
  if (!retry_.empty()) {
    std::vector<nft::Element> taken;
    for (auto& [key, element] : retry_.TakeAll()) {
      uint32_t& count = attempts_[key];
      ++count;
      if (count <= kMaxRetryFlushes) {
        taken.push_back(std::move(element));
      } else {
        Abandon(key);
      }
    }
    retried_ += static_cast<int64_t>(taken.size());
    for (auto& e : taken) StageAdd(std::move(e));
  }
  if (remove_.empty() && add_.empty()) return {};

  std::vector<nft::Element> removals, additions;
  for (auto& [key, e] : remove_.TakeAll()) removals.push_back(std::move(e));
  for (auto& [key, e] : add_.TakeAll()) additions.push_back(std::move(e));

  auto st = table_->Replace(removals, additions);
  if (st) {
    PruneAttempts();
    return {};
  }
  last_refusal_ = st.error().message();
  ++bisections_;
  if (!removals.empty() && !table_->Replace(removals, {})) {
    removes_dropped_ += static_cast<int64_t>(removals.size());
    for (const auto& e : removals) losses_.unremoved.Note(Key(e));
  }
  if (additions.empty()) {
    PruneAttempts();
    return {};
  }
  std::vector<nft::Element> aside;
  auto first = Bisect(additions, aside);
  KeepForRetry(aside, true);
  PruneAttempts();
  if (first) return errors::Fail(std::move(*first));
  return {};
}

}  // namespace korvantile::enforce
