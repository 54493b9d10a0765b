#include "internal/feed/carver.h"

#include <algorithm>
#include <span>

#include "internal/feed/subtract.h"

namespace korvantile::feed {

Carver::Carver(std::vector<netaddr::Prefix> holes) {
  std::erase_if(holes, [](const netaddr::Prefix& h) { return !h.IsValid(); });
  for (netaddr::Prefix& h : holes) h = h.Masked();
  // By address, then length: a hole comes before the holes inside it, and
  // CIDR prefixes either nest or are apart, so comparing with the last one
  // kept is enough.
  std::sort(holes.begin(), holes.end());
  for (const netaddr::Prefix& h : holes) {
    if (!holes_.empty() && holes_.back().bits() <= h.bits() && holes_.back().Contains(h.addr())) {
      continue;
    }
    holes_.push_back(h);
  }
}

std::vector<netaddr::Prefix> Carver::Carve(const netaddr::Prefix& entry) const {
  if (!entry.IsValid()) return {};
  const netaddr::Prefix p = entry.Masked();
  // The first hole that does not end before the entry begins; the holes are
  // disjoint, so their last addresses ascend with them.
  auto first = std::partition_point(holes_.begin(), holes_.end(), [&](const netaddr::Prefix& h) {
    return h.Last() < p.addr();
  });
  if (first == holes_.end() || !first->Overlaps(p)) return {entry};
  if (first->bits() <= p.bits()) return {};  // the hole covers the entry
  // Every hole from here that starts inside the entry lies inside it.
  auto last = first;
  while (last != holes_.end() && last->Overlaps(p)) ++last;
  return Subtract(p, std::span<const netaddr::Prefix>(first, last));
}

}  // namespace korvantile::feed
