#include "internal/attrib/index.h"

#include <algorithm>
#include <functional>

namespace korvantile::attrib {
namespace {

// Whether an entry's request line is the asked request: its method equals
// `method` when one is given, its target before the first "?" equals `path`,
// and when a query is given the target after the "?" equals it.
bool IsAskedRequest(std::string_view request, std::string_view method, std::string_view path,
                    std::string_view query) {
  size_t first = request.find(' ');
  if (first == std::string_view::npos) return false;
  std::string_view verb = request.substr(0, first);
  std::string_view target = request.substr(first + 1);
  target = target.substr(0, target.find(' '));
  if (!method.empty() && verb != method) return false;
  size_t q = target.find('?');
  if (target.substr(0, q) != path) return false;
  if (query.empty()) return true;
  return q != std::string_view::npos && target.substr(q + 1) == query;
}

}  // namespace

size_t Index::KeyHash::operator()(const Key& k) const {
  size_t h = std::hash<std::string>{}(k.ip);
  return h ^ (std::hash<int64_t>{}(k.at) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

Index::Index(Limits limits) : limits_(limits) {
  limits_.max_keys = std::max<size_t>(limits_.max_keys, 1);
  limits_.max_per_key = std::max<size_t>(limits_.max_per_key, 1);
}

void Index::Add(std::string_view ip, int64_t at, int port, std::string_view request,
                std::string_view host) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = by_.try_emplace(Key{std::string(ip), at});
  if (inserted) order_.push_back(&it->first);
  Bucket& b = it->second;
  auto same = [&](const Stored& e) {
    return e.port == port && e.request == request && e.host == host;
  };
  if (std::ranges::any_of(b.entries, same)) {
    // Nothing new for a lookup.
  } else if (b.entries.size() < limits_.max_per_key) {
    b.entries.push_back(Stored{port, std::string(request), std::string(host)});
    ++entries_;
  } else {
    if (!b.dropped) b.dropped_port = port;
    b.dropped_mixed = b.dropped_mixed || port != b.dropped_port;
    b.dropped = true;
    b.dropped_any_request = b.dropped_any_request || request.empty();
  }
  if (order_.size() > limits_.max_keys) EvictLocked();
}

void Index::EvictLocked() {
  size_t n = std::clamp<size_t>(limits_.max_keys / 10, 1, order_.size());
  for (size_t i = 0; i < n; ++i) EraseFrontLocked();
}

void Index::EraseFrontLocked() {
  auto it = by_.find(*order_.front());
  entries_ -= it->second.entries.size();
  by_.erase(it);
  order_.pop_front();
}

void Index::Prune(int64_t now_unix_seconds) {
  std::lock_guard lock(mu_);
  int64_t cutoff = 0;
  if (__builtin_sub_overflow(now_unix_seconds, limits_.max_age_seconds, &cutoff)) return;
  while (!order_.empty() && order_.front()->at < cutoff) EraseFrontLocked();
}

Index::Outcome Index::LookupSecond(const Bucket& b, std::string_view method, std::string_view path,
                                   std::string_view query, Found* out) const {
  const Stored* first = nullptr;
  for (const Stored& e : b.entries) {
    if (!e.request.empty() && !path.empty() && !IsAskedRequest(e.request, method, path, query))
      continue;
    if (first == nullptr) {
      first = &e;
    } else if (e.port != first->port) {
      return Outcome::kAmbiguous;
    }
  }
  // A dropped entry may have been the asked request: it cannot answer, since
  // what it was is unknown, but it makes an answer that it could contradict
  // ambiguous. One without request matches anything, so the neighbouring
  // seconds are not tried either.
  if (b.dropped) {
    if (first == nullptr && b.dropped_any_request) return Outcome::kAmbiguous;
    if (first != nullptr && (b.dropped_mixed || first->port != b.dropped_port))
      return Outcome::kAmbiguous;
  }
  if (first == nullptr) return Outcome::kNone;
  *out = Found{first->port, first->host};
  return Outcome::kFound;
}

std::optional<Index::Found> Index::Lookup(std::string_view ip, int64_t at, std::string_view method,
                                          std::string_view path, std::string_view query) const {
  std::lock_guard lock(mu_);
  Key key{std::string(ip), at};
  for (int64_t step : {0, -1, 1}) {
    if (__builtin_add_overflow(at, step, &key.at)) continue;
    auto it = by_.find(key);
    if (it == by_.end()) continue;
    Found found;
    switch (LookupSecond(it->second, method, path, query, &found)) {
      case Outcome::kNone:
        continue;
      case Outcome::kFound:
        return found;
      case Outcome::kAmbiguous:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

size_t Index::Keys() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

size_t Index::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

}  // namespace korvantile::attrib
