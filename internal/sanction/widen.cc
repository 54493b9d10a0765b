// Widening of IPv6 bans: the /64 networks banned recently, by enclosing
// prefix, and whether the next ban in one of them falls on the whole prefix.
#include "internal/sanction/decider.h"
#include "internal/sanction/time_math.h"

namespace korvantile::sanction {

std::optional<netaddr::Prefix> ParentOf(const netaddr::Prefix& p, int bits) {
  if (bits < 1 || bits > 63 || !p.addr().Is6() || p.addr().Is4In6() || p.bits() != 64) {
    return std::nullopt;
  }
  return netaddr::Prefix::Make(p.addr(), bits).Masked();
}

void Decider::NoteBanned(const netaddr::Prefix& p, int64_t start_s) {
  if (widen_bits_ == 0) return;
  auto parent = ParentOf(p, widen_bits_);
  if (!parent) return;
  v6_[*parent][p] = start_s;
}

std::optional<netaddr::Prefix> Decider::Widened(const netaddr::Prefix& p, int64_t now_ns) {
  if (widen_bits_ == 0 || widen_after_.points <= 1 || widen_after_.window.ns <= 0) {
    return std::nullopt;
  }
  auto parent = ParentOf(p, widen_bits_);
  if (!parent) return std::nullopt;
  auto table = v6_.find(*parent);
  if (table == v6_.end()) return std::nullopt;
  // A start counts when it is at or after the cutoff.
  const int64_t cutoff_s = CeilSeconds(SubNanos(now_ns, widen_after_.window.ns));
  int64_t count = 1;
  for (auto it = table->second.begin(); it != table->second.end();) {
    if (it->second < cutoff_s) {
      it = table->second.erase(it);
      continue;
    }
    if (it->first != p) ++count;
    ++it;
  }
  if (table->second.empty()) v6_.erase(table);
  if (count >= widen_after_.points) return parent;
  return std::nullopt;
}

}  // namespace korvantile::sanction
